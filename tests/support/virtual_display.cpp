// VirtualDisplay: an Xvfb server for one test, run as a ChildProcess.
#include "support/virtual_display.h"

#include <signal.h>

#include <QStandardPaths>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

std::string XvfbPath() { return QStandardPaths::findExecutable("Xvfb").toStdString(); }

}  // namespace

bool VirtualDisplay::Start(const std::string& screen, const std::vector<std::string>& arguments) {
  using namespace std::chrono_literals;
  const std::string program = XvfbPath();
  if (program.empty()) return false;
  for (int number = 90; number < 140; ++number) {
    if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
    name_ = ":" + std::to_string(number);
    std::vector<std::string> words{name_, "-screen", "0", screen, "-nolisten", "tcp"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    try {
      server_ = std::make_unique<ChildProcess>(program, words);
    } catch (const std::runtime_error&) {
      return false;
    }
    // Ready when its socket is there; a server that ends at once lost the
    // number to another one started meanwhile, and the next is tried.
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    for (int i = 0; i < 100 && server_->Running(); ++i) {
      if (std::filesystem::exists(socket)) return true;
      std::this_thread::sleep_for(50ms);
    }
    Stop();
  }
  return false;
}

void VirtualDisplay::Stop() {
  if (!server_) return;
  // SIGTERM lets the server remove its lock and socket; the child's own
  // destructor kills and reaps one that does not end.
  server_->Signal(SIGTERM);
  server_->Wait(std::chrono::seconds(3));
  server_.reset();
}

VirtualDisplay::~VirtualDisplay() { Stop(); }

bool VirtualDisplay::Available() { return !XvfbPath().empty(); }

}  // namespace testing_support
