/*
 * Starts a program with posix_spawn, with standard input from /dev/null and standard output and
 * error written to files in a new temporary directory, then tracks the child until it is reaped.
 * Running polls waitpid without blocking and, once the child has ended, has Reaped record its exit
 * code or end signal and set the pid to -1, so Signal, Wait and the destructor never reap twice.
 * The destructor kills and reaps a child still running, then removes the directory. Out and Err
 * reread the files on each call, so they show whatever has been written so far.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/test_support.h"

extern char** environ;

namespace testing_support {

namespace {

std::string Contents(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const Environment& changes, const std::string& workDir) {
  dir_ = TempDir();
  std::filesystem::create_directories(dir_);
  outPath_ = dir_ + "/out";
  errPath_ = dir_ + "/err";

  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<std::string> variables;
  // Copies the test's own environment but drops each variable named in `changes`. Changes with a
  // value are appended after it, so a change without a value removes the variable.
  for (char** entry = environ; *entry; ++entry) {
    const std::string variable = *entry;
    const std::string name = variable.substr(0, variable.find('='));
    bool changed = false;
    for (const auto& change : changes) changed = changed || change.first == name;
    if (!changed) variables.push_back(variable);
  }
  for (const auto& [name, value] : changes)
    if (value) variables.push_back(name + "=" + *value);
  std::vector<char*> argv, envp;
  // argv and envp point into the strings held by words and variables, so those vectors must stay
  // alive and unresized until posix_spawn returns.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  const int failed = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number instead of setting errno. A throwing constructor never
  // runs the destructor, so the directory has to be removed here.
  if (failed) {
    pid_ = -1;
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(failed));
  }
}

ChildProcess::~ChildProcess() {
  if (Running()) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void ChildProcess::Reaped(int status) {
  if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) endSignal_ = WTERMSIG(status);
  pid_ = -1;
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // A result other than the pid, such as 0 while the child still runs, leaves it counted as
  // running.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  Reaped(status);
  return false;
}

void ChildProcess::Signal(int signal) {
  if (Running()) kill(pid_, signal);
}

bool ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Polls every 10 ms, so Wait can return up to one interval after the child ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string ChildProcess::Out() const { return Contents(outPath_); }
std::string ChildProcess::Err() const { return Contents(errPath_); }

}  // namespace testing_support
