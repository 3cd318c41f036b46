// Subtitles of whole movies played by a player: text subtitles reach
// OnSubtitle at their times, bitmap subtitles are blended into the pictures
// the views get, switching streams while playing, and no subtitles without
// video. Views record what they are shown on the UI thread, which this test's
// thread serves while it waits.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "avlib/avlib.h"
#include "player/player.h"
#include "subtitle_media.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using player::TAVPlayer;

namespace {

// How far from a subtitle's times the master clock may be when it is first
// or last raised: a frame or two.
constexpr double kLate = 2.5 * subtitle_media::kFrameSeconds;
constexpr double kEarly = 0.05;

// Every OnSubtitle call, with the player's position when it came.
class SubtitleLog {
 public:
  struct Raise {
    double position;
    std::string text, ass;
    bool onUiThread;
  };

  void Attach(TAVPlayer& player) {
    player.OnSubtitle = [this](TAVPlayer* sender, const std::string& text, const std::string& ass) {
      const Raise raise{sender->Position(), text, ass, platform::IsUiThread()};
      std::lock_guard<std::mutex> guard(lock_);
      raises_.push_back(raise);
    };
  }
  std::vector<Raise> Taken() {
    std::lock_guard<std::mutex> guard(lock_);
    return raises_;
  }
  // The raises whose ASS line holds `words`.
  std::vector<Raise> Of(const std::string& words) {
    std::vector<Raise> found;
    for (const Raise& r : Taken())
      if (r.ass.find(words) != std::string::npos) found.push_back(r);
    return found;
  }

 private:
  std::mutex lock_;
  std::vector<Raise> raises_;
};

// A view that keeps a copy of every picture it is shown (the rows of its
// first plane, or of its three planes in YUV mode) and the player's position then.
class RecordingView : public player::IAVView {
 public:
  struct Picture {
    double position;
    int width, height;
    std::vector<std::vector<uint8_t>> planes;  // rows packed, no padding
  };

  explicit RecordingView(TAVPlayer& player) : player_(player) {}

  void ShowFrame(AVFrame* frame) override {
    Picture picture{player_.Position(), frame->width, frame->height, {}};
    const bool yuv = frame->format == AV_PIX_FMT_YUV420P;
    for (int plane = 0; plane < (yuv ? 3 : 1); ++plane) {
      const int rowBytes = yuv ? (plane ? (frame->width + 1) / 2 : frame->width) : frame->width * 4;
      const int rows = yuv && plane ? (frame->height + 1) / 2 : frame->height;
      std::vector<uint8_t> bytes;
      for (int y = 0; y < rows; ++y) {
        const uint8_t* row = frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane];
        bytes.insert(bytes.end(), row, row + rowBytes);
      }
      picture.planes.push_back(std::move(bytes));
    }
    pictures.push_back(std::move(picture));
  }
  void SetFrameSize(int32_t, int32_t) override {}
  void Clear(uint32_t) override {}

  std::vector<Picture> pictures;  // the UI thread's

 private:
  TAVPlayer& player_;
};

class SubtitleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    avlib::LoadAVLibraries();
    dir_ = TempDir();
    std::filesystem::create_directories(dir_);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  void TearDown() override {
    EXPECT_TRUE(PumpUntil([] { return ThreadCount("plv-sub-dec") == 0; }, 5s)) << "subtitle thread left running";
  }

  // Opens `movie` and serves the UI thread until the end of playback.
  static void PlayToTheEnd(TAVPlayer& player, const std::string& movie) {
    bool finished = false;
    player.OnPlaybackFinished = [&](TAVPlayer*) { finished = true; };
    player.OpenMovie(movie, false, true);
    ASSERT_TRUE(PumpUntil([&] { return finished; }, 20s));
    player.CloseMovie();
  }

  static std::string dir_;
};

std::string SubtitleTest::dir_;

}  // namespace

// Each cue is raised from its start time (on the master clock, within a frame
// or two) until its end, on the refresh thread, with its words in the ASS line.
TEST_F(SubtitleTest, TextSubtitlesAreRaisedFromTheirStartToTheirEnd) {
  const struct {
    std::string codec;
    std::vector<subtitle_media::Cue> cues;
  } kinds[] = {{"srt", subtitle_media::AlphaCues()}, {"ass", subtitle_media::BetaCues()}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.codec);
    const std::string movie = subtitle_media::TextSubtitleMkv(dir_, kind.codec);
    SubtitleLog log;
    TAVPlayer player;
    log.Attach(player);
    PlayToTheEnd(player, movie);
    size_t matched = 0;
    for (const subtitle_media::Cue& cue : kind.cues) {
      SCOPED_TRACE(cue.text);
      const std::vector<SubtitleLog::Raise> raises = log.Of(cue.text);
      matched += raises.size();
      ASSERT_FALSE(raises.empty());
      EXPECT_GE(raises.front().position, cue.start - kEarly);
      EXPECT_LE(raises.front().position, cue.start + kLate);
      EXPECT_LE(raises.back().position, cue.end + kLate);
      EXPECT_GT(raises.back().position, cue.end - kLate);  // raised on every display until it is over
      for (const SubtitleLog::Raise& raise : raises) EXPECT_FALSE(raise.onUiThread);
    }
    EXPECT_EQ(matched, log.Taken().size()) << "a raise with none of the cues' words";
  }
}

// The DVD subtitle's red and blue pixels replace the picture's inside its
// rectangle while it is due; every other pixel, and every picture outside its
// time, stays as the plain picture. In YUV mode the colours arrive converted.
TEST_F(SubtitleTest, BitmapSubtitlesAreBlendedIntoThePicturesWhileDue) {
  using namespace subtitle_media;
  const std::string movie = BitmapSubtitleMkv(dir_);
  for (const bool rgb : {true, false}) {
    SCOPED_TRACE(rgb ? "BGRA" : "YUV 4:2:0");
    TAVPlayer player;
    player.SetRGBMode(rgb);
    RecordingView view(player);
    player.RegisterView(&view);
    PlayToTheEnd(player, movie);
    player.UnRegisterView(&view);

    ASSERT_GT(view.pictures.size(), 50u);
    const RecordingView::Picture& plain = view.pictures.front();
    ASSERT_LT(plain.position, kBitmapStart - kLate);
    ASSERT_EQ(plain.width, kWidth);
    int withSubtitle = 0, without = 0;
    for (const RecordingView::Picture& picture : view.pictures) {
      SCOPED_TRACE(picture.position);
      ASSERT_EQ(picture.planes.size(), plain.planes.size());
      const bool due = picture.position > kBitmapStart + kLate && picture.position < kBitmapEnd - kLate;
      const bool over = picture.position < kBitmapStart - kEarly || picture.position > kBitmapEnd + kLate;
      if (over) {
        ++without;
        ASSERT_TRUE(picture.planes == plain.planes);
        continue;
      }
      if (!due) continue;
      ++withSubtitle;
      // Chroma blocks touching the rectangle change too; luma and BGRA are checked pixel by pixel.
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
          const int64_t colour = BitmapColourAt(x, y);
          const bool red = colour == 0xFF0000;
          if (rgb) {
            const uint8_t* got = &picture.planes[0][(y * kWidth + x) * 4];
            const uint8_t* was = &plain.planes[0][(y * kWidth + x) * 4];
            if (colour < 0) {
              ASSERT_TRUE(std::equal(got, got + 4, was)) << x << "," << y;
            } else {
              ASSERT_EQ(got[0], red ? 0 : 255) << x << "," << y;
              ASSERT_EQ(got[1], 0) << x << "," << y;
              ASSERT_EQ(got[2], red ? 255 : 0) << x << "," << y;
              ASSERT_EQ(got[3], was[3]) << x << "," << y;
            }
          } else {
            const int got = picture.planes[0][y * kWidth + x];
            if (colour < 0) ASSERT_EQ(got, plain.planes[0][y * kWidth + x]) << x << "," << y;
            else ASSERT_NEAR(got, red ? 81.5 : 41, 1.0) << x << "," << y;
          }
        }
    }
    EXPECT_GT(withSubtitle, 10);
    EXPECT_GT(without, 30);
  }
}

// After switching to the second stream while playing, its words arrive and
// the first stream's later cues never do; switching to no stream closes it.
TEST_F(SubtitleTest, SwitchingTheStreamWhilePlaying) {
  const std::string movie = subtitle_media::TwoSubtitleStreamsMkv(dir_);
  SubtitleLog log;
  TAVPlayer player;
  log.Attach(player);
  bool finished = false;
  player.OnPlaybackFinished = [&](TAVPlayer*) { finished = true; };
  player.OpenMovie(movie, false, true);
  ASSERT_EQ(player.SubtitleStreamCount(), 2);
  ASSERT_EQ(player.SubtitleStreamIndex(), 0);
  ASSERT_TRUE(PumpUntil([&] { return !log.Of("Alpha one").empty(); }, 10s));
  player.SetSubtitleStreamIndex(1);
  ASSERT_TRUE(PumpUntil([&] { return !log.Of("Beta two").empty(); }, 10s));
  EXPECT_EQ(player.SubtitleStreamIndex(), 1);
  EXPECT_EQ(ThreadCount("plv-sub-dec"), 1);
  player.SetSubtitleStreamIndex(-1);
  EXPECT_TRUE(PumpUntil([] { return ThreadCount("plv-sub-dec") == 0; }, 5s));
  ASSERT_TRUE(PumpUntil([&] { return finished; }, 20s));
  player.CloseMovie();
  EXPECT_TRUE(log.Of("Alpha two").empty());
  EXPECT_TRUE(log.Of("Alpha three").empty());
  EXPECT_TRUE(log.Of("Beta three").empty());
}

// Without a video stream (none in the movie, or DisableVideo) the subtitle
// streams are listed but never opened, not even when selected by hand.
TEST_F(SubtitleTest, NoSubtitlesWithoutVideo) {
  const struct {
    std::string name, movie;
    bool disableVideo;
  } cases[] = {{"no video stream", subtitle_media::AudioAndSubtitlesMkv(dir_), false},
               {"DisableVideo", subtitle_media::TextSubtitleMkv(dir_, "srt"), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubtitleLog log;
    TAVPlayer player;
    player.SetDisableVideo(c.disableVideo);
    log.Attach(player);
    player.OpenMovie(c.movie, false, true);
    EXPECT_EQ(player.SubtitleStreamCount(), 1);
    EXPECT_EQ(player.SubtitleStreamIndex(), -1);
    ASSERT_TRUE(PumpUntil([&] { return player.Position() > 1.0; }, 10s));
    EXPECT_EQ(ThreadCount("plv-sub-dec"), 0);
    player.SetSubtitleStreamIndex(0);
    ASSERT_TRUE(PumpUntil([&] { return player.Position() > 2.6; }, 10s));
    EXPECT_EQ(ThreadCount("plv-sub-dec"), 0);
    EXPECT_EQ(player.SubtitleStreamIndex(), -1);
    player.CloseMovie();
    EXPECT_TRUE(log.Taken().empty());
  }
}
