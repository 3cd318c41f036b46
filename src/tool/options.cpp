// Argument parsing: turns the ffmpeg-style argument vector into a Job.
// Options apply to the next input (-i) or output name that follows them.
#include <cstdlib>
#include <string_view>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/log.h>
#include <libavutil/parseutils.h>
}

#include "tool/job.h"

namespace tool {

namespace {

// Durations of 9223372036854 s or more mean "no limit" (the largest whole
// second count that still fits in microseconds).
constexpr int64_t kUnlimitedUs = 9223372036854LL * 1000000LL;

// Options collected since the last input or output name.
struct Pending {
  std::string format;
  int64_t seekUs = kNoTime;
  int64_t durationUs = kNoTime;
  OptionSets opts;
  // Output-only settings, moved into the output that follows.
  OutputArgs output;
  std::vector<std::string> outputOnly;  // names given, to reject them on an input
};

int Fail(const char* message, std::string_view name) {
  av_log(nullptr, AV_LOG_ERROR, "%s '%.*s'\n", message, static_cast<int>(name.size()), name.data());
  return AVERROR(EINVAL);
}

int ParseDuration(const char* name, const char* text, int64_t& us) {
  if (av_parse_time(&us, text, 1) < 0) return Fail("Invalid duration for option", name);
  if (us >= kUnlimitedUs) us = kNoTime;
  return 0;
}

// -metadata holds one "key=value" per line.
int AddMetadata(const char* text, OutputArgs& out) {
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t end = rest.find_first_of("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return Fail("Invalid metadata entry", line);
    out.metadata.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return 0;
}

bool IsAudioCodecOption(std::string_view name) {
  return name == "acodec" || name == "c:a" || name == "codec:a";
}

// Handles an output-only option that takes a value; false when `name` is not one.
bool TakeOutputOption(std::string_view name, const char* value, Pending& p, int& ret) {
  OutputArgs& o = p.output;
  ret = 0;
  if (name == "map") {
    o.maps.emplace_back(value);
  } else if (name == "ac") {
    o.channels = std::atoi(value);
    if (o.channels <= 0) ret = Fail("Invalid channel count", value);
  } else if (name == "ar") {
    o.sampleRate = std::atoi(value);
    if (o.sampleRate <= 0) ret = Fail("Invalid sample rate", value);
  } else if (name == "sample_fmt") {
    o.sampleFormat = av_get_sample_fmt(value);
    if (o.sampleFormat == AV_SAMPLE_FMT_NONE) ret = Fail("Unknown sample format", value);
  } else if (IsAudioCodecOption(name)) {
    o.audioCodec = value;
  } else if (name == "af" || name == "filter:a") {
    o.audioFilters = value;
  } else if (name == "metadata") {
    ret = AddMetadata(value, o);
  } else {
    return false;
  }
  p.outputOnly.emplace_back(name);
  return true;
}

int FinishInput(const char* url, Pending& p, Job& job) {
  if (!p.outputOnly.empty()) return Fail("Option cannot be applied to an input, it belongs to an output:", p.outputOnly.front());
  InputArgs in;
  in.url = url;
  in.format = std::move(p.format);
  in.seekUs = p.seekUs;
  in.durationUs = p.durationUs;
  in.opts = std::move(p.opts);
  job.inputs.push_back(std::move(in));
  p = Pending();
  return 0;
}

int FinishOutput(const char* url, Pending& p, Job& job) {
  if (p.seekUs != kNoTime) return Fail("Seeking an output is not supported, place the option before -i:", "ss");
  OutputArgs out = std::move(p.output);
  out.url = url;
  out.format = std::move(p.format);
  out.durationUs = p.durationUs;
  out.opts = std::move(p.opts);
  job.outputs.push_back(std::move(out));
  p = Pending();
  return 0;
}

}  // namespace

int ParseArguments(int argc, char** argv, Job& job) {
  Pending p;
  bool anyPending = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-' || arg[1] == '\0') {
      if (int ret = FinishOutput(arg, p, job); ret < 0) return ret;
      anyPending = false;
      continue;
    }
    const std::string_view name(arg + 1);
    // Flags without a value. -y is accepted: outputs are always overwritten,
    // the tool never asks. Video and subtitles are never selected yet, so
    // -vn and -sn hold already.
    if (name == "y" || name == "hide_banner" || name == "nostdin") continue;
    if (name == "vn" || name == "sn") {
      anyPending = true;
      continue;
    }
    if (name == "an") {
      p.output.audioDisabled = true;
      p.outputOnly.emplace_back(name);
      anyPending = true;
      continue;
    }
    if (i + 1 >= argc) return Fail("Missing argument for option", name);
    const char* value = argv[++i];
    anyPending = true;
    int ret = 0;
    if (name == "i") {
      ret = FinishInput(value, p, job);
      anyPending = false;
    } else if (name == "f") {
      p.format = value;
    } else if (name == "ss") {
      ret = av_parse_time(&p.seekUs, value, 1) < 0 ? Fail("Invalid time for option", name) : 0;
    } else if (name == "t") {
      ret = ParseDuration(arg + 1, value, p.durationUs);
    } else if (TakeOutputOption(name, value, p, ret)) {
      // handled
    } else if (SetGenericOption(p.opts, arg + 1, value) < 0) {
      return Fail("Unrecognized option", name);
    }
    if (ret < 0) return ret;
  }
  if (anyPending) return Fail("Options given after the last output file:", argv[argc - 1]);
  if (job.inputs.empty()) return Fail("No input given", "-i");
  if (job.outputs.empty()) return Fail("No output file given", "");
  return 0;
}

}  // namespace tool
