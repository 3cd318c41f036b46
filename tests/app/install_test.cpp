// The installed program: `cmake --install` of this build into a temporary
// prefix, then the installed program started from another directory on the
// offscreen platform, and its desktop entry.
#include <gtest/gtest.h>

#include <QStandardPaths>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/child_process.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// One installed tree for all the tests of this program.
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = TempDir();
    prefix_ = root_ + "/prefix with space";
    fs::create_directories(root_);
    ChildProcess install(CMAKE_PROGRAM, {"--install", PARLIVOX_BUILD_DIR, "--prefix", prefix_});
    installed_ = install.Wait(std::chrono::minutes(2)) && install.EndSignal() == 0 && install.ExitCode() == 0;
    installLog_ = install.Out() + install.Err();
  }
  void SetUp() override { ASSERT_TRUE(installed_) << "cmake --install failed:\n" << installLog_; }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  static std::string Text(const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  }

  static inline std::string root_, prefix_, installLog_;
  static inline bool installed_ = false;
};

}  // namespace

TEST_F(Installed, TreeHoldsTheProgramItsLibrariesAndTheDesktopEntry) {
  for (const char* file : {"bin/parlivox", "bin/parlivox-download-model", "lib/libfftools.so", "lib/libwhisper.so.1",
                           "lib/libggml.so.0", "lib/libggml-base.so.0", "lib/libggml-cpu.so.0",
                           "share/applications/parlivox.desktop", "share/icons/hicolor/scalable/apps/parlivox.svg"})
    EXPECT_TRUE(fs::exists(prefix_ + "/" + file)) << file << "\n" << installLog_;

  // The program's run path is relative to it; the libraries it loads find
  // theirs in the installed tree, and none is missing.
  const std::string dynamic = CommandOutput("readelf -d " + ShellQuote(prefix_ + "/bin/parlivox"));
  EXPECT_NE(dynamic.find("[$ORIGIN/../lib]"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find(PARLIVOX_BUILD_DIR), std::string::npos) << dynamic;
  for (const char* library : {"libwhisper.so.1", "libfftools.so"}) {
    const std::string deps = CommandOutput("ldd " + ShellQuote(prefix_ + "/lib/" + library));
    EXPECT_EQ(deps.find("not found"), std::string::npos) << deps;
    EXPECT_EQ(deps.find(PARLIVOX_BUILD_DIR), std::string::npos) << deps;
    if (std::string(library) == "libwhisper.so.1") {
      EXPECT_NE(deps.find("libggml.so.0 => " + prefix_ + "/lib/libggml.so.0"), std::string::npos) << deps;
    }
  }

  // The entry starts the installed program (its path has a blank, so it is quoted).
  const std::string entry = Text(prefix_ + "/share/applications/parlivox.desktop");
  for (const std::string& line : {std::string("[Desktop Entry]\n"), std::string("\nName=Parlivox\n"),
                                  "\nExec=\"" + prefix_ + "/bin/parlivox\"\n", std::string("\nIcon=parlivox\n"),
                                  std::string("\nType=Application\n")})
    EXPECT_NE(entry.find(line), std::string::npos) << line << " not in\n" << entry;
  EXPECT_NE(entry.find("\nCategories=AudioVideo;"), std::string::npos) << entry;
  EXPECT_NE(Text(prefix_ + "/share/icons/hicolor/scalable/apps/parlivox.svg").find("<svg"), std::string::npos);
}

TEST_F(Installed, DesktopEntryPassesTheValidator) {
  const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
  if (validator.isEmpty()) GTEST_SKIP() << "desktop-file-validate is not installed (Debian's desktop-file-utils)";
  ChildProcess check(validator.toStdString(), {prefix_ + "/share/applications/parlivox.desktop"});
  ASSERT_TRUE(check.Wait(30s));
  EXPECT_EQ(check.ExitCode(), 0);
  EXPECT_EQ(check.Out() + check.Err(), "");  // no error, warning or hint
}

// Started from an unrelated working directory, the installed program comes up
// with its window on the offscreen platform, keeps running, and ends cleanly
// when asked to with SIGTERM.
TEST_F(Installed, ProgramStartsFromAnyDirectoryAndEndsCleanly) {
  const std::string elsewhere = root_ + "/elsewhere";
  fs::create_directories(elsewhere);
  ChildProcess program(prefix_ + "/bin/parlivox", {},
                       {{"QT_QPA_PLATFORM", "offscreen"},
                        {"SDL_AUDIODRIVER", "disk"},
                        {"SDL_DISKAUDIOFILE", "/dev/null"},
                        {"LD_LIBRARY_PATH", std::nullopt}},
                       elsewhere);

  // The window platform is loaded once the window is being made.
  const std::string maps = "/proc/" + std::to_string(program.Pid()) + "/maps";
  EXPECT_TRUE(PumpUntil([&] { return Text(maps).find("libqoffscreen") != std::string::npos; }, 60s));
  PumpFor(3s);
  ASSERT_TRUE(program.Running()) << program.Err();

  program.Signal(SIGTERM);
  ASSERT_TRUE(program.Wait(30s));
  EXPECT_EQ(program.EndSignal(), 0);
  EXPECT_EQ(program.ExitCode(), 0) << program.Err();
}
