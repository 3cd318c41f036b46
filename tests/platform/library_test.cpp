// Loading libraries: the current directory first, then the prefix, and the
// loader's messages.
#include <gtest/gtest.h>

#include <QDir>
#include <dlfcn.h>
#include <unistd.h>

#include "platform/platform.h"
#include "support/test_support.h"

namespace {

// Changes the working directory for one test and restores it on destruction. The saved path is
// taken by the member initializer, which runs before the constructor's chdir.
struct ChangeDir {
  std::string saved = QDir::currentPath().toStdString();
  explicit ChangeDir(const std::string& dir) { EXPECT_EQ(chdir(dir.c_str()), 0); }
  ~ChangeDir() { EXPECT_EQ(chdir(saved.c_str()), 0); }
};

}  // namespace

TEST(Library, FileInTheCurrentDirectoryWinsOverThePrefix) {
  // partial-whisper/ holds a library named like the speech library without its
  // entry points; the prefix points at the real one.
  ChangeDir cd(testing_support::TestDataPath("partial-whisper"));
  platform::LibHandle handle = platform::LoadLibraryWithPrefix("../lib/", "libwhisper.so.1");
  // The missing whisper entry point and the present marker symbol together prove which copy was
  // loaded.
  EXPECT_EQ(dlsym(handle, "whisper_init_state"), nullptr) << "the current directory's copy must be loaded";
  EXPECT_NE(dlsym(handle, "parlivox_not_whisper"), nullptr);
  platform::FreeLibrary(handle);
}

TEST(Library, RelativePrefixCountsFromTheProgramDirectory) {
  // From the root directory, ../lib/ taken against the working directory would mean /lib. Finding
  // the real library shows the prefix is resolved against the program's directory.
  ChangeDir cd("/");
  platform::LibHandle handle = platform::LoadLibraryWithPrefix("../lib/", "libwhisper.so.1");
  EXPECT_NE(platform::GetLibraryProc(handle, "whisper_init_state"), nullptr);
  platform::FreeLibrary(handle);
}

TEST(Library, MessagesNameWhatIsMissing) {
  try {
    // The message names the path as it was tried, with the prefix joined directly to the file
    // name.
    platform::LoadLibraryWithPrefix("nowhere/", "libnothing.so.3");
    FAIL() << "expected an error";
  } catch (const platform::Exception& e) {
    EXPECT_STREQ(e.what(), "Can not load nowhere/libnothing.so.3");
  }
  try {
    platform::LoadLibraryWithPrefix("", "libnothing.so.3");
    FAIL() << "expected an error";
  } catch (const platform::Exception& e) {
    EXPECT_STREQ(e.what(), "Can not load libnothing.so.3");
  }
  // The library loads, so the failure below comes from the missing entry point alone.
  platform::LibHandle handle = platform::LoadLibraryWithPrefix("../lib/", "libwhisper.so.1");
  try {
    platform::GetLibraryProc(handle, "no_such_entry");
    FAIL() << "expected an error";
  } catch (const platform::Exception& e) {
    EXPECT_STREQ(e.what(), "Load no_such_entry failed!");
  }
  platform::FreeLibrary(handle);
}
