// The argument string built from the options, its split into arguments, and
// the proof that the arguments are what the ffmpeg program expects.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <cmath>
#include <functional>

#include "convert/convert.h"
#include "support/test_support.h"

using namespace convert;
using testing_support::TempDir;

namespace {

// Collects the strings in order into a platform::StringList, the list type that BuildCommandLine
// and CommandLineToArgs take for inputs, outputs and option lists.
platform::StringList Lines(std::initializer_list<std::string> lines) {
  platform::StringList list;
  for (const std::string& line : lines) list.Add(line);
  return list;
}

// Holds one conversion: a single input "in.wav" and a single output "out.wav" unless a case
// replaces them. Build and Args hand the same three values to the string builder and to the
// argument maker, so each case sets only the fields it checks.
struct Conversion {
  platform::StringList inputs = Lines({"in.wav"});
  platform::StringList outputs = Lines({"out.wav"});
  TAVConvertOptions options;
  // The default RecordingTime, the largest int64_t, would add " -t 9223372036854" to every
  // expected string: that value divided by 1000000, truncated. Zero gives no -t piece, as the
  // "defaults without a length" case shows.
  Conversion() { options.RecordingTime = 0; }  // keeps the expected strings short
  std::string Build() const { return BuildCommandLine(inputs, outputs, options); }
  // The empty first argument makes CommandLineToArgs build the arguments from inputs, outputs and
  // options. Failures shows that a non-empty string is used as it is.
  std::vector<std::string> Args() const { return CommandLineToArgs("", inputs, outputs, options); }
};

// A long network address used as an input. The builder wraps it in quotes, and the argument list
// must hold it as one element without them.
const char* kUrl = "http://a.files.bbci.co.uk/media/live/manifesto/audio/simulcast/hls/nonuk/sbr_low/ak/bbc_world_service.m3u8";

}  // namespace

TEST(CommandLine, WorkedExampleOfTheMainWindow) {
  Conversion r;
  r.inputs = Lines({kUrl});
  r.outputs = Lines({"capture.wav"});
  // Resetting the options restores the default RecordingTime, which gives the " -t 9223372036854"
  // piece expected below.
  r.options = TAVConvertOptions();
  r.options.AudioOptions.AudioChannels = 1;
  r.options.AudioOptions.AudioSampleRate = 16000;
  r.options.AudioOptions.SetAudioSampleFmt(sfS16);
  r.options.OutputFormat = "null";
  // Each option piece begins and ends with a blank, so two pieces meet with two blanks, as in "1
  // -ar". The splitter drops the extra blanks.
  EXPECT_EQ(r.Build(), std::string(" -t 9223372036854 -i \"") + kUrl +
                           "\" -ac 1  -ar 16000  -sample_fmt s16  -f null \"capture.wav\" ");
  // The list starts with the program name. The rest is the string above split on blanks, with the
  // quotes around the address and the output name removed.
  EXPECT_EQ(r.Args(), (std::vector<std::string>{"Dezurido.exe", "-t", "9223372036854", "-i", kUrl, "-ac", "1", "-ar",
                                                "16000", "-sample_fmt", "s16", "-f", "null", "capture.wav"}));
}

TEST(CommandLine, BuilderPieces) {
  struct Case {
    const char* what;
    // Changes a fresh Conversion before Build. A case that changes nothing checks the defaults.
    std::function<void(Conversion&)> set;
    // Compared exactly, blanks included, so the order of the pieces and their spacing are part of
    // what is tested.
    std::string expected;
  };
  // The quoted input with its -i, and the quoted output with its trailing blank. Input pieces such
  // as -ss, -t and -r go before `in`, and output pieces go between the two.
  const std::string in = " -i \"in.wav\"", out = " \"out.wav\" ";
  // Times are in microseconds. StartTime 90000000 is 90 s, written -ss 00:01:30. 1999500 is 1.9995
  // s, which rounds to 2.000 s and prints as 00:00:02. A negative time keeps its sign, and hours
  // may exceed 24. RecordingTime is whole seconds truncated toward zero: 1999999 gives 1 and
  // -2500000 gives -2. ThreadCount 0 is still written.
  const std::vector<Case> cases = {
      {"defaults without a length", [](Conversion&) {}, in + out},
      {"start time", [](Conversion& r) { r.options.StartTime = 90000000; }, " -ss 00:01:30" + in + out},
      {"start time rounds to the millisecond", [](Conversion& r) { r.options.StartTime = 1999500; }, " -ss 00:00:02" + in + out},
      {"negative start time", [](Conversion& r) { r.options.StartTime = -90000000; }, " -ss -00:01:30" + in + out},
      {"start time past a day", [](Conversion& r) { r.options.StartTime = 25LL * 3600 * 1000000; }, " -ss 25:00:00" + in + out},
      {"recording time truncated", [](Conversion& r) { r.options.RecordingTime = 1999999; }, " -t 1" + in + out},
      {"negative recording time", [](Conversion& r) { r.options.RecordingTime = -2500000; }, " -t -2" + in + out},
      {"zero threads", [](Conversion& r) { r.options.ThreadCount = 0; }, " -threads 0" + in + out},
      {"input frame rate", [](Conversion& r) { r.options.VideoOptions.InputFrameRate.num = 30000, r.options.VideoOptions.InputFrameRate.den = 1001; },
       " -r 29.97 " + in + out},
      {"negative input frame rate", [](Conversion& r) { r.options.VideoOptions.InputFrameRate.num = -25, r.options.VideoOptions.InputFrameRate.den = 1; },
       " -r -25.00 " + in + out},
      {"wrapped rate product is unset", [](Conversion& r) { r.options.VideoOptions.InputFrameRate.num = 65536, r.options.VideoOptions.InputFrameRate.den = 65536; },
       in + out},
      {"input options before every input",
       [](Conversion& r) { r.inputs = Lines({"a", "b"}), r.options.InputOptions = Lines({"probesize=32"}); },
       " -probesize 32  -i \"a\" -probesize 32  -i \"b\"" + out},
      {"input formats", [](Conversion& r) { r.inputs = Lines({"a", "b"}), r.options.InputFormats = Lines({"wav", "mp3"}), r.options.InputOptions = Lines({"x=1"}); },
       " -f wav -x 1  -i \"a\" -f mp3 -x 1  -i \"b\"" + out},
      {"a line without '=' leaves a lone dash", [](Conversion& r) { r.options.InputOptions = Lines({"novalue"}); },
       " -  " + in + out},
      {"filters trimmed and quoted",
       [](Conversion& r) {
         // Blanks and line ends around each filter string are trimmed before it is quoted, so "
         // scale=320:240 " becomes "scale=320:240" and the "\r\n" after volume=0.5 is dropped.
         r.options.FilterOptions.VideoFilters = "  scale=320:240 ";
         r.options.FilterOptions.AudioFilters = "volume=0.5\r\n";
         r.options.FilterOptions.VideoBitstreamFilters = "h264_mp4toannexb";
         r.options.FilterOptions.AudioBitstreamFilters = " aac_adtstoasc";
       },
       in + " -vf \"scale=320:240\"  -af \"volume=0.5\"  -bsf:v \"h264_mp4toannexb\"  -bsf:a \"aac_adtstoasc\" " + out},
      {"complex filter keeps its line breaks",
       [](Conversion& r) { r.options.FilterOptions.ComplexFilters = Lines({"[0:a]asplit[a][b];", "[a]anull[out]"}); },
       in + " -filter_complex \"[0:a]asplit[a][b];\r\n[a]anull[out]\" " + out},
      {"maps", [](Conversion& r) { r.options.StreamMaps = Lines({"0:a", "[out]"}); }, in + " -map 0:a  -map [out] " + out},
      {"audio output pieces",
       [](Conversion& r) {
         // A channel count of -1 is still written as -ac -1. The pieces come out in a fixed order,
         // and -an, -acodec and -c:a copy all appear together even though they conflict.
         TAudioOptions& a = r.options.AudioOptions;
         a.AudioChannels = -1, a.AudioSampleRate = 8000, a.SetAudioSampleFmt(sfFLT), a.Bitrate = 64000;
         a.AudioDisable = true, a.AudioCodecName = "pcm_s16le", a.AudioStreamCopy = true;
       },
       in + " -ac -1  -ar 8000  -sample_fmt flt  -b:a 64000  -an  -acodec pcm_s16le -c:a copy " + out},
      {"video output pieces",
       [](Conversion& r) {
         // The aspect ratio 16/9 is written with two decimals as 1.78, and FrameRate 25/1 as
         // 25.00. -s is written only when width times height is above zero: -2 by -2 (product 4)
         // is written, while -2 by 2 and 65536 by 65536 (whose 32-bit product wraps to 0) are left
         // out.
         TVideoOptions& v = r.options.VideoOptions;
         v.Bitrate = 500000, v.VideoDisable = true, v.VideoCodecName = "mpeg4", v.PixFormat = "yuv420p";
         v.VideoStreamCopy = true, v.FrameWidth = 320, v.FrameHeight = 240, v.FrameAspectRatio = 16.0f / 9;
         v.FrameRate.num = 25, v.FrameRate.den = 1;
       },
       in + " -b:v 500000  -vn  -vcodec mpeg4 -pix_fmt yuv420p -c:v copy  -s 320x240  -aspect 1.78  -r 25.00 " + out},
      {"negative frame size with a positive product", [](Conversion& r) { r.options.VideoOptions.FrameWidth = -2, r.options.VideoOptions.FrameHeight = -2; },
       in + " -s -2x-2 " + out},
      {"frame size needs a positive product", [](Conversion& r) { r.options.VideoOptions.FrameWidth = -2, r.options.VideoOptions.FrameHeight = 2; },
       in + out},
      {"wrapped frame size product", [](Conversion& r) { r.options.VideoOptions.FrameWidth = 65536, r.options.VideoOptions.FrameHeight = 65536; },
       in + out},
      {"NaN aspect ratio", [](Conversion& r) { r.options.VideoOptions.FrameAspectRatio = std::nanf(""); }, in + " -aspect nan " + out},
      {"subtitles, metadata, output options and format",
       [](Conversion& r) {
         // All metadata lines go into one quoted argument, each line ending in "\r\n", with a
         // quote inside doubled: title=A "B" becomes "title=A ""B""\r\n". The -f piece has no
         // trailing blank before the output.
         r.options.SubtitleOptions.SubtitleDisable = true, r.options.SubtitleOptions.SubtitleCodecName = "srt";
         r.options.MetaData = Lines({"title=A \"B\"", "artist=C"});
         r.options.OutputOptions = Lines({"movflags=faststart"});
         r.options.OutputFormat = "mp4";
       },
       in + " -sn  -scodec srt -metadata \"title=A \"\"B\"\"\r\nartist=C\r\n\" -movflags faststart  -f mp4" + out},
      {"blank codec name still gives its piece", [](Conversion& r) { r.options.AudioOptions.AudioCodecName = " "; },
       in + " -acodec  " + out},
      {"output pieces repeat for every output",
       [](Conversion& r) { r.outputs = Lines({"x.wav", "y.wav"}), r.options.AudioOptions.AudioChannels = 2; },
       in + " -ac 2  \"x.wav\"  -ac 2  \"y.wav\" "},
  };
  // Each case builds from a new Conversion, so no setting carries over from an earlier case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conversion r;
    c.set(r);
    EXPECT_EQ(r.Build(), c.expected);
  }
}

TEST(CommandLine, Failures) {
  Conversion r;
  // Two inputs with one format: the counts must match, so Build throws before producing any
  // string.
  r.inputs = Lines({"a", "b"});
  r.options.InputFormats = Lines({"wav"});
  try {
    r.Build();
    FAIL();
  } catch (const platform::Exception& e) {
    EXPECT_STREQ(e.what(), "Input Formats count not equal to input files count");
  }
  // Both lists are emptied, so the format count matches and the empty input list is the only
  // failing condition left for Args.
  r.inputs.Clear();
  r.options.InputFormats.Clear();
  try {
    r.Args();
    FAIL();
  } catch (const platform::Exception& e) {
    EXPECT_STREQ(e.what(), "At least one input file must be specified");
  }
  // A given command line is used as it is, input files or not.
  EXPECT_EQ(CommandLineToArgs("  -i x.wav -f null -  \r\n", r.inputs, r.outputs, r.options),
            (std::vector<std::string>{"Dezurido.exe", "-i", "x.wav", "-f", "null", "-"}));
}

TEST(CommandLine, Splitter) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  // These cases fix the splitter's rules. Blanks, tabs and control characters separate pieces, and
  // runs of them count as one. A quote opens a quoted piece only at the start of a piece; in the
  // middle of a word it is kept as a character. Inside quotes, a doubled quote gives one quote and
  // "\r\n" is kept. A closing quote ends the piece even when letters follow. An unclosed quote
  // runs to the end of the text. A quoted piece that is empty or only blanks gives nothing.
  const std::vector<Case> cases = {
      {"a \"b c\" d", {"a", "b c", "d"}},
      {"\"quoted at start\" x", {"quoted at start", "x"}},
      {"mid\"dle x", {"mid\"dle", "x"}},
      {"a \"unclosed text", {"a", "unclosed text"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"\"ab\"cd ef", {"ab", "cd", "ef"}},
      {"\"ab\"\"", {"ab\""}},
      {"a    b ", {"a", "b"}},
      {"a \t\x01 b", {"a", "b"}},
      {"\"x\r\n\"", {"x\r\n"}},
      {"\"\" \"  \" z", {"z"}},
      {"", {}},
  };
  // The message prints the text, because a failing case is otherwise hard to tell from the others.
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.text), c.pieces) << "text: " << c.text;
}

TEST(CommandLine, HostileNamesStayOneArgumentEach) {
  // Names with quotes, blanks and tabs, including ones that look like extra options or another
  // input. Each must come back as exactly one argument, since the builder doubles the quotes and
  // the splitter undoes that.
  const std::vector<std::string> names = {
      "plain.wav", "with blanks.wav", "quote\"inside.wav", "\"", "\"\"", "a\" -f null -y \"b.wav",
      "x.wav\" -i \"http://elsewhere/", " leading and trailing ", "tab\there"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Conversion r;
    r.inputs = Lines({name});
    r.outputs = Lines({name + ".out"});
    r.options.FilterOptions.AudioFilters = "volume=1";
    // The metadata line keeps the name inside it, and the "\r\n" added after each metadata line is
    // expected at the end of that argument.
    r.options.MetaData = Lines({"title=" + name});
    EXPECT_EQ(r.Args(), (std::vector<std::string>{"Dezurido.exe", "-i", name, "-af", "volume=1", "-metadata",
                                                  "title=" + name + "\r\n", name + ".out"}));
  }
}

TEST(CommandLine, ArgumentVectorOwnsZeroTerminatedCopies) {
  // The third string holds non-ASCII bytes, which must be copied unchanged.
  ArgumentVector args({"Dezurido.exe", "-i", "gr\xc3\xbc\xc3\x9f.wav"});
  ASSERT_EQ(args.Count(), 3);
  EXPECT_STREQ(args.Data()[2], "gr\xc3\xbc\xc3\x9f.wav");
  // The array ends with a null pointer after the Count() strings, as a C argv must.
  EXPECT_EQ(args.Data()[3], nullptr);
}

// The arguments, without the program name, run the ffmpeg program to success.
TEST(CommandLine, FfmpegAcceptsTheArguments) {
  const std::string dir = TempDir();
  QDir().mkpath(QString::fromStdString(dir));
  // Runs the ffmpeg program found on the path, waiting at most 60000 ms. It returns the exit code,
  // or -1 when the process did not exit normally, along with the last 400 characters of standard
  // error to show with a failure.
  auto ffmpeg = [](const std::vector<std::string>& args) {
    QStringList list;
    for (const std::string& a : args) list << QString::fromStdString(a);
    QProcess p;
    p.start("ffmpeg", list);
    // Closing standard input leaves the process nothing to wait for there.
    p.closeWriteChannel();
    p.waitForFinished(60000);
    return std::make_pair(p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                          p.readAllStandardError().right(400).toStdString());
  };
  // The blanks and quotes in this name test the quoting on a real run.
  const std::string audio = dir + "/tone \"quoted\" name.wav";
  const std::string video = dir + "/clip.mp4";
  // Makes a 2 s stereo tone with the lavfi sine source to use as the audio input.
  ASSERT_EQ(ffmpeg({"-hide_banner", "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-ac", "2", audio}).first, 0);
  // Makes a 1 s clip: a small test picture encoded with mpeg4, plus a tone, cut to the shorter of
  // the two streams.
  ASSERT_EQ(ffmpeg({"-hide_banner", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-f", "lavfi", "-i",
                    "sine=duration=1", "-c:v", "mpeg4", "-shortest", video})
                .first,
            0);

  struct Case {
    const char* what;
    std::string input;
    std::function<void(TAVConvertOptions&)> set;
    std::string output;
  };
  // Numbers the outputs, so each case writes its own file even when the output names repeat.
  int n = 0;
  const std::vector<Case> cases = {
      {"the main window's settings", audio,
       [](TAVConvertOptions& o) {
         o.AudioOptions.AudioChannels = 1, o.AudioOptions.AudioSampleRate = 16000;
         o.AudioOptions.SetAudioSampleFmt(sfS16), o.OutputFormat = "null";
       },
       "capture.wav"},
      {"seek, length, threads, filters, metadata", audio,
       [](TAVConvertOptions& o) {
         // Starts 0.5 s in and converts 1 s of the 2 s tone.
         o.StartTime = 500000, o.RecordingTime = 1000000, o.ThreadCount = 2;
         o.FilterOptions.AudioFilters = "volume=0.5";
         o.MetaData = Lines({"title=A \"quoted\" title"});
         o.AudioOptions.SetAudioSampleFmt(sfS32), o.AudioOptions.AudioCodecName = "pcm_s32le";
         o.StreamMaps = Lines({"0:a"});
       },
       "out \"x\".wav"},
      {"input format and options", audio,
       [](TAVConvertOptions& o) {
         o.InputFormats = Lines({"wav"}), o.InputOptions = Lines({"probesize=32768"});
         o.AudioOptions.Bitrate = 64000, o.AudioOptions.AudioCodecName = "mp2", o.OutputFormat = "mp2";
       },
       "out.mp2"},
      {"video settings", video,
       [](TAVConvertOptions& o) {
         TVideoOptions& v = o.VideoOptions;
         v.VideoCodecName = "mpeg4", v.PixFormat = "yuv420p", v.FrameWidth = 32, v.FrameHeight = 24;
         v.FrameAspectRatio = 4.0f / 3, v.FrameRate.num = 5, v.FrameRate.den = 1, v.Bitrate = 100000;
         o.FilterOptions.VideoFilters = "hflip";
         o.AudioOptions.AudioDisable = true, o.SubtitleOptions.SubtitleDisable = true;
       },
       "small.mp4"},
      {"complex filter and copy", video,
       [](TAVConvertOptions& o) {
         // The filter's [out] label is mapped together with the clip's video stream, which is
         // copied rather than encoded.
         o.FilterOptions.ComplexFilters = Lines({"[0:a]volume=2[out]"});
         o.StreamMaps = Lines({"[out]", "0:v"});
         o.VideoOptions.VideoStreamCopy = true;
       },
       "copy.mkv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TAVConvertOptions options;
    c.set(options);
    // The empty command line makes the arguments come from the input, the numbered output in `dir`
    // and the options.
    std::vector<std::string> args = CommandLineToArgs(
        "", Lines({c.input}), Lines({dir + "/" + std::to_string(n++) + "-" + c.output}), options);
    // Drops the program name, because QProcess takes the program separately from its arguments.
    args.erase(args.begin());
    const auto [code, log] = ffmpeg(args);
    EXPECT_EQ(code, 0) << log;
  }
}
