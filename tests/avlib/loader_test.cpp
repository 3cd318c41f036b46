// Binding the real FFmpeg libraries and stand-in tool libraries: set-up once,
// again after unloading, the current directory first, and the messages.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <thread>
#include <unistd.h>

#include "avlib/avlib.h"
#include "avlib/loader_internal.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

// Returns the load failure's message, or an empty string when loading succeeded.
std::string LoadError() {
  try {
    avlib::LoadAVLibraries();
  } catch (const platform::Exception& e) {
    return e.what();
  }
  return "";
}

struct Logger : avlib::IAVLogger {
  std::vector<std::string> lines;
  void DoLog(int, const std::string& text) override { lines.push_back(text); }
  // Info level lets the error-level probe line through the bridge's filter.
  int GetAVLogLevel() override { return avlib::AVLogLevelValue(avlib::llInfo); }
};

// The log callback is installed when a line logged through the library reaches
// the calling thread's logger.
bool LogCallbackInstalled() {
  auto logger = std::make_shared<Logger>();
  avlib::RegisterLogger(avlib::CurrentThreadId(), logger);
  avlib::avutil.av_log(nullptr, AV_LOG_ERROR, "probe %d\n", 7);
  avlib::UnregisterLogger(avlib::CurrentThreadId());
  // The bridge strips the trailing newline, so exactly "probe 7" shows the line came through
  // av_log to this thread's logger.
  return logger->lines == std::vector<std::string>{"probe 7"};
}

// These tests bind stand-ins with the tool library's entry points, whose
// binding they check, instead of the real tool library.
class StandInToolLibrary : public ::testing::Environment {
 public:
  void SetUp() override { avlib::ToolLibraryName = TestDataPath("tool/libtool_stub_complete.so"); }
};
// Registering the environment during static initialisation is what makes its SetUp run before the
// first test.
const auto* const kStandIn = ::testing::AddGlobalTestEnvironment(new StandInToolLibrary);

}  // namespace

TEST(Loader, SecondCallBindsAndSetsUpNothingTwice) {
  avlib::LoadAVLibraries();
  const int runs = avlib::InitializationRuns();
  std::vector<platform::LibHandle> handles;
  // Slots 0 to 6 hold the media libraries and slot 7 the tool library, as the unloading test
  // shows.
  for (int i = 0; i < 8; ++i) handles.push_back(avlib::LoadedHandle(i));
  for (platform::LibHandle h : handles) EXPECT_NE(h, nullptr);

  avlib::LoadAVLibraries();
  EXPECT_EQ(avlib::InitializationRuns(), runs);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(avlib::LoadedHandle(i), handles[i]);
  EXPECT_TRUE(avlib::LibrariesInitialized());
  EXPECT_TRUE(LogCallbackInstalled());
  // A real decoder lookup proves the bound entry points still reach the media library.
  EXPECT_STREQ(avlib::avcodec.avcodec_find_decoder(AV_CODEC_ID_PCM_S16LE)->name, "pcm_s16le");
}

TEST(Loader, UnloadThenLoadBindsAndSetsUpAgain) {
  avlib::LoadAVLibraries();
  const int runs = avlib::InitializationRuns();
  avlib::UnloadAVLibraries();
  EXPECT_FALSE(avlib::LibrariesInitialized());
  EXPECT_EQ(avlib::avutil.av_malloc, nullptr);
  EXPECT_EQ(avlib::avformat.avformat_open_input, nullptr);
  EXPECT_EQ(avlib::avdevice.avdevice_register_all, nullptr);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(avlib::LoadedHandle(i), nullptr);
  // Only the seven media slots are cleared; the tool library in slot 7 stays loaded.
  EXPECT_NE(avlib::LoadedHandle(7), nullptr) << "unloading the media libraries keeps the tool library";

  avlib::LoadAVLibraries();
  EXPECT_TRUE(avlib::LibrariesInitialized());
  // Loading after unloading runs the set-up exactly once more.
  EXPECT_EQ(avlib::InitializationRuns(), runs + 1);
  EXPECT_NE(avlib::avformat.avformat_open_input, nullptr);
  EXPECT_TRUE(LogCallbackInstalled());
}

TEST(Loader, MissingLibraryNamesThePathTried) {
  avlib::UnloadAVLibraries();
  // The prefix is put before each library name, so the error names the first media library tried
  // with that prefix.
  avlib::AVLibPath = "nowhere/";
  EXPECT_EQ(LoadError(), std::string("Can not load nowhere/") + avlib::kMediaLibraryNames[0]);
  avlib::AVLibPath.clear();
  try {
    avlib::LoadLib("libavcodec.so.999");
    FAIL();
  } catch (const platform::Exception& e) {
    EXPECT_STREQ(e.what(), "Can not load libavcodec.so.999");
  }
  // Clearing the prefix and reloading leaves the libraries bound for the tests that follow.
  avlib::LoadAVLibraries();
  EXPECT_TRUE(avlib::LibrariesInitialized());
}

TEST(Loader, CopyInTheCurrentDirectoryIsPreferredAndAFailedBindingIsRetried) {
  // A library named like swscale but without its entry points, in the current directory.
  avlib::UnloadAVLibraries();
  const std::string dir = TempDir();
  QDir().mkpath(QString::fromStdString(dir));
  ASSERT_TRUE(QFile::copy(QString::fromStdString(TestDataPath("tool/libtool_stub_complete.so")),
                          QString::fromStdString(dir + "/" + avlib::kMediaLibraryNames[2])));
  const std::string saved = QDir::currentPath().toStdString();
  // The current directory is searched first, so the copy is loaded instead of the real library.
  ASSERT_EQ(chdir(dir.c_str()), 0);
  const std::string error = LoadError();
  ASSERT_EQ(chdir(saved.c_str()), 0);
  EXPECT_EQ(error, "Load sws_freeContext failed!");
  EXPECT_NE(avlib::LoadedHandle(0), nullptr) << "libraries bound before the failure stay bound";
  EXPECT_EQ(avlib::LoadedHandle(2), nullptr) << "the half-bound library is released";
  EXPECT_EQ(avlib::swscale.sws_freeContext, nullptr);
  EXPECT_FALSE(avlib::LibrariesInitialized());

  // With the directory restored, the retry binds the real library into the slot the failure left
  // empty.
  avlib::LoadAVLibraries();
  EXPECT_NE(avlib::swscale.sws_getContext, nullptr);
  EXPECT_TRUE(avlib::LibrariesInitialized());
}

TEST(Loader, ToolLibraryBindsItsFiveEntryPointsOrNone) {
  avlib::LoadAVLibraries();
  avlib::UnloadToolLibrary();
  EXPECT_EQ(avlib::tool.ffmpeg_main, nullptr);
  EXPECT_EQ(avlib::tool.ffmpeg_cleanup, nullptr);

  const std::string complete = avlib::ToolLibraryName;
  avlib::ToolLibraryName = TestDataPath("tool/libtool_stub_incomplete.so");
  try {
    avlib::LoadToolLibrary();
    FAIL();
  } catch (const platform::Exception& e) {
    EXPECT_STREQ(e.what(), "Load filter_codec_opts failed!");
  }
  EXPECT_EQ(avlib::LoadedHandle(7), nullptr);
  EXPECT_EQ(avlib::tool.ffmpeg_main, nullptr) << "a failed binding leaves no slot behind";

  avlib::ToolLibraryName = complete;
  avlib::LoadToolLibrary();
  EXPECT_NE(avlib::tool.ffmpeg_main, nullptr);
  EXPECT_NE(avlib::tool.ffmpeg_cleanup, nullptr);
  EXPECT_NE(avlib::tool.setup_find_stream_info_opts, nullptr);
  EXPECT_NE(avlib::tool.filter_codec_opts, nullptr);
  EXPECT_NE(avlib::tool.opt_default, nullptr);
}

// The stand-in without ffmpeg_set_host is bound by every test above; this one
// has it, and records the table it was last handed.
TEST(Loader, ToolLibraryIsLentTheRegistryWhileTheMediaLibrariesAreSetUp) {
  const std::string complete = avlib::ToolLibraryName;
  avlib::UnloadToolLibrary();
  avlib::ToolLibraryName = TestDataPath("tool/libtool_stub_host.so");
  auto lent = [] {
    auto proc = reinterpret_cast<const void* (*)()>(avlib::GetLibProc(avlib::LoadedHandle(7), "stub_lent_host"));
    return proc();
  };
  avlib::LoadAVLibraries();
  EXPECT_EQ(lent(), avlib::ToolHost());
  // The table's size field carries sizeof(TToolHost), from which the tool library can tell which
  // layout it was handed.
  EXPECT_EQ(avlib::ToolHost()->size, static_cast<int32_t>(sizeof(TToolHost)));

  avlib::UnloadAVLibraries();
  EXPECT_EQ(lent(), nullptr) << "taken back with the media libraries";
  avlib::LoadToolLibrary();
  EXPECT_EQ(lent(), nullptr) << "not lent while the media libraries are not set up";
  avlib::LoadAVLibraries();
  EXPECT_EQ(lent(), avlib::ToolHost());

  // The converter reloads the tool library after every run: the fresh copy is lent the table again.
  avlib::UnloadToolLibrary();
  avlib::LoadToolLibrary();
  EXPECT_EQ(lent(), avlib::ToolHost());
  auto calls = reinterpret_cast<int (*)()>(avlib::GetLibProc(avlib::LoadedHandle(7), "stub_set_host_calls"));
  // The freshly loaded copy counts its own set-host calls, so 1 means it was handed the table once
  // on loading.
  EXPECT_EQ(calls(), 1);

  avlib::UnloadToolLibrary();
  avlib::ToolLibraryName = complete;
  avlib::LoadToolLibrary();
}

// Four threads interleave loading with unloading and reloading the tool library; at the end both
// must still be bound.
TEST(Loader, ConcurrentLoadsAndToolReloadsAreSafe) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 20; ++i) {
        avlib::LoadAVLibraries();
        avlib::UnloadToolLibrary();
        avlib::LoadToolLibrary();
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(avlib::LibrariesInitialized());
  EXPECT_NE(avlib::tool.ffmpeg_main, nullptr);
}

TEST(StreamUrl, KeyFromUrl) {
  struct Case {
    const char* url;
    int64_t key;
  } cases[] = {{"stream:1234.mp4", 1234}, {"stream:1234.ts", 1234}, {"stream:1234", 1234},
               {"stream:140737488355328.mkv", 140737488355328LL}};
  // Any extension after the digits is ignored; 140737488355328 is 2^47, a key that does not fit in
  // 32 bits.
  for (const Case& c : cases) EXPECT_EQ(avlib::StreamUrlToKey(c.url), c.key) << c.url;
  // An empty or non-numeric key, a space, a wrong prefix or a number past the 64-bit range each
  // throws EConvertError.
  for (const char* bad : {"stream:", "stream:abc", "stream:12a.mp4", "stream: 12", "xstream:77",
                          "stream:99999999999999999999"})
    EXPECT_THROW(avlib::StreamUrlToKey(bad), platform::EConvertError) << bad;
}
