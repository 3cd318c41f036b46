// VirtualDisplay: an Xvfb server for one test. Started with posix_spawn,
// which the thread sanitizer follows (a QProcess start confuses it).
#include "support/virtual_display.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QStandardPaths>
#include <chrono>
#include <filesystem>
#include <thread>

extern char** environ;

namespace testing_support {

namespace {

// The server's state: running, or gone (and reaped).
bool Running(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

}  // namespace

bool VirtualDisplay::Start(const std::string& screen, const std::vector<std::string>& arguments) {
  using namespace std::chrono_literals;
  for (int number = 90; number < 140; ++number) {
    if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
    name_ = ":" + std::to_string(number);
    std::vector<std::string> words{"Xvfb", name_, "-screen", "0", screen, "-nolisten", "tcp"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int failed = posix_spawnp(&server_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) {
      server_ = -1;
      return false;
    }
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    for (int i = 0; i < 100 && Running(server_); ++i) {
      if (std::filesystem::exists(socket)) return true;
      std::this_thread::sleep_for(50ms);
    }
    Stop();
  }
  return false;
}

void VirtualDisplay::Stop() {
  // A server that is gone was reaped already: its number may be another's now.
  if (server_ <= 0 || !Running(server_)) {
    server_ = -1;
    return;
  }
  kill(server_, SIGTERM);
  for (int i = 0; i < 60 && Running(server_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (Running(server_)) {
    kill(server_, SIGKILL);
    waitpid(server_, nullptr, 0);
  }
  server_ = -1;
}

VirtualDisplay::~VirtualDisplay() { Stop(); }

bool VirtualDisplay::Available() { return !QStandardPaths::findExecutable("Xvfb").isEmpty(); }

}  // namespace testing_support
