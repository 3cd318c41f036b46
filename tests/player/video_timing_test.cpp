// When pictures reach the views: on time by the master clock, late ones
// dropped only with FrameDrop, none of the old position after a seek, and in
// step with the sound that goes to the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "player/mixer.h"
#include "player/player.h"
#include "player/test_view.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using player::TAVPlayer;
using video_testing::Picture;
using video_testing::TestView;

namespace {

double Median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

class VideoTimingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Make(const std::string& name, const std::string& arguments) {
    const std::string path = dir_ + "/" + name;
    fixtures::Ffmpeg(arguments + " " + ShellQuote(path));
    return path;
  }
  // `seconds` of 320x240 pictures at `fps` (lossless), with a tone when `sound`.
  std::string Clip(int fps, double seconds, bool sound, const std::string& size = "320x240") {
    const std::string name = platform::Format("clip-%d-%g-%d-%s.mkv", fps, seconds, sound, size.c_str());
    return Make(name, platform::Format("-f lavfi -i testsrc2=size=%s:rate=%d:duration=%g ", size.c_str(), fps,
                                       seconds) +
                          (sound ? platform::Format("-f lavfi -i sine=frequency=500:duration=%g -c:a pcm_s16le ",
                                                    seconds)
                                 : std::string()) +
                          "-c:v ffv1 -pix_fmt yuv420p");
  }

  std::string dir_;
};

}  // namespace

TEST_F(VideoTimingTest, PicturesAreShownWhenTheMasterClockReachesThem) {
  for (const int fps : {25, 30}) {
    for (const bool sound : {true, false}) {
      SCOPED_TRACE(platform::Format("%d fps, %s", fps, sound ? "audio master" : "external clock"));
      const std::string path = Clip(fps, 4, sound);
      TAVPlayer p;
      TestView view(&p, false);
      bool finished = false;
      p.OnPlaybackFinished = [&](TAVPlayer*) { finished = true; };
      p.RegisterView(&view);
      p.OpenMovie(path, false, true);
      ASSERT_TRUE(PumpUntil([&] { return finished; }, 15s));
      p.CloseMovie();
      p.UnRegisterView(&view);

      const double frame = 1.0 / fps;
      std::vector<double> errors;
      double latest = -1;
      for (const Picture& picture : view.pictures) {
        if (picture.pts < 0.5) continue;  // the clocks settle
        const double error = picture.position - picture.pts;  // positive: late
        errors.push_back(std::fabs(error));
        latest = std::max(latest, error);
      }
      ASSERT_GT(errors.size(), static_cast<size_t>(3 * fps));
      const double median = Median(errors);
      printf("%d fps %s: %zu pictures, median error %.1f ms, latest %.1f ms\n", fps, sound ? "A/V" : "video",
             view.pictures.size(), median * 1000, latest * 1000);
      EXPECT_LE(median, 0.010);
      EXPECT_LE(latest, frame);
      EXPECT_GE(view.pictures.size(), static_cast<size_t>(4 * fps - 2));  // nothing dropped on an idle machine
    }
  }
}

TEST_F(VideoTimingTest, LatePicturesAreDroppedOnlyWithFrameDrop) {
  // nlmeans takes about 100 ms a picture here: decoding cannot keep up with 25 fps.
  const std::string path = Clip(25, 2, true);
  for (const bool drop : {true, false}) {
    SCOPED_TRACE(drop ? "FrameDrop" : "no FrameDrop");
    TAVPlayer p;
    p.SetFrameDrop(drop);
    p.SetVideoFilters("nlmeans");
    TestView view(&p, false);
    p.RegisterView(&view);
    p.OpenMovie(path, false, true);
    PumpUntil([&] { return view.pictures.size() >= 50; }, drop ? 5s : 20s);
    p.CloseMovie();
    p.UnRegisterView(&view);
    std::vector<double> pts;
    for (const Picture& picture : view.pictures) pts.push_back(picture.pts);
    EXPECT_TRUE(std::is_sorted(pts.begin(), pts.end()));
    EXPECT_EQ(std::adjacent_find(pts.begin(), pts.end()), pts.end());  // each picture once
    printf("%s: %zu of 50 pictures shown\n", drop ? "FrameDrop" : "no FrameDrop", view.pictures.size());
    if (drop) {
      EXPECT_LT(view.pictures.size(), 40u);
      EXPECT_GT(view.pictures.size(), 3u);
      // What is shown keeps up with the sound instead of falling further behind.
      for (const Picture& picture : view.pictures)
        if (picture.pts > 0.5 && picture.pts < 1.9) {
          EXPECT_LT(picture.position - picture.pts, 0.4) << picture.pts;
        }
    } else {
      EXPECT_EQ(view.pictures.size(), 50u);
    }
  }
}

TEST_F(VideoTimingTest, AfterASeekNoPictureOfTheOldPositionIsShown) {
  const std::string path = Clip(25, 6, true);
  TAVPlayer p;
  TestView view(&p, false);
  p.RegisterView(&view);
  p.OpenMovie(path, false, true);
  ASSERT_TRUE(PumpUntil([&] { return view.pictures.size() >= 25; }, 5s));
  const size_t before = view.pictures.size();
  const int64_t seekedAt = avlib::avutil.av_gettime_relative();
  p.SetPosition(4.0);
  ASSERT_TRUE(PumpUntil([&] { return !view.pictures.empty() && view.pictures.back().pts >= 4.5; }, 5s));
  p.CloseMovie();
  p.UnRegisterView(&view);

  size_t firstNew = 0;
  int oldAfterCall = 0;
  for (size_t i = before; i < view.pictures.size(); ++i) {
    const Picture& picture = view.pictures[i];
    // The seek lands on a key point at or before 4 s; the old position is about 1 s.
    if (picture.pts >= 3.5) {
      if (!firstNew) firstNew = i;
    } else {
      ++oldAfterCall;
      EXPECT_EQ(firstNew, 0u) << "a picture of " << picture.pts << " s after the new position's pictures";
    }
  }
  ASSERT_NE(firstNew, 0u);
  EXPECT_LE(oldAfterCall, 1);  // at most one already on its way to the views
  EXPECT_NEAR(view.pictures[firstNew].pts, 3.9, 0.11);
  EXPECT_LT(view.pictures[firstNew].shownAt - seekedAt, 500000);
  // From there on, on time again.
  for (size_t i = firstNew + 5; i < view.pictures.size(); ++i)
    EXPECT_NEAR(view.pictures[i].position, view.pictures[i].pts, 0.04) << view.pictures[i].pts;
}

// A white flash and a beep at the start of every second: the flash reaches the
// view within one picture's duration of the moment the beep is heard, as the
// audio clock reckons it (the time the mixer took the samples plus the device
// buffer ahead of them).
TEST_F(VideoTimingTest, TheFlashIsShownWhenTheBeepIsHeard) {
  const std::string path = Make(
      "flash.mkv",
      "-f lavfi -i \"color=c=black:size=320x240:rate=25:duration=5,"
      "drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='lt(mod(t,1),0.04)'\" "
      "-f lavfi -i \"aevalsrc='if(lt(mod(t,1),0.1),0.5*sin(2*PI*1000*t),0)':s=44100:d=5\" "
      "-c:v ffv1 -pix_fmt yuv420p -c:a pcm_s16le");
  TAVPlayer p;
  TestView view(&p, false);

  // The mixer's thread: every piece of sound handed over, when, and where each
  // beep starts. The mixer asks for one device pass in pieces that come within
  // microseconds of each other; the audio clock reckons that the end of a pass
  // is heard two hardware buffers after it was asked for.
  struct Piece {
    int64_t callbackTime;
    int64_t bytes;
    int64_t onset;  // byte of the piece where a beep starts, or -1
  };
  std::mutex lock;
  std::vector<Piece> pieces;
  int64_t quietFrames = 1 << 30;
  p.OnAudioBuffer = [&](TAVPlayer* sender, void* buffer, int size) {
    std::lock_guard<std::mutex> guard(lock);
    Piece piece{sender->AudioCallbackTime(), size, -1};
    const auto* samples = static_cast<const int16_t*>(buffer);
    for (int i = 0; i + 1 < size / 2; i += 2) {
      const bool loud = std::abs(samples[i]) > 2000 || std::abs(samples[i + 1]) > 2000;
      if (loud && quietFrames > 44100 / 2 && piece.onset < 0) piece.onset = i * 2;
      quietFrames = loud ? 0 : quietFrames + 1;
    }
    pieces.push_back(piece);
  };
  // The UI thread: when each flash arrives.
  std::vector<int64_t> flashes;
  bool dark = true;
  view.onShow = [&](AVFrame* frame) {
    double sum = 0;
    for (int y = 0; y < frame->height; y += 8)
      for (int x = 0; x < frame->width; x += 8) sum += frame->data[0][y * frame->linesize[0] + x * 4 + 1];
    const bool bright = sum / ((frame->height / 8) * (frame->width / 8)) > 128;
    if (bright && dark) flashes.push_back(avlib::avutil.av_gettime_relative());
    dark = !bright;
  };
  bool finished = false;
  p.OnPlaybackFinished = [&](TAVPlayer*) { finished = true; };
  p.RegisterView(&view);
  p.OpenMovie(path, false, true);
  const int rate = player::MixerChannel::DeviceRate();
  ASSERT_TRUE(PumpUntil([&] { return finished; }, 15s));
  p.CloseMovie();
  p.UnRegisterView(&view);

  // The device buffer the audio clock accounts for: two hardware buffers of
  // the first power of two at or above 46 ms of frames, less the pass itself.
  int samples = 1;
  while (samples < 46 * (rate / 1000)) samples <<= 1;
  const int64_t hardwareBytes = 4 * samples;
  const double bytesPerSecond = 4.0 * rate;
  std::vector<int64_t> beeps;
  for (size_t first = 0; first < pieces.size();) {
    size_t end = first + 1;  // the pieces of one pass
    while (end < pieces.size() && pieces[end].callbackTime - pieces[end - 1].callbackTime < 2000) ++end;
    int64_t passBytes = 0;
    for (size_t i = first; i < end; ++i) passBytes += pieces[i].bytes;
    int64_t before = 0;
    for (size_t i = first; i < end; before += pieces[i].bytes, ++i)
      if (pieces[i].onset >= 0)
        beeps.push_back(pieces[end - 1].callbackTime +
                        static_cast<int64_t>((2 * hardwareBytes - passBytes + before + pieces[i].onset) /
                                             bytesPerSecond * 1e6));
    first = end;
  }

  // The flash of second 0 may come before the sound starts; seconds 1 to 4 are compared.
  ASSERT_GE(flashes.size(), 4u);
  ASSERT_GE(beeps.size(), 4u);
  const std::vector<int64_t> lastFlashes(flashes.end() - 4, flashes.end());
  const std::vector<int64_t> lastBeeps(beeps.end() - 4, beeps.end());
  for (int k = 0; k < 4; ++k) {
    const double offset = (lastFlashes[k] - lastBeeps[k]) / 1000.0;
    printf("second %d: the flash comes %.1f ms after the beep\n", k + 1, offset);
    EXPECT_LE(std::fabs(offset), 40.0);
  }
}
