// The tool library as the program uses it: opened by path with dlopen, one
// run, closed, and opened again for the next run. Only the entry points (the
// five and ffmpeg_set_host) are visible, and closing really unloads the
// library, so the next run gets a fresh copy.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "avlib/tool_interface.h"
#include "support/test_support.h"

namespace {

struct Counts {
  int frames = 0, completes = 0, errors = 0;
};

// Whether the library is mapped in this process, without loading it.
bool Loaded() {
  void* handle = dlopen(TOOL_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

TEST(ToolReloadTest, RunsAgainAfterBeingUnloaded) {
  ASSERT_FALSE(Loaded());  // nothing else in this test loads it
  const std::string dir = testing_support::TempDir();
  std::filesystem::create_directories(dir);
  const std::string in = dir + "/in.wav";
  const std::string make = std::string(FFMPEG_PROGRAM) +
                           " -nostdin -v error -y -f lavfi -i sine=frequency=300:duration=1 -ar 44100 -ac 2 '" + in + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    void* library = dlopen(TOOL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const char* name : {"ffmpeg_main", "ffmpeg_cleanup", "setup_find_stream_info_opts", "filter_codec_opts",
                             "opt_default", "ffmpeg_set_host"})
      EXPECT_NE(dlsym(library, name), nullptr) << name;
    EXPECT_EQ(dlsym(library, "_ZN4tool14ParseArgumentsEiPPcRNS_3JobE"), nullptr);  // internals stay hidden
    auto* main = reinterpret_cast<decltype(&ffmpeg_main)>(dlsym(library, "ffmpeg_main"));
    ASSERT_NE(main, nullptr);

    std::vector<std::string> words = {"Dezurido.exe", "-t", "9223372036854", "-i", in, "-ac", "1", "-ar", "16000",
                                      "-sample_fmt", "s16", "-f", "null", "capture.wav"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    Counts counts;
    // Empty slots (query, progress, video) must be tolerated.
    TConvertCallbacks cb{&counts, 0, 1, nullptr, nullptr, nullptr,
                         [](void* c, AVFrame*) { ++static_cast<Counts*>(c)->frames; },
                         [](void* c) { ++static_cast<Counts*>(c)->completes; },
                         [](void* c) { ++static_cast<Counts*>(c)->errors; }};
    EXPECT_EQ(main(static_cast<int>(words.size()), argv.data(), &cb), 0);
    EXPECT_GT(counts.frames, 0);
    EXPECT_EQ(counts.completes, 1);
    EXPECT_EQ(counts.errors, 0);
    reinterpret_cast<decltype(&ffmpeg_cleanup)>(dlsym(library, "ffmpeg_cleanup"))(0);
    EXPECT_EQ(dlclose(library), 0);
    // A library that cannot be unloaded (it defines a GNU unique symbol, or a
    // library that is never unloaded binds to one of its symbols) stays mapped
    // here, and the next round would reuse its state.
    EXPECT_FALSE(Loaded()) << "dlclose left the tool library loaded";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
