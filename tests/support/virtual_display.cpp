// VirtualDisplay: an Xvfb server for one test.
#include "support/virtual_display.h"

#include <QStandardPaths>
#include <chrono>
#include <filesystem>
#include <thread>

namespace testing_support {

bool VirtualDisplay::Start(const std::string& screen, const QStringList& arguments) {
  using namespace std::chrono_literals;
  for (int number = 90; number < 140; ++number) {
    if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
    name_ = ":" + std::to_string(number);
    server_.start("Xvfb", QStringList{QString::fromStdString(name_), "-screen", "0", QString::fromStdString(screen),
                                      "-nolisten", "tcp"} +
                              arguments);
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    for (int i = 0; i < 100 && server_.state() != QProcess::NotRunning; ++i) {
      if (std::filesystem::exists(socket)) return true;
      std::this_thread::sleep_for(50ms);
    }
    server_.kill();
    server_.waitForFinished();
  }
  return false;
}

VirtualDisplay::~VirtualDisplay() {
  server_.terminate();
  if (!server_.waitForFinished(3000)) server_.kill();
}

bool VirtualDisplay::Available() { return !QStandardPaths::findExecutable("Xvfb").isEmpty(); }

}  // namespace testing_support
