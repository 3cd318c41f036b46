// Argument parsing: turns the ffmpeg-style argument vector into a Job.
// Options apply to the next input (-i) or output name that follows them.
#include <cstdlib>
#include <string_view>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/log.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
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
  // -r, -s and -pix_fmt mean the input's rate, size and pixel format before
  // -i, the output's before an output name.
  const char* rate = nullptr;
  const char* size = nullptr;
  const char* pixelFormat = nullptr;
  // Output-only settings, moved into the output that follows.
  OutputArgs output;
  std::vector<std::string> outputOnly;  // names given, to reject them on an input
  std::vector<AVMediaType> disabled;    // -an, -vn, -sn: for an input or an output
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

// The kinds a stream-type option names: "a", "v", "s", or all three for a
// bare name ("-c copy").
std::vector<KindArgs*> KindsOf(std::string_view suffix, OutputArgs& o) {
  if (suffix.empty()) return {&o.audio, &o.video, &o.subtitle};
  if (suffix == "a") return {&o.audio};
  if (suffix == "v") return {&o.video};
  if (suffix == "s") return {&o.subtitle};
  return {};
}

// Splits "c:v" into its name and stream-type suffix; the short spellings
// (-acodec, -vf, -absf...) give their kind's letter.
std::pair<std::string_view, std::string_view> NameAndKind(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kShort[] = {
      {"acodec", "codec:a"}, {"vcodec", "codec:v"}, {"scodec", "codec:s"}, {"af", "filter:a"},
      {"vf", "filter:v"},    {"absf", "bsf:a"},     {"vbsf", "bsf:v"},     {"c", "codec"}};
  for (const auto& [alias, full] : kShort)
    if (name == alias) name = full;
  const size_t colon = name.find(':');
  std::string_view base = name.substr(0, colon);
  if (base == "c") base = "codec";
  if (base == "q") base = "qscale";
  return {base, colon == std::string_view::npos ? std::string_view() : name.substr(colon + 1)};
}

// -c, -filter and -bsf for one kind of stream (or all kinds); false when
// `name` is not one of them.
bool TakeKindOption(std::string_view name, const char* value, OutputArgs& o, int& ret) {
  const auto [base, kind] = NameAndKind(name);
  if (base == "qscale") {
    const std::vector<KindArgs*> kinds = KindsOf(kind, o);
    char* end = nullptr;
    const double quality = std::strtod(value, &end);
    if (kinds.empty() || *end || quality < 0) ret = Fail("Invalid quality", name);
    for (KindArgs* k : kinds) k->quality = quality;
    return true;
  }
  std::string KindArgs::*field = nullptr;
  if (base == "codec") field = &KindArgs::codec;
  else if (base == "filter") field = &KindArgs::filters;
  else if (base == "bsf") field = &KindArgs::bsf;
  else return false;
  const std::vector<KindArgs*> kinds = KindsOf(kind, o);
  if (kinds.empty() || (field == &KindArgs::filters && kinds.size() > 1)) {
    ret = Fail("Unsupported stream specifier in option", name);
    return true;
  }
  for (KindArgs* k : kinds) k->*field = value;
  return true;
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
  } else if (name == "aspect") {
    if (av_parse_ratio(&o.aspect, value, 255, 0, nullptr) < 0 || o.aspect.num <= 0 || o.aspect.den <= 0)
      ret = Fail("Invalid aspect ratio", value);
  } else if (name == "metadata") {
    ret = AddMetadata(value, o);
  } else if (!TakeKindOption(name, value, o, ret)) {
    return false;
  }
  p.outputOnly.emplace_back(name);
  return true;
}

// Applies the pending -r, -s and -pix_fmt to an input: the rate times its
// frames, size and pixel format describe raw video for the demuxer.
int ApplyInputPicture(Pending& p, InputArgs& in) {
  if (p.rate && (av_parse_video_rate(&in.frameRate, p.rate) < 0 || in.frameRate.num <= 0))
    return Fail("Invalid frame rate", p.rate);
  if (p.size) av_dict_set(in.opts.formatOpts.ptr(), "video_size", p.size, 0);
  if (p.pixelFormat) av_dict_set(in.opts.formatOpts.ptr(), "pixel_format", p.pixelFormat, 0);
  return 0;
}

int ApplyOutputPicture(const Pending& p, OutputArgs& out) {
  if (p.rate && (av_parse_video_rate(&out.frameRate, p.rate) < 0 || out.frameRate.num <= 0))
    return Fail("Invalid frame rate", p.rate);
  if (p.size && av_parse_video_size(&out.width, &out.height, p.size) < 0) return Fail("Invalid frame size", p.size);
  if (p.pixelFormat && (out.pixelFormat = av_get_pix_fmt(p.pixelFormat)) == AV_PIX_FMT_NONE)
    return Fail("Unknown pixel format", p.pixelFormat);
  return 0;
}

int FinishInput(const char* url, Pending& p, Job& job) {
  if (!p.outputOnly.empty()) return Fail("Option cannot be applied to an input, it belongs to an output:", p.outputOnly.front());
  InputArgs in;
  in.url = url;
  in.format = std::move(p.format);
  in.seekUs = p.seekUs;
  in.durationUs = p.durationUs;
  in.opts = std::move(p.opts);
  in.disabled = std::move(p.disabled);
  if (int ret = ApplyInputPicture(p, in); ret < 0) return ret;
  job.inputs.push_back(std::move(in));
  p = Pending();
  return 0;
}

int FinishOutput(const char* url, Pending& p, Job& job) {
  OutputArgs out = std::move(p.output);
  out.url = url;
  out.format = std::move(p.format);
  out.durationUs = p.durationUs;
  out.seekUs = p.seekUs;
  out.opts = std::move(p.opts);
  for (const AVMediaType kind : p.disabled)
    KindsOf(kind == AVMEDIA_TYPE_AUDIO ? "a" : kind == AVMEDIA_TYPE_VIDEO ? "v" : "s", out).front()->disabled = true;
  if (int ret = ApplyOutputPicture(p, out); ret < 0) return ret;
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
    // the tool never asks.
    if (name == "y" || name == "hide_banner" || name == "nostdin") continue;
    if (name == "an" || name == "vn" || name == "sn") {
      p.disabled.push_back(name == "an" ? AVMEDIA_TYPE_AUDIO : name == "vn" ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_SUBTITLE);
      anyPending = true;
      continue;
    }
    if (i + 1 >= argc) return Fail("Missing argument for option", name);
    const char* value = argv[++i];
    if (name == "max_error_rate") {
      // The share of failed decodes (0 to 1) above which the run fails.
      char* end = nullptr;
      const double rate = std::strtod(value, &end);
      if (end == value || *end || !(rate >= 0 && rate <= 1)) return Fail("Invalid value for option", name);
      job.maxErrorRate = rate;
      continue;
    }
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
    } else if (name == "r") {
      p.rate = value;
    } else if (name == "s") {
      p.size = value;
    } else if (name == "pix_fmt") {
      p.pixelFormat = value;
    } else if (name == "filter_complex" || name == "lavfi") {
      job.filterGraphs.emplace_back(value);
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
