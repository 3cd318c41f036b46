// Byte streams: memory and file streams read, write and seek as one expects,
// and failures to open files are reported with the file's name.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <tuple>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"

namespace {

using platform::TSeekOrigin;

// Reads up to count bytes, then trims the string to the count Read returned. A short read near the
// end therefore gives a shorter string, and a read at the end gives an empty one.
std::string Read(platform::TStream& s, int32_t count) {
  std::string out(static_cast<size_t>(count), '\0');
  out.resize(static_cast<size_t>(s.Read(out.data(), count)));
  return out;
}

// The same script on both kinds: what a stream of either kind must do alike.
void ExerciseStream(platform::TStream& s) {
  EXPECT_EQ(s.Write("hello world", 11), 11);
  EXPECT_EQ(s.Size(), 11);
  EXPECT_EQ(s.Position(), 11);
  EXPECT_EQ(Read(s, 4), "") << "at the end";
  EXPECT_EQ(s.Seek(6, TSeekOrigin::soBeginning), 6);
  EXPECT_EQ(Read(s, 100), "world") << "a read is cut at the end";
  // From the end: 11 - 5 = 6.
  EXPECT_EQ(s.Seek(-5, TSeekOrigin::soEnd), 6);
  // From position 6, minus 2 gives 4, so the write below replaces the 'o' of "hello", giving
  // "hellO".
  EXPECT_EQ(s.Seek(-2, TSeekOrigin::soCurrent), 4);
  EXPECT_EQ(s.Write("O", 1), 1);
  s.SetPosition(0);
  EXPECT_EQ(Read(s, 11), "hellO world");
  EXPECT_LT(s.Seek(-1, TSeekOrigin::soBeginning), 0) << "before the start";
  // Seeking past the end is allowed. Writing one byte at 14 makes the size 15 and leaves bytes 11
  // to 13 as the gap read below.
  EXPECT_EQ(s.Seek(14, TSeekOrigin::soBeginning), 14);
  EXPECT_EQ(s.Write("!", 1), 1);
  EXPECT_EQ(s.Size(), 15);
  s.SetPosition(11);
  EXPECT_EQ(Read(s, 4), std::string("\0\0\0!", 4)) << "the gap reads as zeros";
}

TEST(Streams, MemoryStreamReadsWritesAndSeeks) {
  platform::TMemoryStream s;
  ExerciseStream(s);
  // The first five bytes of the buffer show the overwrite at offset 4.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Memory()), 5), "hellO");
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
}

TEST(Streams, FileStreamReadsWritesAndSeeksAndLoadsIntoMemory) {
  const std::string dir = testing_support::TempDir();
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/stream.bin";
  {
    // The scope closes the file before it is loaded and created again below.
    platform::TFileStream s(path, platform::TFileStream::Mode::fmCreate);
    ExerciseStream(s);
  }
  platform::TMemoryStream m;
  m.LoadFromFile(path);
  // 15 is the script's final size, and loading leaves the position at 0.
  EXPECT_EQ(m.Size(), 15);
  EXPECT_EQ(m.Position(), 0);
  platform::TFileStream again(path, platform::TFileStream::Mode::fmCreate);
  EXPECT_EQ(again.Size(), 0) << "creating empties an existing file";
  std::remove(path.c_str());
}

TEST(Streams, FilesThatCannotBeOpenedAreNamedInTheError) {
  using Mode = platform::TFileStream::Mode;
  for (auto [path, mode, message] :
       {std::tuple{"/nonexistent/dir/x.bin", Mode::fmOpenRead, "Cannot open file \"/nonexistent/dir/x.bin\". "},
        std::tuple{"/nonexistent/dir/x.bin", Mode::fmCreate, "Cannot create file \"/nonexistent/dir/x.bin\". "}}) {
    try {
      platform::TFileStream s(path, mode);
      ADD_FAILURE() << "opened " << path;
    } catch (const platform::EFOpenError& e) {
      // rfind(message, 0) == 0 holds only when the text starts with message; anything after it is
      // allowed.
      EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
    }
  }
}

}  // namespace
