// The tool library against the ffmpeg program: the live-transcription vector,
// file conversions compared with ffmpeg's own output, stop and pause, errors,
// and two runs at once. All media is generated with ffmpeg in a temp dir.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "avlib/tool_interface.h"
#include "support/http_server.h"
#include "support/test_support.h"
#include "tool_harness.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/samplefmt.h>
}

namespace {

using namespace tool_harness;
using Clock = std::chrono::steady_clock;

// Decoded samples of a file (first audio stream) as doubles, via ffmpeg.
std::vector<double> DecodedSamples(const std::string& path) {
  const std::string raw = Capture(std::string(FFMPEG_PROGRAM) + " -nostdin -v error -i '" + path +
                                  "' -map 0:a:0 -c:a pcm_f64le -f f64le -");
  std::vector<double> samples(raw.size() / sizeof(double));
  std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(double));
  return samples;
}

std::map<std::string, std::string> ProbeAudio(const std::string& path) {
  std::map<std::string, std::string> fields;
  std::istringstream text(Capture(std::string(FFPROBE_PROGRAM) + " -v error -select_streams a:0 -show_streams -of "
                                  "default=nw=1 '" + path + "'"));
  for (std::string line; std::getline(text, line);)
    if (const size_t eq = line.find('='); eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  // Matroska gives no stream duration: take the file's.
  if (!fields.empty() && fields["duration"] == "N/A")
    fields["duration"] = Capture(std::string(FFPROBE_PROGRAM) + " -v error -show_entries format=duration -of csv=p=0 '" +
                                 path + "'");
  return fields;
}

// Size and checksum of every packet of the first audio stream, one per line.
std::string PacketHashes(const std::string& path) {
  return Capture(std::string(FFPROBE_PROGRAM) + " -v error -select_streams a:0 -show_data_hash md5 "
                 "-show_entries packet=size,data_hash -of csv=p=0 '" + path + "'");
}

// What one run reported through its callbacks.
struct Recorder {
  std::function<int32_t(int calls)> answer;  // queryState's action for the nth call
  std::atomic<int> queries{0}, completes{0}, errors{0};
  int frames = 0, badFrames = 0;
  std::vector<int16_t> samples;  // interleaved s16 as received
  std::vector<Clock::time_point> frameTimes;
  double lastTotal = -1;

  static int32_t Query(void* c, int32_t* action) {
    auto* r = static_cast<Recorder*>(c);
    const int n = r->queries++;
    *action = r->answer ? r->answer(n) : 0;
    return 0;
  }
  static void Progress(void* c, double, double total) { static_cast<Recorder*>(c)->lastTotal = total; }
  static void Audio(void* c, AVFrame* f) {
    auto* r = static_cast<Recorder*>(c);
    ++r->frames;
    r->frameTimes.push_back(Clock::now());
    if (f->ch_layout.nb_channels != 1 || f->sample_rate != 16000 || f->format != AV_SAMPLE_FMT_S16) {
      ++r->badFrames;
      return;
    }
    const auto* data = reinterpret_cast<const int16_t*>(f->data[0]);
    r->samples.insert(r->samples.end(), data, data + f->nb_samples);
  }
  static void Complete(void* c) { ++static_cast<Recorder*>(c)->completes; }
  static void Error(void* c) { ++static_cast<Recorder*>(c)->errors; }

  int Run(const std::string& args) {
    TConvertCallbacks cb{this, 0, 1, Query, Progress, nullptr, Audio, Complete, Error};
    return RunTool(args, &cb);
  }
};

const char* kLiveArgs = "-t 9223372036854 -i {in} -ac 1 -ar 16000 -sample_fmt s16 -f null capture.wav";

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::TempDir();
    std::filesystem::create_directories(dir_);
    StartLogCapture();
  }
  void TearDown() override {
    StopLogCapture();
    std::filesystem::remove_all(dir_);
  }
  // A tone with the given ffmpeg output options, e.g. "-ar 44100 -ac 2".
  std::string Tone(const std::string& name, int frequency, int seconds, const std::string& options) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(Ffmpeg("-f lavfi -i sine=frequency=" + std::to_string(frequency) + ":duration=" +
                       std::to_string(seconds) + " " + options + " '" + path + "'"));
    return path;
  }
  std::vector<int16_t> ReferenceLive(const std::string& in) {
    const std::string raw = Capture(std::string(FFMPEG_PROGRAM) + " -nostdin -v error -i '" + in +
                                    "' -ac 1 -ar 16000 -sample_fmt s16 -f s16le -");
    std::vector<int16_t> samples(raw.size() / 2);
    std::memcpy(samples.data(), raw.data(), samples.size() * 2);
    return samples;
  }
  static void ExpectSame(const std::vector<int16_t>& got, const std::vector<int16_t>& want) {
    ASSERT_EQ(got.size(), want.size());
    int worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
    EXPECT_LE(worst, 1);
  }
  std::string dir_;
};

// The live-transcription vector on a plain file and on an HLS playlist (AAC
// segments), each compared with what ffmpeg decodes from the same input.
TEST_F(ToolTest, LiveVectorDeliversMono16kS16LikeFfmpeg) {
  const std::string wav = Tone("in.wav", 300, 3, "-ar 44100 -ac 2");
  const std::string hls = Tone("live.m3u8", 500, 3, "-ar 48000 -ac 2 -c:a aac -f hls -hls_time 1 -hls_list_size 0");
  for (const std::string& in : {wav, hls}) {
    SCOPED_TRACE(in);
    Recorder r;
    EXPECT_EQ(r.Run(Replace(kLiveArgs, "{in}", in)), 0);
    EXPECT_EQ(r.completes, 1);
    EXPECT_EQ(r.errors, 0);
    EXPECT_GT(r.frames, 0);
    EXPECT_EQ(r.badFrames, 0);
    EXPECT_NEAR(static_cast<double>(r.samples.size()), 48000.0, 1024.0);
    EXPECT_NEAR(r.lastTotal, 3.0, 0.05);
    ExpectSame(r.samples, ReferenceLive(in));
  }
}

// The main window's worked example on a live stream: speech cut into 1 s AAC
// segments whose playlist grows by one a second over HTTP on 127.0.0.1. The
// whole stream, read as it grows, gives what ffmpeg decodes from the same
// segments; a stop in the middle of the live wait ends the run at once.
TEST_F(ToolTest, LiveVectorOnAGrowingHlsPlaylistOverHttp) {
  const std::string speech = testing_support::MakeSpeechWav(dir_ + "/speech.wav");
  {
    // Three segments at first: the live start (three from the end) is the first.
    testing_support::GrowingHls live(speech, dir_, 1, 3);
    Recorder r;
    EXPECT_EQ(r.Run(Replace(kLiveArgs, "{in}", live.Url())), 0);
    EXPECT_EQ(r.completes, 1);
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(r.badFrames, 0);
    ExpectSame(r.samples, ReferenceLive(dir_ + "/all.m3u8"));
  }
  testing_support::GrowingHls live(testing_support::MakeSpeechWav(dir_ + "/long.wav", 12), dir_, 1, 3);
  Recorder r;
  Clock::time_point stopAt{};
  r.answer = [&](int) {
    if (r.frames < 20) return 0;
    if (stopAt == Clock::time_point{}) stopAt = Clock::now();
    return 1;
  };
  EXPECT_EQ(r.Run(Replace(kLiveArgs, "{in}", live.Url())), 0);
  ASSERT_NE(stopAt, Clock::time_point{});
  EXPECT_LT(Clock::now() - stopAt, std::chrono::seconds(1));
  EXPECT_EQ(r.completes, 1);
  EXPECT_EQ(r.errors, 0);
}

// Conversions to files, each run by ffmpeg and by the library, then compared;
// stream copies also packet by packet (and they never reach the audio callback).
TEST_F(ToolTest, FileConversionsMatchFfmpeg) {
  struct Case {
    const char* name;
    const char* args;  // {in}, {in2}, {aac}, {out} are replaced
    const char* out;
    bool copy = false;
  };
  const Case cases[] = {
      {"mono 8 kHz", "-i {in} -ac 1 -ar 8000 {out}", "o.wav"},
      {"seek and duration", "-ss 1 -t 1 -i {in} {out}", "o.wav"},
      {"output duration", "-i {in} -t 1.5 {out}", "o.wav"},
      {"volume filter", "-i {in} -af volume=0.5 {out}", "o.wav"},
      {"32-bit samples", "-i {in} -sample_fmt s32 -acodec pcm_s32le {out}", "o.wav"},
      {"forced formats", "-f wav -threads 2 -i {in} -f wav {out}", "noextension"},
      {"second input mapped", "-i {in} -i {in2} -map 1:a -metadata title=Tone {out}", "o.wav"},
      {"mp2 with bit rate", "-i {in} -ar 48000 -b:a 128k {out}", "o.mp2"},
      {"default picks the most channels", "-i {in2} -i {in} {out}", "o.wav"},
      {"copy wav", "-i {in} -c:a copy {out}", "o.mkv", true},
      {"copy wav, seek and durations", "-ss 1 -t 1.5 -i {in} -acodec copy -t 1 {out}", "o.mkv", true},
      {"copy aac to mkv", "-i {aac} -c:a copy {out}", "o.mkv", true},
      {"copy aac to m4a", "-i {aac} -c:a copy {out}", "o.m4a", true},
      {"copy aac, seek and duration", "-ss 1 -i {aac} -c:a copy -t 1 {out}", "o.m4a", true},
  };
  const std::string in = Tone("in.wav", 300, 3, "-ar 44100 -ac 2");
  const std::string in2 = Tone("in2.wav", 1000, 2, "-ar 22050 -ac 1");
  const std::string aac = Tone("in.m4a", 500, 3, "-ar 48000 -ac 2 -c:a aac");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string args = Replace(Replace(Replace(c.args, "{in2}", in2), "{in}", in), "{aac}", aac);
    const std::string mine = dir_ + "/lib-" + c.out, theirs = dir_ + "/ref-" + c.out;
    Recorder r;
    EXPECT_EQ(r.Run(Replace(args, "{out}", mine)), 0);
    EXPECT_EQ(r.completes, 1);
    EXPECT_EQ(r.errors, 0);
    ASSERT_TRUE(Ffmpeg(Replace(args, "{out}", "'" + theirs + "'")));
    auto a = ProbeAudio(mine), b = ProbeAudio(theirs);
    ASSERT_FALSE(a.empty());
    for (const char* key : {"codec_name", "sample_rate", "channels", "sample_fmt"}) EXPECT_EQ(a[key], b[key]) << key;
    EXPECT_NEAR(std::stod(a["duration"]), std::stod(b["duration"]), 1152.0 / std::stod(b["sample_rate"]));
    const std::vector<double> x = DecodedSamples(mine), y = DecodedSamples(theirs);
    ASSERT_EQ(x.size(), y.size());
    double worst = 0;
    for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(x[i] - y[i]));
    EXPECT_LE(worst, 1.0 / 32768);
    if (c.copy) {
      EXPECT_EQ(r.frames, 0);
      const std::string hashes = PacketHashes(mine);
      EXPECT_NE(hashes.find("MD5:"), std::string::npos);
      EXPECT_EQ(hashes, PacketHashes(theirs));
    }
  }
}

TEST_F(ToolTest, StopEndsPromptlyWithAFinishedFile) {
  const std::string in = Tone("long.wav", 440, 120, "-ar 48000 -ac 2");
  const std::string out = dir_ + "/stopped.wav";
  Recorder r;
  Clock::time_point stopAt{};
  r.answer = [&](int n) {
    if (n < 20) return 0;
    if (stopAt == Clock::time_point{}) stopAt = Clock::now();
    return 1;
  };
  EXPECT_EQ(r.Run("-i " + in + " " + out), 0);
  // Well within a second, with room for a loaded machine running sanitizer builds.
  const auto lag = Clock::now() - stopAt;
  EXPECT_LT(lag, std::chrono::seconds(1));
  EXPECT_EQ(r.completes, 1);
  EXPECT_EQ(r.errors, 0);
  auto probe = ProbeAudio(out);
  ASSERT_FALSE(probe.empty());
  const double seconds = std::stod(probe["duration"]);
  EXPECT_GT(seconds, 0.0);
  EXPECT_LT(seconds, 10.0);
  // The trailer was written: the header's length matches what is there.
  EXPECT_EQ(DecodedSamples(out).size(), static_cast<size_t>(std::llround(seconds * 48000)) * 2);
}

// A stopped video transcode still finishes its file: it reads back whole,
// shorter than the input.
TEST_F(ToolTest, AStoppedVideoRunLeavesAFinishedFile) {
  const std::string in = dir_ + "/long.mkv", out = dir_ + "/stopped.mkv";
  ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25:duration=60 -c:v ffv1 '" + in + "'"));
  Recorder r;
  r.answer = [](int n) { return n < 100 ? 0 : 1; };
  EXPECT_EQ(r.Run("-i " + in + " -c:v mpeg4 " + out), 0);
  EXPECT_EQ(r.completes, 1);
  EXPECT_EQ(r.errors, 0);
  const std::string frames = Capture(std::string(FFPROBE_PROGRAM) + " -v error -count_frames -select_streams v:0 "
                                     "-show_entries stream=nb_read_frames -of csv=p=0 '" + out + "'");
  ASSERT_FALSE(frames.empty());
  EXPECT_GT(std::stoi(frames), 0);
  EXPECT_LT(std::stoi(frames), 25 * 60);
  EXPECT_EQ(Capture(std::string(FFMPEG_PROGRAM) + " -nostdin -v error -i '" + out + "' -f null - 2>&1"), "");
}

// A server that takes the request and never answers: the run blocks in its
// HTTP read until the stop interrupts it.
TEST_F(ToolTest, StopInterruptsAStalledHttpRead) {
  testing_support::HttpServer server(testing_support::HttpServer::Files(dir_));
  server.SetStall(true);
  const std::string url = server.Url("/live.wav");

  Recorder r;
  Clock::time_point first{};
  r.answer = [&](int) {
    if (first == Clock::time_point{}) first = Clock::now();
    return Clock::now() - first > std::chrono::milliseconds(300) ? 1 : 0;
  };
  const auto start = Clock::now();
  EXPECT_EQ(r.Run("-i " + url + " -ac 1 -ar 16000 -f null capture.wav"), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(r.completes, 1);
  EXPECT_EQ(r.errors, 0);
}

TEST_F(ToolTest, PauseHoldsWithoutSpinningThenContinues) {
  const std::string in = Tone("in.wav", 300, 3, "-ar 44100 -ac 2");
  Recorder r;
  Clock::time_point pauseStart{}, pauseEnd{};
  std::atomic<int> pausedQueries{0};
  r.answer = [&](int n) {
    if (n < 5) return 0;
    const auto now = Clock::now();
    if (pauseStart == Clock::time_point{}) pauseStart = now;
    if (now - pauseStart < std::chrono::milliseconds(300)) {
      ++pausedQueries;
      return 2;
    }
    if (pauseEnd == Clock::time_point{}) pauseEnd = now;
    return 0;
  };
  EXPECT_EQ(r.Run(Replace(kLiveArgs, "{in}", in)), 0);
  EXPECT_EQ(r.completes, 1);
  ASSERT_NE(pauseEnd, Clock::time_point{});
  int during = 0;
  for (const auto& t : r.frameTimes) during += t > pauseStart && t < pauseEnd;
  EXPECT_EQ(during, 0);
  // Sleeping 10-20 ms between questions: at most about 30 of them in 300 ms.
  EXPECT_LE(pausedQueries, 40);
  EXPECT_GE(pausedQueries, 3);
  ExpectSame(r.samples, ReferenceLive(in));
}

TEST_F(ToolTest, FailuresReportErrorWithALogLine) {
  struct Case {
    const char* args;
    const char* logged;
  };
  const Case cases[] = {
      {"-i {dir}/missing.wav {out}", "missing.wav"},
      {"-i {in} -nosuchoption 1 {out}", "nosuchoption"},
      {"-i {in} -acodec nosuchcodec {out}", "nosuchcodec"},
      {"-i {in} -map 5:a {out}", "5:a"},
      {"-i {in} -c:a copy -af volume=0.5 {out}", "codec copy"},
      {"-i {video} -vcodec nosuchvideocodec {out}", "nosuchvideocodec"},
      {"-i {video} -vf nosuchfilter=1 {out}", "nosuchfilter"},
      {"-i {video} -bsf:v nosuchbsf {out}", "nosuchbsf"},
      {"-i {video} -filter_complex [0:v]hflip[x] {out}", "output 'x'"},
      {"-i {video} -s 0x-5 {out}", "0x-5"},
      {"-i {video} -pix_fmt nosuchformat {out}", "nosuchformat"},
      {"-vn -i {video} -map 0:v {out}", "disabled"},
  };
  const std::string in = Tone("in.wav", 300, 1, "-ar 44100 -ac 2");
  const std::string video = dir_ + "/video.mkv";
  ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -c:v ffv1 '" + video + "'"));
  const std::string out = dir_ + "/failed.mkv";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    StartLogCapture();
    Recorder r;
    const std::string args = Replace(Replace(Replace(c.args, "{dir}", dir_), "{in}", in), "{video}", video);
    EXPECT_NE(r.Run(Replace(args, "{out}", out)), 0);
    EXPECT_EQ(r.errors, 1);
    EXPECT_EQ(r.completes, 0);
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_TRUE(Logged(c.logged));
  }
}

TEST_F(ToolTest, TwoRunsAtOnceStayApart) {
  const std::string a = Tone("a.wav", 300, 3, "-ar 44100 -ac 2");
  const std::string b = Tone("b.wav", 1000, 2, "-ar 22050 -ac 1");
  Recorder ra, rb;
  std::thread ta([&] { ra.Run(Replace(kLiveArgs, "{in}", a)); });
  std::thread tb([&] { rb.Run(Replace(kLiveArgs, "{in}", b)); });
  ta.join();
  tb.join();
  EXPECT_EQ(ra.completes, 1);
  EXPECT_EQ(rb.completes, 1);
  ExpectSame(ra.samples, ReferenceLive(a));
  ExpectSame(rb.samples, ReferenceLive(b));
}

}  // namespace
