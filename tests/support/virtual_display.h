// An X server of the test's own (Xvfb) on the first free display number from 90.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace testing_support {

class VirtualDisplay {
 public:
  // Starts Xvfb with one screen ("WIDTHxHEIGHTxDEPTH") and any further
  // arguments; false when no server could be started.
  bool Start(const std::string& screen = "1024x768x24", const std::vector<std::string>& arguments = {});
  ~VirtualDisplay();
  const std::string& Name() const { return name_; }  // ":90"
  static bool Available();  // Xvfb is installed

 private:
  void Stop();

  std::unique_ptr<ChildProcess> server_;
  std::string name_;
};

}  // namespace testing_support
