// A stop ends a run within a second wherever the run is: while the input is
// read and while filters that go on producing after their input ended (apad,
// tpad) are drained, in a simple chain or a -filter_complex graph, and while
// repeated pictures fill a gap in the time stamps. Nothing reaches the audio
// or video callback after the stop, and the output is finished at the point
// reached: ffprobe reads it and its length is what the callbacks received.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "stop_recorder.h"
#include "tool_harness.h"

namespace {

using namespace tool_harness;
using namespace std::chrono_literals;

// Well within a second, with room for a loaded machine running sanitizer builds.
constexpr auto kStopBound = 1s;

double FileSeconds(const std::string& path) {
  const std::string text = Capture(std::string(FFPROBE_PROGRAM) +
                                   " -v error -show_entries format=duration -of csv=p=0 '" + path + "'");
  return text.empty() || text == "N/A\n" ? -1 : std::stod(text);
}

// The file decodes from start to end without an error.
bool DecodesCleanly(const std::string& path) {
  return Capture(std::string(FFMPEG_PROGRAM) + " -nostdin -v error -i '" + path + "' -f null - 2>&1").empty();
}

class StopTest : public DirTest {
 protected:
  void SetUp() override {
    DirTest::SetUp();
    wav_ = dir_ + "/tone.wav";
    clip_ = dir_ + "/clip.mkv";
    ASSERT_TRUE(Ffmpeg("-f lavfi -i sine=frequency=440:duration=2 -ar 48000 -ac 2 '" + wav_ + "'"));
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=640x360:rate=25:duration=2 -c:v ffv1 '" + clip_ + "'"));
  }
  std::string Args(const std::string& args, const std::string& out) const {
    return Replace(Replace(Replace(args, "{wav}", wav_), "{clip}", clip_), "{out}", out);
  }
  // The run ended well within the bound of the stop, as asked, with nothing
  // delivered after it and a finished output. The time it took is kept as a
  // property of the test (--gtest_output=xml shows it).
  static void ExpectStoppedAndFinished(const std::string& name, const StopRecorder& r, int ret,
                                       const std::string& out) {
    EXPECT_EQ(ret, 0);
    ASSERT_TRUE(r.Stopped());
    RecordProperty("stop ms, " + name, std::to_string(StopRecorder::Ms(r.StopLag())));
    EXPECT_LT(r.StopLag(), kStopBound)
        << "asked " << StopRecorder::Ms(r.stoppedAt - r.askedAt) << " ms before the library asked";
    EXPECT_EQ(r.framesAfterStop, 0);
    EXPECT_EQ(r.completes, 1);
    EXPECT_EQ(r.errors, 0);
    EXPECT_TRUE(DecodesCleanly(out));
  }

  std::string wav_, clip_;
};

// Each filter pads 600 s after a 2 s input. Stopped at the first frame, the
// input is still being read; stopped after 5 s, the padding is draining.
TEST_F(StopTest, AStopCutsTheDrainOfFiltersThatOutliveTheirInput) {
  struct Case {
    const char* name;
    const char* args;  // {wav}, {clip}, {out} are replaced
    const char* out;
    double stopAtMedia;  // media seconds the callbacks receive before the stop is asked
  };
  const Case cases[] = {
      {"apad, stopped while reading", "-i {wav} -af apad=pad_dur=600 {out}", "apad.m4a", 0},
      {"apad, stopped while draining", "-i {wav} -af apad=pad_dur=600 {out}", "apad.m4a", 5},
      {"apad in a graph, stopped while reading", "-i {wav} -filter_complex [0:a]apad=pad_dur=600[a] -map [a] {out}",
       "graph.m4a", 0},
      {"apad in a graph, stopped while draining", "-i {wav} -filter_complex [0:a]apad=pad_dur=600[a] -map [a] {out}",
       "graph.m4a", 5},
      {"tpad, stopped while reading", "-i {clip} -vf tpad=stop_duration=600 -c:v mpeg4 {out}", "tpad.mp4", 0},
      {"tpad, stopped while draining", "-i {clip} -vf tpad=stop_duration=600 -c:v mpeg4 {out}", "tpad.mp4", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_ + "/" + c.out;
    std::filesystem::remove(out);
    StopRecorder r;
    r.showPictures = true;
    const double stopAtMedia = c.stopAtMedia;
    r.stopWhen = [stopAtMedia](const StopRecorder& s) {
      return s.audioFrames + s.pictures > 0 && s.reachedSeconds >= stopAtMedia;
    };
    const int ret = r.Run(Args(c.args, out));
    ExpectStoppedAndFinished(c.name, r, ret, out);
    if (stopAtMedia == 0) {
      EXPECT_LT(r.reachedWhenAsked, 2.0) << "the stop came after the input was read";
    }
    // The output holds what the callbacks received, not the 600 s of padding.
    EXPECT_NEAR(FileSeconds(out), r.reachedSeconds, 0.5);
  }
}

// A constant-rate output fills a 600 s jump in the time stamps with repeats
// of the picture before it: a stop asked meanwhile ends the repeats.
TEST_F(StopTest, AStopCutsTheRepeatsThatFillATimestampGap) {
  const std::string out = dir_ + "/gap.mp4";
  StopRecorder r;
  r.showPictures = true;
  // The eleventh picture comes 600 s after the tenth.
  r.stopWhen = [](const StopRecorder& s) { return s.pictures > 10; };
  const int ret = r.Run(Args("-i {clip} -vf setpts=PTS+gte(N\\,10)*600/TB -r 25 -c:v mpeg4 {out}", out));
  ExpectStoppedAndFinished("repeats", r, ret, out);
  EXPECT_LT(FileSeconds(out), 600.0);
}

}  // namespace
