// The tool library's command line: the argument string built from the options,
// and its split into the argument vector.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "convert/convert.h"

namespace convert {

namespace {

// A text between double quotes; quotes inside are doubled so that the split
// reads the text back exactly and a name cannot add arguments of its own.
std::string Quoted(const std::string& text) {
  // Example: a"b becomes "a""b", which the split below turns back into the one argument a"b.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Two decimals and a point whatever the locale.
std::string Fixed2(double value) {
  // NaN is answered before the conversion and comes out as the text nan.
  if (std::isnan(value)) return "nan";
  char buf[64];
  // Fixed notation with precision 2 always writes a '.' and never a comma, so 29.97002997 gives
  // "29.97".
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  return std::string(buf, result.ptr);
}

// Products of 32-bit values wrap as 32-bit signed integers.
int32_t Product32(int32_t a, int32_t b) {
  // Multiplying as unsigned makes the wrap well defined, where signed overflow would not be. The
  // callers use a non-zero product as their test that both values are set.
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// hh:nn:ss of a time in microseconds, rounded to the millisecond with the
// milliseconds dropped. Hours do not wrap at a day, so a long start time
// seeks where it says; a negative time gets a leading minus.
std::string StartTimeText(int64_t microseconds) {
  const bool negative = microseconds < 0;
  // Example: 3,723,600,000 µs gives 3,723,600 ms and 3,723 s, which prints as 01:02:03. A value of
  // -1,500,000 µs prints as -00:00:01.
  const double ms = std::round(std::fabs(static_cast<double>(microseconds)) / 1000.0);
  const int64_t seconds = static_cast<int64_t>(ms / 1000.0);
  return platform::Format("%s%02lld:%02lld:%02lld", negative ? "-" : "", static_cast<long long>(seconds / 3600),
                          static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
}

}  // namespace

std::string FormatOptionPairs(const platform::StringList& pairs) {
  std::string out;
  // Each name=value pair becomes " -name value " with the value unquoted. For example,
  // probesize=100 gives " -probesize 100 ".
  for (int i = 0; i < pairs.Count(); ++i) out += " -" + pairs.Name(i) + " " + pairs.ValueFromIndex(i) + " ";
  return out;
}

std::string BuildCommandLine(const platform::StringList& inputFiles, const platform::StringList& outputFiles,
                             const TAVConvertOptions& o) {
  const TAudioOptions& audio = o.AudioOptions;
  const TVideoOptions& video = o.VideoOptions;
  const TFilterOptions& filters = o.FilterOptions;
  std::string s;

  // Placed before any -i, so the tool reads it as a seek in the input rather than in the output.
  if (o.StartTime != 0) s += " -ss " + StartTimeText(o.StartTime);
  // RecordingTime is in microseconds and is cut to whole seconds: 2,500,000 gives " -t 2".
  if (o.RecordingTime != 0)
    s += platform::Format(" -t %lld", static_cast<long long>(std::trunc(static_cast<double>(o.RecordingTime) / 1000000.0)));
  if (o.ThreadCount != 1) s += platform::Format(" -threads %d", o.ThreadCount);
  // A non-zero product means num and den are both non-zero, so the division below never divides by
  // zero.
  if (Product32(video.InputFrameRate.num, video.InputFrameRate.den) != 0)
    s += " -r " + Fixed2(static_cast<double>(video.InputFrameRate.num) / video.InputFrameRate.den) + " ";

  if (o.InputFormats.Count() == 0) {
    // The same InputOptions pairs are repeated in front of every input, because input options
    // apply only to the -i that follows them.
    for (int i = 0; i < inputFiles.Count(); ++i) s += FormatOptionPairs(o.InputOptions) + " -i " + Quoted(inputFiles[i]);
  } else {
    // Formats pair with files by index, so the two lists must be the same length.
    if (o.InputFormats.Count() != inputFiles.Count())
      throw platform::Exception("Input Formats count not equal to input files count");
    for (int i = 0; i < inputFiles.Count(); ++i)
      s += " -f " + o.InputFormats[i] + FormatOptionPairs(o.InputOptions) + " -i " + Quoted(inputFiles[i]);
  }

  if (const std::string vf = platform::Trim(filters.VideoFilters); !vf.empty()) s += " -vf " + Quoted(vf) + " ";
  if (const std::string af = platform::Trim(filters.AudioFilters); !af.empty()) s += " -af " + Quoted(af) + " ";
  if (const std::string complex = platform::Trim(filters.ComplexFilters.Text()); !complex.empty())
    s += " -filter_complex " + Quoted(complex) + " ";
  if (const std::string bsf = platform::Trim(filters.VideoBitstreamFilters); !bsf.empty())
    s += " -bsf:v " + Quoted(bsf) + " ";
  if (const std::string bsf = platform::Trim(filters.AudioBitstreamFilters); !bsf.empty())
    s += " -bsf:a " + Quoted(bsf) + " ";
  for (const std::string& map : o.StreamMaps.Lines()) s += " -map " + map + " ";

  // The whole block of output options is written again before each output file, since each output
  // takes only the options written ahead of it.
  for (const std::string& output : outputFiles.Lines()) {
    if (audio.AudioChannels != 0) s += platform::Format(" -ac %d ", audio.AudioChannels);
    if (audio.AudioSampleRate != 0) s += platform::Format(" -ar %d ", audio.AudioSampleRate);
    if (audio.AudioSampleFmt() != sfAuto) s += std::string(" -sample_fmt ") + SampleFormatName(audio.AudioSampleFmt()) + " ";
    if (audio.Bitrate != 0) s += platform::Format(" -b:a %d ", audio.Bitrate);
    if (audio.AudioDisable) s += " -an ";
    if (!audio.AudioCodecName.empty()) s += " -acodec " + audio.AudioCodecName;
    if (audio.AudioStreamCopy) s += " -c:a copy ";
    if (video.Bitrate != 0) s += platform::Format(" -b:v %d ", video.Bitrate);
    if (video.VideoDisable) s += " -vn ";
    if (!video.VideoCodecName.empty()) s += " -vcodec " + video.VideoCodecName;
    if (!video.PixFormat.empty()) s += " -pix_fmt " + video.PixFormat;
    if (video.VideoStreamCopy) s += " -c:v copy ";
    if (Product32(video.FrameWidth, video.FrameHeight) > 0)
      s += platform::Format(" -s %dx%d ", video.FrameWidth, video.FrameHeight);
    // A NaN aspect is not equal to 0, so the isnan test is what lets it through; it is written as
    // " -aspect nan ".
    if (video.FrameAspectRatio != 0.0f || std::isnan(video.FrameAspectRatio))
      s += " -aspect " + Fixed2(video.FrameAspectRatio) + " ";
    if (Product32(video.FrameRate.num, video.FrameRate.den) != 0)
      s += " -r " + Fixed2(static_cast<double>(video.FrameRate.num) / video.FrameRate.den) + " ";
    if (o.SubtitleOptions.SubtitleDisable) s += " -sn ";
    if (!o.SubtitleOptions.SubtitleCodecName.empty()) s += " -scodec " + o.SubtitleOptions.SubtitleCodecName;
    if (const std::string metadata = o.MetaData.Text(); !metadata.empty()) s += " -metadata " + Quoted(metadata);
    s += FormatOptionPairs(o.OutputOptions);
    if (!o.OutputFormat.empty()) s += " -f " + o.OutputFormat;
    // The quoted file name ends this output's options.
    s += " " + Quoted(output) + " ";
  }
  return s;
}

std::vector<std::string> SplitCommandLine(const std::string& text) {
  std::vector<std::string> pieces;
  const size_t n = text.size();
  size_t i = 0;
  // Reads up to the next blank or to the end. Runs of blanks leave empty pieces here, and the
  // filter below removes them.
  auto takeUnquoted = [&] {
    const size_t start = i;
    while (i < n && text[i] != ' ') ++i;
    pieces.push_back(text.substr(start, i - start));
  };
  while (i < n) {
    if (text[i] == '"') {
      std::string piece;
      for (++i; i < n; ++i) {
        if (text[i] != '"') {
          piece += text[i];
        } else if (i + 1 < n && text[i + 1] == '"') {
          piece += '"';
          ++i;
        } else {
          // A quote that is never closed takes the rest of the text into the piece.
          ++i;  // the closing quote
          break;
        }
      }
      pieces.push_back(piece);
      // Text after the closing quote, up to the next blank, is a piece of its own.
      if (i < n && text[i] != ' ') takeUnquoted();
    } else {
      takeUnquoted();
    }
    // When a piece ends at the end of the text, i goes past n, and the loop still stops.
    ++i;  // the blank that ended the piece
  }
  std::vector<std::string> kept;
  for (std::string& piece : pieces)
    if (!platform::Trim(piece).empty()) kept.push_back(std::move(piece));
  return kept;
}

std::vector<std::string> CommandLineToArgs(const std::string& commandLine, const platform::StringList& inputFiles,
                                           const platform::StringList& outputFiles, const TAVConvertOptions& options) {
  // A non-empty caller command line is used as it is, and the options are then ignored.
  std::string text = platform::Trim(commandLine);
  if (text.empty()) {
    if (inputFiles.Count() == 0) throw platform::Exception("At least one input file must be specified");
    text = BuildCommandLine(inputFiles, outputFiles, options);
  }
  // The fixed program name becomes argv[0] and contains no blank, so it stays one piece.
  return SplitCommandLine("Dezurido.exe " + text);
}

ArgumentVector::ArgumentVector(const std::vector<std::string>& args) {
  buffers_.reserve(args.size());
  for (const std::string& arg : args) {
    buffers_.emplace_back(arg.begin(), arg.end());
    buffers_.back().push_back('\0');
  }
  // Pointers are taken only after every buffer exists. They point into buffers_ and stay valid
  // while this object is alive and unchanged.
  for (std::vector<char>& buffer : buffers_) pointers_.push_back(buffer.data());
  // The null entry after the last argument follows the C rule that argv[argc] is null.
  pointers_.push_back(nullptr);
}

}  // namespace convert
