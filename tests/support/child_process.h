// A program a test runs: started with posix_spawn, which the thread sanitizer
// follows (a QProcess start after other threads began confuses it), with its
// standard output and error collected in files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class ChildProcess {
 public:
  // Environment changes: a value sets the variable, none removes it.
  using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

  // Starts `program` (a path) with `arguments`, in `workDir` when one is given;
  // throws std::runtime_error when it cannot be started.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const Environment& changes = {}, const std::string& workDir = {});
  ~ChildProcess();  // a child still running is killed and reaped
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  bool Running();
  void Signal(int signal);
  // Waits until the child ends; false when `timeout` passes first.
  bool Wait(std::chrono::milliseconds timeout);
  // How it ended: its exit code, or the signal that ended it (0 when none).
  int ExitCode() const { return exitCode_; }
  int EndSignal() const { return endSignal_; }
  std::string Out() const;
  std::string Err() const;

 private:
  void Reaped(int status);

  pid_t pid_ = -1;
  int exitCode_ = -1;
  int endSignal_ = 0;
  std::string dir_, outPath_, errPath_;
};

}  // namespace testing_support
