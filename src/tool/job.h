// What one command line asks for: the inputs and outputs with their options,
// as parsed from the argument vector. Owned by one run; nothing is shared.
#pragma once

#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
#include <libavutil/samplefmt.h>
}

namespace tool {

// An owned option dictionary.
class Dict {
 public:
  Dict() = default;
  Dict(const Dict&) = delete;
  Dict& operator=(const Dict&) = delete;
  Dict(Dict&& other) noexcept : d_(std::exchange(other.d_, nullptr)) {}
  Dict& operator=(Dict&& other) noexcept {
    if (this != &other) {
      av_dict_free(&d_);
      d_ = std::exchange(other.d_, nullptr);
    }
    return *this;
  }
  ~Dict() { av_dict_free(&d_); }
  AVDictionary* get() const { return d_; }
  AVDictionary** ptr() { return &d_; }

 private:
  AVDictionary* d_ = nullptr;
};

// The generic option dictionaries that opt_default fills: codec options and
// format (demuxer/muxer/protocol) options of the file being described.
struct OptionSets {
  Dict codecOpts;
  Dict formatOpts;
};

constexpr int64_t kNoTime = INT64_MIN;

struct InputArgs {
  std::string url;
  std::string format;          // -f: forced demuxer, empty to probe
  int64_t seekUs = kNoTime;    // -ss
  int64_t durationUs = kNoTime;  // -t before -i
  AVRational frameRate{0, 1};    // -r before -i: frames are timed at this rate
  std::vector<AVMediaType> disabled;  // -an, -vn, -sn before -i: streams never used
  OptionSets opts;
};

// Settings that -c, -bsf and -filter give per kind of stream.
struct KindArgs {
  std::string codec;    // encoder name, "copy", or empty for the format's default
  std::string filters;  // -af / -vf
  std::string bsf;      // -bsf:a / -bsf:v / -bsf:s
  bool disabled = false;  // -an / -vn / -sn
  double quality = -1;    // -q: fixed quantiser scale, -1 for none
};

struct OutputArgs {
  std::string url;
  std::string format;  // -f: forced muxer, empty to guess from the name
  std::vector<std::string> maps;  // -map, as given
  int channels = 0;               // -ac
  int sampleRate = 0;             // -ar
  AVSampleFormat sampleFormat = AV_SAMPLE_FMT_NONE;  // -sample_fmt
  KindArgs audio, video, subtitle;
  AVRational frameRate{0, 1};     // -r
  int width = 0, height = 0;      // -s
  AVRational aspect{0, 1};        // -aspect (display aspect ratio)
  AVPixelFormat pixelFormat = AV_PIX_FMT_NONE;  // -pix_fmt
  int64_t durationUs = kNoTime;   // -t before the output name
  int64_t seekUs = kNoTime;       // -ss before the output name: what comes earlier is dropped
  std::vector<std::pair<std::string, std::string>> metadata;  // -metadata
  OptionSets opts;
};

// The -c, -filter, -bsf and -xn settings for one kind of stream; data and
// attachment streams have none (they are always copied).
inline const KindArgs& ForKind(const OutputArgs& args, AVMediaType kind) {
  static const KindArgs kCopied = [] {
    KindArgs copied;
    copied.codec = "copy";
    return copied;
  }();
  switch (kind) {
    case AVMEDIA_TYPE_VIDEO: return args.video;
    case AVMEDIA_TYPE_AUDIO: return args.audio;
    case AVMEDIA_TYPE_SUBTITLE: return args.subtitle;
    default: return kCopied;
  }
}

struct Job {
  std::vector<InputArgs> inputs;
  std::vector<OutputArgs> outputs;
  std::vector<std::string> filterGraphs;  // -filter_complex
  double maxErrorRate = 2.0 / 3;          // -max_error_rate
};

// Fills `job` from argv (argv[0] is the program name). Logs an error-level
// line and returns a negative AVERROR when an argument is not understood.
int ParseArguments(int argc, char** argv, Job& job);

// Puts a generic "-name value" option into the codec or format dictionary
// whose AVClass knows it; AVERROR_OPTION_NOT_FOUND when none does.
int SetGenericOption(OptionSets& sets, const char* name, const char* value);

}  // namespace tool
