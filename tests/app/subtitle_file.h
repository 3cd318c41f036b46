// Subtitle files read back with FFmpeg's own demuxers, for checking what the
// program writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct SubtitleCue {
  int64_t startMs;
  int64_t endMs;
  std::string text;  // the cue's bytes as the demuxer hands them over
};

struct SubtitleFile {
  std::string format;  // the demuxer FFmpeg's probe chose
  std::vector<SubtitleCue> cues;
};

// Opens `path` with libavformat and reads every packet; fails the calling
// test (and returns what it has) when the file does not open.
SubtitleFile ReadSubtitleFile(const std::string& path);

}  // namespace testing_support
