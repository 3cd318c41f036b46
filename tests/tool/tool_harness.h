// What the tool library's tests share: running the ffmpeg and ffprobe
// programs, running ffmpeg_main on an argument string, and catching the
// media libraries' error-level log lines.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "avlib/tool_interface.h"

namespace tool_harness {

// Standard output of a shell command.
std::string Capture(const std::string& command);
// Runs the ffmpeg program (quiet, overwriting) with `args`; true on success.
bool Ffmpeg(const std::string& args);
// Runs the ffmpeg program on exactly the words of `args`, as ffmpeg_main gets them.
bool FfmpegWords(const std::string& args);
std::vector<std::string> Split(const std::string& text);
std::string Replace(std::string text, const std::string& key, const std::string& value);
// ffmpeg_main on the words of `args`, with the program's name in front.
int RunTool(const std::string& args, TConvertCallbacks* callbacks);
// The duration ffprobe gives a file, -1 when it cannot read it.
double Duration(const std::string& path);
// ffprobe's key=value fields of one stream ("a:0", "v:0", "0"...).
std::map<std::string, std::string> ProbeStream(const std::string& path, const std::string& stream);

// Error-level lines logged through av_log while a capture is on.
void StartLogCapture();
void StopLogCapture();
bool Logged(const std::string& text);

// A test with a directory of its own for the media it makes (removed
// afterwards), capturing error-level log lines while it runs.
class DirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string dir_;
};

}  // namespace tool_harness
