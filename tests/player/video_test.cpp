// The player's pictures: what test views receive equals what the ffmpeg
// program decodes from the same file, turned upright, bounded in size, with
// the cover image for movies without video; single steps; failures and churn.
#include <gtest/gtest.h>

#include <filesystem>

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

int VideoThreads() {
  return ThreadCount("plv-read") + ThreadCount("plv-audio-dec") + ThreadCount("plv-open") +
         ThreadCount("plv-video-dec") + ThreadCount("plv-refresh");
}

// Raw frames the ffmpeg program decodes from `source`, converted to `pixFmt`,
// each `frameBytes` long.
std::vector<std::vector<uint8_t>> ReferenceFrames(const std::string& source, const std::string& pixFmt,
                                                  size_t frameBytes, const std::string& filters = {}) {
  const std::string raw = CommandOutput(std::string(FFMPEG_PROGRAM) + " -nostdin -v error -i " + ShellQuote(source) +
                                        (filters.empty() ? "" : " -vf " + filters) +
                                        " -an -vsync passthrough -f rawvideo -pix_fmt " + pixFmt + " -");
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; at + frameBytes <= raw.size(); at += frameBytes)
    frames.emplace_back(raw.begin() + static_cast<ptrdiff_t>(at), raw.begin() + static_cast<ptrdiff_t>(at + frameBytes));
  return frames;
}

class VideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    EXPECT_TRUE(PumpUntil([] { return VideoThreads() == 0; }, 5s)) << "player threads left running";
    EXPECT_EQ(player::MixerChannel::OpenCount(), 0);
    std::filesystem::remove_all(dir_);
  }

  // A file made by the ffmpeg program from `arguments` (inputs and options).
  std::string Make(const std::string& name, const std::string& arguments) {
    const std::string path = dir_ + "/" + name;
    fixtures::Ffmpeg(arguments + " " + ShellQuote(path));
    return path;
  }

  // Plays `path` to its end (or `limit`) into `view`, every picture shown.
  void PlayToEnd(TAVPlayer& p, TestView& view, const std::string& path, std::chrono::milliseconds limit = 20s) {
    bool finished = false;
    p.OnPlaybackFinished = [&](TAVPlayer*) { finished = true; };
    p.RegisterView(&view);
    p.OpenMovie(path, false, true);
    EXPECT_TRUE(PumpUntil([&] { return finished; }, limit)) << path << " did not finish";
    PumpFor(100ms);
    p.CloseMovie();
    p.UnRegisterView(&view);
  }

  std::string dir_;
};

}  // namespace

TEST_F(VideoTest, PicturesEqualWhatFfmpegDecodes) {
  struct Case {
    std::string name, arguments;
  };
  const std::string src = "-f lavfi -i testsrc2=size=320x240:rate=25:duration=1.2 ";
  for (const Case& c : {Case{"ffv1.mkv", src + "-c:v ffv1 -pix_fmt yuv420p"},
                        Case{"ffv1-bgra.mkv", src + "-c:v ffv1 -pix_fmt bgra"},
                        Case{"raw.nut", src + "-c:v rawvideo -pix_fmt bgra"},
                        Case{"raw.avi", src + "-c:v rawvideo -pix_fmt yuv420p"},
                        Case{"png.mov", src + "-c:v png -pix_fmt rgb24"},
                        Case{"png.mkv", src + "-c:v png -pix_fmt rgb24"}}) {
    SCOPED_TRACE(c.name);
    const std::string path = Make(c.name, c.arguments);
    TAVPlayer p;
    p.SetFrameDrop(false);
    TestView view(&p);
    PlayToEnd(p, view, path);
    const auto reference = ReferenceFrames(path, "bgra", 320 * 240 * 4);
    ASSERT_EQ(reference.size(), 30u);
    ASSERT_EQ(view.pictures.size(), reference.size());
    EXPECT_EQ(view.contractBreaks, 0);
    ASSERT_FALSE(view.sizes.empty());
    EXPECT_EQ(view.sizes.back(), std::make_pair(0, 0));  // told at the close
    EXPECT_NE(std::find(view.sizes.begin(), view.sizes.end(), std::make_pair(320, 240)), view.sizes.end());
    EXPECT_GE(view.clears, 1);
    EXPECT_EQ(view.lastClear, player::kViewClearColor);
    for (size_t i = 0; i < reference.size(); ++i) {
      const Picture& picture = view.pictures[i];
      ASSERT_EQ(picture.width, 320);
      ASSERT_EQ(picture.height, 240);
      ASSERT_EQ(picture.format, AV_PIX_FMT_BGRA);
      EXPECT_NEAR(picture.pts, i * 0.04, 0.001);
      EXPECT_TRUE(picture.pixels == reference[i]) << "picture " << i << " differs";
    }
  }
}

TEST_F(VideoTest, YuvModeGivesThePlanesFfmpegDecodes) {
  const std::string path =
      Make("yuv.mkv", "-f lavfi -i testsrc2=size=320x240:rate=25:duration=1.2 -c:v ffv1 -pix_fmt yuv422p");
  TAVPlayer p;
  p.SetFrameDrop(false);
  p.SetRGBMode(false);
  TestView view(&p);
  PlayToEnd(p, view, path);
  const auto reference = ReferenceFrames(path, "yuv420p", 320 * 240 * 3 / 2);
  ASSERT_EQ(view.pictures.size(), reference.size());
  for (size_t i = 0; i < reference.size(); ++i) {
    ASSERT_EQ(view.pictures[i].format, AV_PIX_FMT_YUV420P);
    EXPECT_TRUE(view.pictures[i].pixels == reference[i]) << "picture " << i << " differs";
  }
}

TEST_F(VideoTest, AnOddWidthIsShownAtTheAlignedWidth) {
  const std::string path =
      Make("odd.mkv", "-f lavfi -i testsrc2=size=250x120:rate=25:duration=0.6 -c:v ffv1 -pix_fmt yuv420p");
  TAVPlayer p;
  p.SetFrameDrop(false);
  TestView view(&p);
  PlayToEnd(p, view, path);
  ASSERT_EQ(view.pictures.size(), 15u);
  EXPECT_EQ(view.contractBreaks, 0);
  EXPECT_NE(std::find(view.sizes.begin(), view.sizes.end(), std::make_pair(256, 120)), view.sizes.end());
  const auto reference = ReferenceFrames(path, "bgra", 256 * 120 * 4, "scale=256:120");
  ASSERT_EQ(reference.size(), 15u);
  for (size_t i = 0; i < reference.size(); ++i) {
    EXPECT_EQ(view.pictures[i].width, 256);
    EXPECT_EQ(view.pictures[i].height, 120);
    EXPECT_TRUE(view.pictures[i].pixels == reference[i]) << "picture " << i << " differs";
  }
}
