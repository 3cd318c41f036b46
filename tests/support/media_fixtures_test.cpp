// Each fixture is what it claims: its streams as ffprobe sees them, and the
// tones of the streams that carry one.
#include "support/media_fixtures.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <functional>
#include <sstream>

#include "support/disk_audio.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;

// Runs ffprobe and parses its JSON. A failing ffprobe makes the call throw std::runtime_error, as
// NotMediaOpensAsNothing relies on.
QJsonObject Probe(const std::string& path) {
  const std::string json = CommandOutput(std::string(FFPROBE_PROGRAM) +
                                         " -v error -show_format -show_streams -show_programs -of json " + ShellQuote(path));
  return QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
}

// A stream in one line: kind, codec, then rate and channels or picture size,
// then a language other than "und".
std::string Describe(const QJsonObject& stream) {
  // ffprobe gives sample_rate as a string and channels as a number, hence toString and toInt. For
  // example, a stream can read "audio aac 48000Hz 2ch".
  const QString type = stream["codec_type"].toString();
  QString line = type;
  if (type == "audio")
    line += QString(" %1 %2Hz %3ch")
                .arg(stream["codec_name"].toString(), stream["sample_rate"].toString())
                .arg(stream["channels"].toInt());
  if (type == "video")
    line += QString(" %1 %2x%3").arg(stream["codec_name"].toString()).arg(stream["width"].toInt()).arg(stream["height"].toInt());
  const QString language = stream["tags"].toObject()["language"].toString();
  // Data streams never show a language.
  if (type != "data" && !language.isEmpty() && language != "und") line += " " + language;
  return line.toStdString();
}

TEST(MediaFixturesTest, StreamsAreWhatEachFixtureClaims) {
  struct Case {
    const char* what;
    std::function<std::string()> make;
    std::vector<std::string> streams;
    double minSeconds, maxSeconds;
  };
  const Case cases[] = {
      {"speech WAV", fixtures::SpeechWav, {"audio pcm_s16le 22050Hz 1ch"}, 4, 7},
      {"stereo AAC", fixtures::StereoAac, {"audio aac 48000Hz 2ch"}, 5.9, 6.1},
      {"speech MP3", fixtures::SpeechMp3, {"audio mp3 44100Hz 2ch"}, 4, 7},
      {"bare MP3 frames", fixtures::SpeechMp3Frames, {"audio mp3 44100Hz 2ch"}, 4, 7},
      {"two languages",
       fixtures::TwoLanguagesMkv,
       {"video mpeg4 160x120", "audio aac 44100Hz 1ch eng", "audio aac 44100Hz 1ch deu"},
       2.9,
       3.1},
      {"two programs", fixtures::TwoProgramsTs, {"audio mp2 44100Hz 1ch", "audio mp2 44100Hz 1ch"}, 2.9, 3.1},
      {"data only", fixtures::DataOnlyMov, {"data"}, 0, 1.1},
      {"video only", fixtures::VideoOnlyMp4, {"video mpeg4 160x120"}, 1.9, 2.1},
      {"rate change", fixtures::RateChangeTs, {"audio mp2 48000Hz 2ch"}, 3.9, 4.2},
      {"colour segments", fixtures::ColourSegmentsMp4, {"video h264 320x240", "audio aac 48000Hz 1ch"}, 7.9, 8.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.make();
    // A second call gives the same path, from Made's cache.
    EXPECT_EQ(c.make(), path);  // made once
    const QJsonObject probe = Probe(path);
    std::vector<std::string> streams;
    for (const QJsonValue stream : probe["streams"].toArray()) streams.push_back(Describe(stream.toObject()));
    EXPECT_EQ(streams, c.streams);
    // Only cases whose upper bound is above 1.1 s check the duration, which leaves out the
    // data-only file.
    if (c.maxSeconds > 1.1) {
      const double seconds = probe["format"].toObject()["duration"].toString().toDouble();
      EXPECT_GE(seconds, c.minSeconds);
      EXPECT_LE(seconds, c.maxSeconds);
    }
  }
}

TEST(MediaFixturesTest, ContainerTitleAndProgramsAreTagged) {
  EXPECT_EQ(Probe(fixtures::TwoLanguagesMkv())["format"].toObject()["tags"].toObject()["title"].toString(), "A");
  const QJsonArray programs = Probe(fixtures::TwoProgramsTs())["programs"].toArray();
  ASSERT_EQ(programs.size(), 2);
  const char* names[] = {"One", "Two"};
  for (int i = 0; i < 2; ++i) {
    const QJsonObject program = programs[i].toObject();
    EXPECT_EQ(program["program_num"].toInt(), i + 1);
    EXPECT_EQ(program["tags"].toObject()["service_name"].toString(), names[i]);
    ASSERT_EQ(program["streams"].toArray().size(), 1);
    // Program 1 holds stream 0 and program 2 holds stream 1, as the -program options set them.
    EXPECT_EQ(program["streams"].toArray()[0].toObject()["index"].toInt(), i);
  }
}

TEST(MediaFixturesTest, EachStreamCarriesItsOwnTone) {
  struct Case {
    std::function<std::string()> make;
    const char* selection;
    double tone;
  };
  const Case cases[] = {
      {fixtures::TwoLanguagesMkv, "-map 0:a:0", fixtures::kEnglishTone},
      {fixtures::TwoLanguagesMkv, "-map 0:a:1", fixtures::kGermanTone},
      {fixtures::TwoProgramsTs, "-map 0:p:1", fixtures::kFirstProgramTone},
      {fixtures::TwoProgramsTs, "-map 0:p:2", fixtures::kSecondProgramTone},
      {fixtures::RateChangeTs, "-t 1.5", fixtures::kRateChangeTone},
      {fixtures::RateChangeTs, "-ss 2.5", fixtures::kRateChangeTone},
  };
  // "-t 1.5" decodes only the 44100 Hz part of RateChangeTs, and "-ss 2.5" only the 48000 Hz part.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selection);
    const Pcm pcm = DecodeReference(c.make(), 48000, 1, c.selection);
    // At least 1 s is needed so the window from 0.25 s to 1 s lies inside the decoded audio.
    ASSERT_GT(pcm.Seconds(), 1.0);
    EXPECT_NEAR(DominantFrequency(pcm, 0, pcm.FrameAt(0.25), pcm.FrameAt(1)), c.tone, 2);
  }
}

TEST(MediaFixturesTest, RateChangesMidStream) {
  // The rate of every decoded frame, in order, as the ashowinfo filter logs it.
  std::istringstream log(CommandOutput(std::string(FFMPEG_PROGRAM) + " -nostdin -i " +
                                       ShellQuote(fixtures::RateChangeTs()) + " -af ashowinfo -f null - 2>&1"));
  std::vector<std::pair<std::string, int>> runs;  // rate, frames in a row
  for (std::string line; std::getline(log, line);) {
    const size_t at = line.find(" rate:");
    if (line.find("Parsed_ashowinfo") == std::string::npos || at == std::string::npos) continue;
    // at + 6 skips " rate:", and the search for the next space starts at at + 1, past the leading
    // one. "... rate:44100 ..." gives "44100".
    const std::string rate = line.substr(at + 6, line.find(' ', at + 1) - at - 6);
    if (runs.empty() || runs.back().first != rate) runs.emplace_back(rate, 0);
    ++runs.back().second;
  }
  // The ffmpeg program labels the very first frame with the stream's rate
  // (the later one, see the header); the rest change once.
  if (!runs.empty() && runs.front().second == 1) runs.erase(runs.begin());
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].first, "44100");
  EXPECT_EQ(runs[1].first, "48000");
  // An MP2 frame holds 1152 samples. Each part lasts about 2 s, so each run may be up to two
  // frames short: 2 * 44100 - 2 * 1152 = 85896 samples, which is at least 75 frames.
  EXPECT_GE(runs[0].second * 1152, 2 * 44100 - 2 * 1152);
  EXPECT_GE(runs[1].second * 1152, 2 * 48000 - 2 * 1152);
}

TEST(MediaFixturesTest, NotMediaOpensAsNothing) {
  // ffprobe fails on these bytes, so Probe throws, while the file itself is still 4096 bytes.
  EXPECT_THROW(Probe(fixtures::NotMedia()), std::runtime_error);
  EXPECT_EQ(ReadFile(fixtures::NotMedia()).size(), 4096u);
}

}  // namespace
