// The option tree: initial values, copying with Assign and editing the
// name=value option lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "convert/convert.h"

using namespace convert;

namespace {

// Turns a StringList into a vector of its lines, so EXPECT_EQ can compare two lists and print them
// on failure.
std::vector<std::string> Lines(const platform::StringList& list) { return list.Lines(); }

// Builds a StringList from a vector of strings, in order.
platform::StringList ListOf(const std::vector<std::string>& lines) {
  platform::StringList list;
  for (const auto& line : lines) list.Add(line);
  return list;
}

// Sets every property to a non-default value that depends on `seed`.
void Fill(TAVConvertOptions& o, int seed) {
  // Each string setting ends in the seed, so seed 1 and seed 2 differ in every string as well as
  // in every number.
  const std::string s = std::to_string(seed);
  auto& a = o.AudioOptions;
  a.AudioChannels = seed + 1;
  a.AudioSampleRate = 8000 * seed;
  a.AudioDisable = true;
  a.AudioStreamCopy = true;
  a.AudioCodecName = "aac" + s;
  a.Bitrate = 1000 * seed;
  // Neither value is sfAuto, because setting sfAuto leaves the earlier format in place and so
  // could not be seen as a change.
  a.SetAudioSampleFmt(seed == 1 ? sfS32 : sfDBL);
  auto& v = o.VideoOptions;
  v.FrameWidth = 640 + seed;
  v.FrameHeight = 480 + seed;
  v.VideoCodecName = "h264_" + s;
  v.VideoDisable = true;
  v.VideoStreamCopy = true;
  v.FrameRate.num = 30 * seed;
  // The denominators are 1 + seed and 2 + seed, so they are never 0 for the seeds used here.
  v.FrameRate.den = 1 + seed;
  v.InputFrameRate.num = 25 * seed;
  v.InputFrameRate.den = 2 + seed;
  v.FrameAspectRatio = 1.5f * seed;
  v.Bitrate = 2000 * seed;
  v.PixFormat = "yuv420p_" + s;
  o.SubtitleOptions.SubtitleCodecName = "srt" + s;
  o.SubtitleOptions.SubtitleDisable = true;
  auto& f = o.FilterOptions;
  f.VideoFilters = "scale=" + s;
  f.AudioFilters = "volume=" + s;
  f.ComplexFilters = ListOf({"[0:v]split" + s, "[1:a]amix"});
  f.AudioBitstreamFilters = "aac_adtstoasc" + s;
  f.VideoBitstreamFilters = "h264_mp4toannexb" + s;
  o.MetaData = ListOf({"title=T" + s, "artist=A"});
  o.OutputOptions = ListOf({"preset=fast" + s});
  o.InputOptions = ListOf({"probesize=" + s});
  o.OutputFormat = "mp4" + s;
  o.InputFormats = ListOf({"wav" + s, "mp3"});
  o.StartTime = 100 * seed;
  o.RecordingTime = 200 * seed;
  o.ThreadCount = 4 + seed;
  o.StreamMaps = ListOf({"0:a", "1:v" + s});
}

// Compares every setting that Fill sets, reading the sample format through AudioSampleFmt() and
// comparing lists by their lines.
void ExpectSame(const TAVConvertOptions& x, const TAVConvertOptions& y) {
  const auto &xa = x.AudioOptions, &ya = y.AudioOptions;
  EXPECT_EQ(xa.AudioChannels, ya.AudioChannels);
  EXPECT_EQ(xa.AudioSampleRate, ya.AudioSampleRate);
  EXPECT_EQ(xa.AudioDisable, ya.AudioDisable);
  EXPECT_EQ(xa.AudioStreamCopy, ya.AudioStreamCopy);
  EXPECT_EQ(xa.AudioCodecName, ya.AudioCodecName);
  EXPECT_EQ(xa.Bitrate, ya.Bitrate);
  EXPECT_EQ(xa.AudioSampleFmt(), ya.AudioSampleFmt());
  const auto &xv = x.VideoOptions, &yv = y.VideoOptions;
  EXPECT_EQ(xv.FrameWidth, yv.FrameWidth);
  EXPECT_EQ(xv.FrameHeight, yv.FrameHeight);
  EXPECT_EQ(xv.VideoCodecName, yv.VideoCodecName);
  EXPECT_EQ(xv.VideoDisable, yv.VideoDisable);
  EXPECT_EQ(xv.VideoStreamCopy, yv.VideoStreamCopy);
  EXPECT_EQ(xv.FrameRate.num, yv.FrameRate.num);
  EXPECT_EQ(xv.FrameRate.den, yv.FrameRate.den);
  EXPECT_EQ(xv.InputFrameRate.num, yv.InputFrameRate.num);
  EXPECT_EQ(xv.InputFrameRate.den, yv.InputFrameRate.den);
  // Exact float equality is used, since a copy must keep the value unchanged.
  EXPECT_EQ(xv.FrameAspectRatio, yv.FrameAspectRatio);
  EXPECT_EQ(xv.Bitrate, yv.Bitrate);
  EXPECT_EQ(xv.PixFormat, yv.PixFormat);
  EXPECT_EQ(x.SubtitleOptions.SubtitleCodecName, y.SubtitleOptions.SubtitleCodecName);
  EXPECT_EQ(x.SubtitleOptions.SubtitleDisable, y.SubtitleOptions.SubtitleDisable);
  const auto &xf = x.FilterOptions, &yf = y.FilterOptions;
  EXPECT_EQ(xf.VideoFilters, yf.VideoFilters);
  EXPECT_EQ(xf.AudioFilters, yf.AudioFilters);
  EXPECT_EQ(Lines(xf.ComplexFilters), Lines(yf.ComplexFilters));
  EXPECT_EQ(xf.AudioBitstreamFilters, yf.AudioBitstreamFilters);
  EXPECT_EQ(xf.VideoBitstreamFilters, yf.VideoBitstreamFilters);
  EXPECT_EQ(Lines(x.MetaData), Lines(y.MetaData));
  EXPECT_EQ(Lines(x.OutputOptions), Lines(y.OutputOptions));
  EXPECT_EQ(Lines(x.InputOptions), Lines(y.InputOptions));
  EXPECT_EQ(x.OutputFormat, y.OutputFormat);
  EXPECT_EQ(Lines(x.InputFormats), Lines(y.InputFormats));
  EXPECT_EQ(x.StartTime, y.StartTime);
  EXPECT_EQ(x.RecordingTime, y.RecordingTime);
  EXPECT_EQ(x.ThreadCount, y.ThreadCount);
  EXPECT_EQ(Lines(x.StreamMaps), Lines(y.StreamMaps));
}

}  // namespace

// Everything starts at zero, empty or false, with two exceptions: RecordingTime is the largest
// int64_t, which the command line builder writes as -t 9223372036854, and ThreadCount is 1.
TEST(ConvertOptions, InitialValues) {
  const TAVConvertOptions o;
  const auto& a = o.AudioOptions;
  EXPECT_EQ(a.AudioChannels, 0);
  EXPECT_EQ(a.AudioSampleRate, 0);
  EXPECT_FALSE(a.AudioDisable);
  EXPECT_FALSE(a.AudioStreamCopy);
  EXPECT_EQ(a.AudioCodecName, "");
  EXPECT_EQ(a.Bitrate, 0);
  EXPECT_EQ(a.AudioSampleFmt(), sfAuto);
  const auto& v = o.VideoOptions;
  EXPECT_EQ(v.FrameWidth, 0);
  EXPECT_EQ(v.FrameHeight, 0);
  EXPECT_EQ(v.VideoCodecName, "");
  EXPECT_FALSE(v.VideoDisable);
  EXPECT_FALSE(v.VideoStreamCopy);
  for (const TRational* r : {&v.FrameRate, &v.InputFrameRate}) {
    EXPECT_EQ(r->num, 0);
    EXPECT_EQ(r->den, 0);
  }
  EXPECT_EQ(v.FrameAspectRatio, 0.0f);
  EXPECT_EQ(v.Bitrate, 0);
  EXPECT_EQ(v.PixFormat, "");
  EXPECT_EQ(o.SubtitleOptions.SubtitleCodecName, "");
  EXPECT_FALSE(o.SubtitleOptions.SubtitleDisable);
  const auto& f = o.FilterOptions;
  for (const std::string* s : {&f.VideoFilters, &f.AudioFilters, &f.AudioBitstreamFilters, &f.VideoBitstreamFilters})
    EXPECT_EQ(*s, "");
  EXPECT_EQ(o.OutputFormat, "");
  for (const platform::StringList* l :
       {&f.ComplexFilters, &o.MetaData, &o.OutputOptions, &o.InputOptions, &o.InputFormats, &o.StreamMaps})
    EXPECT_EQ(l->Count(), 0);
  EXPECT_EQ(o.StartTime, 0);
  EXPECT_EQ(o.RecordingTime, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(o.ThreadCount, 1);
}

// sfAuto has the empty name. Each other format has the short name the command line uses after
// -sample_fmt.
TEST(ConvertOptions, SampleFormatOnceSetStaysSet) {
  const std::vector<std::pair<TAVAudioSampleFormat, std::string>> names = {
      {sfAuto, ""}, {sfU8, "u8"}, {sfS16, "s16"}, {sfS32, "s32"}, {sfFLT, "flt"}, {sfDBL, "dbl"}};
  for (const auto& [format, name] : names) EXPECT_EQ(SampleFormatName(format), name);

  TAudioOptions target;
  target.SetAudioSampleFmt(sfS16);
  // sfAuto does not clear a format that was set before: the setter leaves sfS16 in place.
  target.SetAudioSampleFmt(sfAuto);
  EXPECT_EQ(target.AudioSampleFmt(), sfS16);

  TAudioOptions source;  // sfAuto
  source.AudioChannels = 2;
  // Assign copies the channel count, but a source whose format is sfAuto leaves the target's sfS16
  // in place.
  target.Assign(source);
  EXPECT_EQ(target.AudioChannels, 2);
  EXPECT_EQ(target.AudioSampleFmt(), sfS16) << "a source without a format keeps the target's";
}

TEST(ConvertOptions, AssignCopiesEverySettingIndependently) {
  TAVConvertOptions source, copy, expected;
  Fill(source, 1);
  // `expected` is filled separately, so after `source` changes it still holds the seed-1 values to
  // compare against.
  Fill(expected, 1);
  copy.Assign(source);
  ExpectSame(copy, expected);

  // The copy keeps its seed-1 values, which shows that Assign made its own copies of the lists and
  // strings.
  Fill(source, 2);  // every value differs from seed 1
  ExpectSame(copy, expected);
}

TEST(ConvertOptions, AssignFromForeignClassRaises) {
  TAudioOptions audio;
  TVideoOptions video;
  TAVConvertOptions options;
  TRational rational;
  struct Case {
    // Assign is called through the base class, so the type check happens at run time.
    platform::TPersistent& target;
    const platform::TPersistent& source;
    const char* message;
  };
  const Case cases[] = {
      {audio, video, "Cannot assign a TVideoOptions to a TAudioOptions"},
      {options, rational, "Cannot assign a TRational to a TAVConvertOptions"},
  };
  for (const auto& c : cases) {
    try {
      // Assign from a different class throws EAssignError. The message names the source class
      // first and the target class second.
      c.target.Assign(c.source);
      ADD_FAILURE() << "no error for: " << c.message;
    } catch (const platform::EAssignError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ConvertOptions, SetOptionEditsNameValueLines) {
  const std::vector<std::string> start = {"a=1", "Preset=slow", "b=2"};
  struct Case {
    const char* key;
    const char* value;
    std::vector<std::string> expected;
  };
  // The cases check the rules of SetOption. An existing line is replaced in place, using the key
  // as given in the call. An empty value removes the key's line, or appends "key=" when the key is
  // absent. A new key with a value is appended at the end.
  const Case cases[] = {
      {"preset", "fast", {"a=1", "preset=fast", "b=2"}},     // names compare without case
      {"PRESET", "", {"a=1", "b=2"}},                        // empty value deletes the line
      {"crf", "", {"a=1", "Preset=slow", "b=2", "crf="}},    // ... and adds "key=" when absent
      {"crf", "23", {"a=1", "Preset=slow", "b=2", "crf=23"}},
  };
  for (const auto& c : cases) {
    platform::StringList options = ListOf(start);
    // SetOption is static and edits the list it is given. Each case starts again from `start`.
    TAVConvertOptions::SetOption(c.key, c.value, options);
    EXPECT_EQ(Lines(options), c.expected) << c.key << "=" << c.value;
  }

  TAVConvertOptions o;
  // SetInputOption edits InputOptions and SetAdvancedOption edits OutputOptions, each with the
  // same name=value rules.
  o.SetInputOption("probesize", "32");
  o.SetAdvancedOption("preset", "fast");
  EXPECT_EQ(Lines(o.InputOptions), std::vector<std::string>{"probesize=32"});
  EXPECT_EQ(Lines(o.OutputOptions), std::vector<std::string>{"preset=fast"});
}
