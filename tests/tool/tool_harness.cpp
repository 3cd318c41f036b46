/*
 * Implements the shared test helpers: shell commands run through popen or system, ffmpeg_main fed
 * a word vector with the program's name in front, ffprobe output parsed into a duration or
 * key=value map, and a log callback that stores error-level av_log lines in a mutex-guarded list.
 * StartLogCapture clears the list and installs the callback, Logged searches it, and
 * StopLogCapture restores the default. DirTest pairs a fresh temporary directory with such a
 * capture for each test.
 */
#include "tool_harness.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "support/test_support.h"

extern "C" {
#include <libavutil/log.h>
}

namespace tool_harness {

namespace {

// Guards g_errorLines, since the log callback runs on whatever thread logs.
std::mutex g_logMutex;
std::vector<std::string> g_errorLines;

void CaptureLog(void* avcl, int level, const char* format, va_list args) {
  // Lower levels are more severe, so this keeps error, fatal and panic lines.
  if (level > AV_LOG_ERROR) return;
  char line[1024];
  int prefix = 1;
  av_log_format_line(avcl, level, format, args, line, sizeof line, &prefix);
  std::string text(line);
  std::lock_guard lock(g_logMutex);
  g_errorLines.push_back(std::move(text));
}

}  // namespace

std::string Capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // A failed popen gives the same empty result as a command that prints nothing.
  if (!pipe) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

bool Ffmpeg(const std::string& args) {
  const std::string command = std::string(FFMPEG_PROGRAM) + " -nostdin -v error -y " + args;
  return std::system(command.c_str()) == 0;
}

bool FfmpegWords(const std::string& args) {
  std::string quoted;
  for (const std::string& word : Split(args)) quoted += " '" + word + "'";
  return Ffmpeg(quoted);
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string Replace(std::string text, const std::string& key, const std::string& value) {
  // Searching again after the inserted value stops a value that contains the key from being
  // replaced again: Replace("{in}", "{in}", "x{in}") gives "x{in}".
  for (size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += value.size())
    text.replace(at, key.size(), value);
  return text;
}

int RunTool(const std::string& args, TConvertCallbacks* callbacks) {
  std::vector<std::string> words = Split(args);
  words.insert(words.begin(), "Dezurido.exe");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // argc counts only the words; the trailing null ends argv as a C main expects.
  return ffmpeg_main(static_cast<int>(words.size()), argv.data(), callbacks);
}

double Duration(const std::string& path) {
  const std::string text = Capture(std::string(FFPROBE_PROGRAM) +
                                   " -v error -show_entries format=duration -of csv=p=0 '" + path + "'");
  try {
    return std::stod(text);
  } catch (const std::exception&) {
    return -1;  // unreadable, or no duration ("N/A")
  }
}

std::map<std::string, std::string> ProbeStream(const std::string& path, const std::string& stream) {
  std::map<std::string, std::string> fields;
  std::istringstream text(Capture(std::string(FFPROBE_PROGRAM) + " -v error -select_streams " + stream +
                                  " -show_streams -of default=nw=1 '" + path + "'"));
  for (std::string line; std::getline(text, line);)
    if (const size_t eq = line.find('='); eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  return fields;
}

void StartLogCapture() {
  {
    std::lock_guard lock(g_logMutex);
    // Cleared before the callback is installed, so Logged sees only this capture's lines.
    g_errorLines.clear();
  }
  av_log_set_callback(CaptureLog);
}

void StopLogCapture() { av_log_set_callback(av_log_default_callback); }

bool Logged(const std::string& text) {
  std::lock_guard lock(g_logMutex);
  for (const std::string& line : g_errorLines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

void DirTest::SetUp() {
  dir_ = testing_support::TempDir();
  std::filesystem::create_directories(dir_);
  StartLogCapture();
}

void DirTest::TearDown() {
  StopLogCapture();
  std::filesystem::remove_all(dir_);
}

}  // namespace tool_harness
