// The player's pictures: what test views receive equals what the ffmpeg
// program decodes from the same file, turned upright, bounded in size, with
// the cover image for movies without video; single steps; failures and churn.
#include <gtest/gtest.h>

#include <cmath>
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

// Adds up ThreadCount over the five plv- thread names; TearDown waits for this total to reach
// zero.
int VideoThreads() {
  return ThreadCount("plv-read") + ThreadCount("plv-audio-dec") + ThreadCount("plv-open") +
         ThreadCount("plv-video-dec") + ThreadCount("plv-refresh");
}

// Raw frames the ffmpeg program decodes from `source`, converted to `pixFmt`,
// each `frameBytes` long.
std::vector<std::vector<uint8_t>> ReferenceFrames(const std::string& source, const std::string& pixFmt,
                                                  size_t frameBytes, const std::string& filters = {}) {
  // -an drops the sound, and -vsync passthrough keeps every decoded frame without duplicating or
  // dropping any to reach a constant rate. -pix_fmt converts to the format the view records, and
  // the optional -vf applies the filters the player is expected to have applied.
  const std::string raw = CommandOutput(std::string(FFMPEG_PROGRAM) + " -nostdin -v error -i " + ShellQuote(source) +
                                        (filters.empty() ? "" : " -vf " + filters) +
                                        " -an -vsync passthrough -f rawvideo -pix_fmt " + pixFmt + " -");
  std::vector<std::vector<uint8_t>> frames;
  // A trailing remainder shorter than frameBytes is dropped, so a wrong frameBytes tends to show
  // up as a wrong frame count. For example 30 BGRA frames of 320x240 are 9,216,000 bytes, which
  // gives 30 pieces of 307,200.
  for (size_t at = 0; at + frameBytes <= raw.size(); at += frameBytes)
    frames.emplace_back(raw.begin() + static_cast<ptrdiff_t>(at), raw.begin() + static_cast<ptrdiff_t>(at + frameBytes));
  return frames;
}

// Fixture giving each test its own temp dir and checking, after each test, that the player left no
// threads running and no mixer channels open.
class VideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Threads end asynchronously after CloseMovie, so this pumps for up to 5 s rather than
    // checking once.
    EXPECT_TRUE(PumpUntil([] { return VideoThreads() == 0; }, 5s)) << "player threads left running";
    EXPECT_EQ(player::MixerChannel::OpenCount(), 0);
    std::filesystem::remove_all(dir_);
  }

  // A file made by the ffmpeg program from `arguments` (inputs and options).
  std::string Make(const std::string& name, const std::string& arguments) {
    const std::string path = dir_ + "/" + name;
    // The output path goes last because the ffmpeg program takes its output file after the
    // options.
    fixtures::Ffmpeg(arguments + " " + ShellQuote(path));
    return path;
  }

  // Plays `path` to its end (or `limit`) into `view`, every picture shown.
  void PlayToEnd(TAVPlayer& p, TestView& view, const std::string& path, std::chrono::milliseconds limit = 20s) {
    bool finished = false;
    p.OnPlaybackFinished = [&](TAVPlayer*) { finished = true; };
    // The view is registered before the open, so it hears the first size and gets the first
    // picture.
    p.RegisterView(&view);
    p.OpenMovie(path, false, true);
    EXPECT_TRUE(PumpUntil([&] { return finished; }, limit)) << path << " did not finish";
    // Lets calls already queued for the UI thread reach the view before the close.
    PumpFor(100ms);
    // The close comes before the unregister, so the view still hears the closing size; tests check
    // that sizes.back() is (0, 0).
    p.CloseMovie();
    p.UnRegisterView(&view);
  }

  std::string dir_;
};

}  // namespace

// 1.2 s at 25 fps is 30 pictures, with pts i x 0.04. Each container and codec pairing must deliver
// them in BGRA, byte for byte as the ffmpeg program decodes them.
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
    // With frame dropping off every picture reaches the view even on a slow machine, so pictures
    // can be compared with the reference by index.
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
      // Whole buffers are compared inside EXPECT_TRUE, so a failure prints only the index and not
      // hundreds of kilobytes.
      EXPECT_TRUE(picture.pixels == reference[i]) << "picture " << i << " differs";
    }
  }
}

// A 4:2:2 source in YUV mode reaches views as 4:2:0. The planes are packed Y, U, V, as in the
// ffmpeg program's rawvideo output: 320 x 240 x 3 / 2 = 115,200 bytes, that is 76,800 bytes of
// luma and two chroma planes of 19,200.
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
  EXPECT_EQ(view.contractBreaks, 0);
  for (size_t i = 0; i < reference.size(); ++i) {
    ASSERT_EQ(view.pictures[i].format, AV_PIX_FMT_YUV420P);
    EXPECT_TRUE(view.pictures[i].pixels == reference[i]) << "picture " << i << " differs";
  }
}

// 0.6 s at 25 fps gives 15 pictures. The width 250 aligns to 256, and the reference is scaled to
// 256:120, so the player must scale the picture, not pad it.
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

namespace {

// A copy of the QuickTime file `source` whose video track's matrix (tkhd)
// rotates the picture by `degrees` clockwise for display, as a camera writes it.
std::string WithDisplayRotation(const std::string& source, const std::string& target, int degrees) {
  std::vector<char> bytes = ReadFile(source);
  const std::string text(bytes.begin(), bytes.end());
  // Takes the first occurrence of the box type in the raw bytes; the source holds a single video
  // track.
  const size_t tkhd = text.find("tkhd");
  if (tkhd == std::string::npos) throw std::runtime_error("no tkhd in " + source);
  // 1.0 in 16.16 fixed point; the last entry, 0x40000000, is 1.0 in 2.30.
  const int32_t one = 0x10000;
  int32_t m[9] = {one, 0, 0, 0, one, 0, 0, 0, 0x40000000};
  const double radians = degrees * M_PI / 180;
  // For 90 degrees this gives m[0] = m[4] = 0, m[1] = 65536 and m[3] = -65536.
  m[0] = m[4] = static_cast<int32_t>(std::lrint(std::cos(radians) * one));
  m[1] = static_cast<int32_t>(std::lrint(std::sin(radians) * one));
  m[3] = -m[1];
  // The matrix is 44 bytes into a version-0 tkhd's content, after the box's 4-byte type.
  size_t at = tkhd + 4 + 40;
  // Written big-endian, as the QuickTime format stores integers. The 36 bytes are overwritten in
  // place, so the file keeps its length and its offsets.
  for (int32_t value : m)
    for (int shift = 24; shift >= 0; shift -= 8) bytes[at++] = static_cast<char>((value >> shift) & 0xFF);
  WriteFile(target, bytes);
  return target;
}

}  // namespace

TEST_F(VideoTest, ADisplayMatrixTurnsThePictureUpright) {
  const std::string plain = Make("plain.mov",
                                 "-f lavfi -i testsrc2=size=320x240:rate=25:duration=0.4 -c:v png -pix_fmt rgb24");
  for (const int degrees : {90, 180, 270}) {
    SCOPED_TRACE(degrees);
    const std::string path = WithDisplayRotation(plain, dir_ + "/rotated.mov", degrees);
    // Quarter turns swap width and height; a half turn keeps them.
    const bool swapped = degrees != 180;
    const int width = swapped ? 240 : 320, height = swapped ? 320 : 240;
    TAVPlayer p;
    p.SetFrameDrop(false);
    TestView view(&p);
    PlayToEnd(p, view, path);
    // The ffmpeg program turns such files upright too.
    const auto reference = ReferenceFrames(path, "bgra", static_cast<size_t>(width) * height * 4);
    ASSERT_EQ(reference.size(), 10u);
    ASSERT_EQ(view.pictures.size(), reference.size());
    EXPECT_EQ(view.contractBreaks, 0);  // rows top to bottom also when flipped
    EXPECT_NE(std::find(view.sizes.begin(), view.sizes.end(), std::make_pair(width, height)), view.sizes.end());
    for (size_t i = 0; i < reference.size(); ++i) {
      ASSERT_EQ(view.pictures[i].width, width);
      ASSERT_EQ(view.pictures[i].height, height);
      EXPECT_TRUE(view.pictures[i].pixels == reference[i]) << "picture " << i << " differs";
    }
  }

  {
    // Any other angle: the picture is turned by the rotate filter, its size
    // kept, the corners left black.
    const std::string path = WithDisplayRotation(plain, dir_ + "/tilted.mov", 30);
    TAVPlayer p;
    TestView view(&p);
    PlayToEnd(p, view, path);
    ASSERT_EQ(view.pictures.size(), 10u);
    ASSERT_EQ(view.pictures[0].width, 320);
    ASSERT_EQ(view.pictures[0].height, 240);
    // After a 30 degree turn the corner (1,1) is black and the centre is not; the mask drops alpha
    // so only colour counts.
    EXPECT_EQ(view.pictures[0].Pixel(1, 1) & 0xFFFFFF, 0u);
    EXPECT_NE(view.pictures[0].Pixel(160, 120) & 0xFFFFFF, 0u);
  }

  // A marker in the top left corner of the stored picture is in the top right
  // corner of the upright one.
  const std::string marked =
      Make("marked.mov",
           "-f lavfi -i color=c=gray:size=320x240:rate=25:duration=0.2 -vf drawbox=x=0:y=0:w=40:h=40:c=red:t=fill "
           "-c:v png -pix_fmt rgb24");
  TAVPlayer p;
  TestView view(&p);
  PlayToEnd(p, view, WithDisplayRotation(marked, dir_ + "/marked90.mov", 90));
  ASSERT_FALSE(view.pictures.empty());
  const Picture& picture = view.pictures.front();
  ASSERT_EQ(picture.width, 240);
  ASSERT_EQ(picture.height, 320);
  // Red in 0xAARRGGBB means R above 200 and G and B below 60.
  const auto red = [&](int x, int y) {
    const uint32_t pixel = picture.Pixel(x, y);
    return (pixel >> 16 & 0xFF) > 200 && (pixel >> 8 & 0xFF) < 60 && (pixel & 0xFF) < 60;
  };
  // A 90 degree clockwise turn moves the stored 40x40 box in the top left of the 320x240 picture
  // to columns 200 to 239, rows 0 to 39, of the 240x320 picture, so (230,10) lies inside it.
  EXPECT_TRUE(red(230, 10));
  EXPECT_FALSE(red(10, 10));
  EXPECT_FALSE(red(230, 310));
  EXPECT_FALSE(red(10, 310));
}

// The filter changes after at least 10 of the 75 pictures. Each picture must equal either the
// plain or the negated reference at its own pts, and once negated, no later picture may be plain.
TEST_F(VideoTest, VideoFiltersChangedWhilePlayingApplyToTheFollowingPictures) {
  const std::string path =
      Make("filters.mkv", "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 -c:v ffv1 -pix_fmt yuv420p");
  const auto plain = ReferenceFrames(path, "bgra", 320 * 240 * 4);
  const auto negated = ReferenceFrames(path, "bgra", 320 * 240 * 4, "negate");
  ASSERT_EQ(plain.size(), 75u);
  TAVPlayer p;
  TestView view(&p);
  bool finished = false;
  p.OnPlaybackFinished = [&](TAVPlayer*) { finished = true; };
  p.RegisterView(&view);
  p.OpenMovie(path, false, true);
  ASSERT_TRUE(PumpUntil([&] { return view.pictures.size() >= 10; }, 5s));
  p.SetVideoFilters("negate");
  // Right after the change it is still pending; after the close the check below expects it to have
  // been taken up.
  EXPECT_TRUE(p.FilterChanged());
  p.SetVideoFilters("negate");  // the same text again changes nothing
  ASSERT_TRUE(PumpUntil([&] { return finished; }, 10s));
  p.CloseMovie();
  p.UnRegisterView(&view);
  EXPECT_FALSE(p.FilterChanged());

  // Plain pictures, then only negated ones.
  size_t firstNegated = 0;
  for (size_t i = 0; i < view.pictures.size(); ++i) {
    const Picture& picture = view.pictures[i];
    // Frame dropping is on here, so pictures may skip; the reference index comes from the pts (0.4
    // x 25 = 10), not from the position in the vector.
    const auto index = static_cast<size_t>(std::lround(picture.pts * 25));
    ASSERT_LT(index, plain.size());
    const bool isPlain = picture.pixels == plain[index];
    const bool isNegated = picture.pixels == negated[index];
    ASSERT_TRUE(isPlain || isNegated) << "picture " << i << " is neither";
    // Zero doubles as "none yet"; that works because picture 0 is shown before the change.
    if (isNegated && !firstNegated) firstNegated = i;
    if (firstNegated) {
      EXPECT_TRUE(isNegated) << "picture " << i << " after the change is plain";
    }
  }
  EXPECT_GE(firstNegated, 10u);
  EXPECT_GT(view.pictures.size() - firstNegated, 20u);
}

TEST_F(VideoTest, PicturesBeyondTheBoundAreScaledWithinIt) {
  struct Case {
    std::string name;
    int width, height;  // the source's
    int shownWidth, shownHeight;
  };
  // 3840 = 3856 - 16; the other side scaled by the same ratio, truncated.
  for (const Case& c : {Case{"wide.mkv", 4000, 240, 3840, 230}, Case{"tall.mkv", 64, 4000, 64, 3840},
                        Case{"strip.mkv", 16000, 16, 3840, 3}}) {
    SCOPED_TRACE(c.name);
    const std::string path = Make(c.name, platform::Format("-f lavfi -i testsrc2=size=%dx%d:rate=25:duration=0.2 "
                                                           "-c:v ffv1 -pix_fmt yuv420p",
                                                           c.width, c.height));
    TAVPlayer p;
    p.SetFrameDrop(false);
    // keepPixels is false: pictures up to 3840 wide are not copied, and only their sizes and
    // contract checks are recorded.
    TestView view(&p, false);
    PlayToEnd(p, view, path);
    ASSERT_EQ(view.pictures.size(), 5u);
    EXPECT_EQ(view.contractBreaks, 0);
    EXPECT_NE(std::find(view.sizes.begin(), view.sizes.end(), std::make_pair(c.shownWidth, c.shownHeight)),
              view.sizes.end());
    for (const Picture& picture : view.pictures) {
      EXPECT_EQ(picture.width, c.shownWidth);
      EXPECT_EQ(picture.height, c.shownHeight);
    }
  }
}

// The two transport streams are joined byte for byte. The second one's output_ts_offset of 1 s
// makes its timestamps follow on from the first.
TEST_F(VideoTest, ASizeChangeMidStreamRebuildsTheGraphAndTellsTheViews) {
  // Two MPEG-TS pieces of different sizes, one after the other.
  const std::string first = Make("first.ts", "-f lavfi -i testsrc2=size=320x240:rate=25:duration=1 -c:v mpeg2video -q:v 2");
  const std::string second = Make("second.ts", "-f lavfi -i testsrc2=size=160x128:rate=25:duration=1 -c:v mpeg2video "
                                               "-q:v 2 -output_ts_offset 1");
  std::vector<char> bytes = ReadFile(first);
  const std::vector<char> more = ReadFile(second);
  bytes.insert(bytes.end(), more.begin(), more.end());
  const std::string path = dir_ + "/sizes.ts";
  WriteFile(path, bytes);

  TAVPlayer p;
  p.SetFrameDrop(false);
  TestView view(&p, false);
  PlayToEnd(p, view, path);
  EXPECT_EQ(view.contractBreaks, 0);  // every picture came after its size
  // (0, 0) comes at the open before any picture, then each picture size in turn, then (0, 0) at
  // the close.
  EXPECT_EQ(view.sizes, (std::vector<std::pair<int, int>>{{0, 0}, {320, 240}, {160, 128}, {0, 0}}));
  // One clear with each picture size.
  EXPECT_EQ(view.clears, 2);
  ASSERT_GE(view.pictures.size(), 45u);
  EXPECT_EQ(view.pictures.front().width, 320);
  EXPECT_EQ(view.pictures.back().width, 160);
}

TEST_F(VideoTest, MoviesWithoutVideoShowTheCoverImage) {
  const std::string sound = Make("tone.wav", "-f lavfi -i sine=frequency=440:duration=1.5");
  // An odd width: views are told it as it is; the rows they get hold
  // AlignVideoWidth(101) pixels all the same.
  platform::Bitmap cover(101, 60);
  platform::Bitmap::MapData map;
  ASSERT_TRUE(cover.Map(platform::Bitmap::MapAccess::Write, map));
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 101; ++x) {
      // Every pixel is distinct: red is 2x (at most 200), green is 4y (at most 236), blue is 0x40,
      // alpha is opaque.
      const uint32_t pixel = 0xFF000000u | static_cast<uint32_t>(x * 2) << 16 | static_cast<uint32_t>(y * 4) << 8 | 0x40;
      std::memcpy(map.data + y * map.pitch + x * 4, &pixel, 4);
    }
  cover.Unmap();

  TAVPlayer p;
  TestView view(&p);
  p.RegisterView(&view);
  p.SetCoverImage(cover);
  // The registered view hears the cover's size at once, with the width 101 unaligned.
  ASSERT_EQ(view.sizes, (std::vector<std::pair<int, int>>{{101, 60}}));
  p.OpenMovie(sound, false, true);
  ASSERT_TRUE(PumpUntil([&] { return view.pictures.size() >= 2; }, 5s));
  p.CloseMovie();
  p.UnRegisterView(&view);
  EXPECT_EQ(view.sizes.back(), std::make_pair(0, 0));
  EXPECT_EQ(view.contractBreaks, 0);
  for (const Picture& picture : view.pictures) {
    ASSERT_EQ(picture.width, 101);
    ASSERT_EQ(picture.height, 60);
    // A grid of every 7th row and every 5th column is compared with the cover bitmap.
    for (int y = 0; y < 60; y += 7)
      for (int x = 0; x < 101; x += 5) ASSERT_EQ(picture.Pixel(x, y), cover.Pixel(x, y)) << x << "," << y;
  }

  // Without a cover nothing is shown.
  TAVPlayer q;
  // A second player with no cover set: the same sound file plays, but no picture may reach its
  // view.
  TestView empty(&q);
  q.RegisterView(&empty);
  q.OpenMovie(sound, false, true);
  PumpFor(500ms);
  q.CloseMovie();
  q.UnRegisterView(&empty);
  EXPECT_TRUE(empty.pictures.empty());
}

// An mp3 with an attached picture counts as one video stream. Its picture is shown exactly once
// for the whole 1.5 s, equal to the png as the ffmpeg program decodes it.
TEST_F(VideoTest, TheCoverArtOfAnMp3IsShownAsItsPicture) {
  const std::string art = Make("art.png", "-f lavfi -i testsrc2=size=160x120 -frames:v 1");
  const std::string mp3 = Make("with-art.mp3", "-i " + ShellQuote(fixtures::SpeechWav()) + " -i " + ShellQuote(art) +
                                                   " -map 0:a -map 1:v -c:a libmp3lame -c:v png "
                                                   "-disposition:v attached_pic -id3v2_version 3 -t 1.5");
  TAVPlayer p;
  TestView view(&p);
  bool finished = false;
  p.OnPlaybackFinished = [&](TAVPlayer*) { finished = true; };
  p.RegisterView(&view);
  p.OpenMovie(mp3, false, true);
  EXPECT_EQ(p.VideoStreamCount(), 1);
  ASSERT_TRUE(PumpUntil([&] { return finished; }, 10s));
  p.CloseMovie();
  p.UnRegisterView(&view);
  const auto reference = ReferenceFrames(art, "bgra", 160 * 120 * 4);
  ASSERT_EQ(reference.size(), 1u);
  ASSERT_EQ(view.pictures.size(), 1u);
  EXPECT_TRUE(view.pictures[0].pixels == reference[0]);
}

TEST_F(VideoTest, StepForwardShowsExactlyOneNewPicture) {
  const std::string path =
      Make("steps.mkv", "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v ffv1 -pix_fmt yuv420p");
  TAVPlayer p;
  TestView view(&p, false);
  p.RegisterView(&view);
  p.OpenMovie(path, true, true);  // paused after the first picture
  // Opened paused, the player shows one picture and then waits.
  ASSERT_TRUE(PumpUntil([&] { return view.pictures.size() == 1 && p.Paused(); }, 5s));
  // Gives any extra picture time to arrive, so a step that showed two pictures would be caught.
  PumpFor(300ms);
  EXPECT_EQ(view.pictures.size(), 1u);
  for (int step = 1; step <= 3; ++step) {
    p.StepForward();
    ASSERT_TRUE(PumpUntil([&] { return p.Paused(); }, 5s));
    PumpFor(300ms);
    ASSERT_EQ(view.pictures.size(), static_cast<size_t>(step + 1));
    // Step n shows the picture at n x 0.04 s.
    EXPECT_NEAR(view.pictures.back().pts, step * 0.04, 0.001);
  }
  p.Play();
  ASSERT_TRUE(PumpUntil([&] { return view.pictures.size() > 10; }, 5s));
  p.CloseMovie();
  p.UnRegisterView(&view);
}

namespace {

// The bytes of sound the device was handed (OnAudioBuffer).
struct SoundCounter {
  // Atomic, so that the callback may add to it from another thread while the test reads it.
  std::atomic<int64_t> bytes{0};
  void Attach(TAVPlayer& p) {
    p.OnAudioBuffer = [this](TAVPlayer*, void*, int size) { bytes += size; };
  }
};

}  // namespace

// With hardware decoding on and no device, a synchronous open throws, and an asynchronous open
// reports the same text through OnConnectionError. A codec with no VAAPI configuration plays in
// software and logs no error.
TEST_F(VideoTest, HardwareDecodingWithoutADeviceFailsTheOpen) {
  const std::string path = Make("h264.mkv",
                                "-f lavfi -i testsrc2=size=320x240:rate=25:duration=1 -f lavfi -i sine=duration=1 "
                                "-c:v libx264 -c:a pcm_s16le");
  {
    TAVPlayer p;
    p.SetHardwareAccelerated(true);
    try {
      p.OpenMovie(path, false, true);
      FAIL() << "the open did not fail";
    } catch (const platform::Exception& e) {
      const std::string message = e.what();
      // rfind from position 0 returns 0 only when the message starts with that text.
      EXPECT_EQ(message.rfind("Failed to open the file:", 0), 0u) << message;
      EXPECT_NE(message.find("Failed to create hw device"), std::string::npos) << message;
    }
    EXPECT_FALSE(p.Playing());
  }
  {
    TAVPlayer p;
    p.SetHardwareAccelerated(true);
    std::string error;
    p.OnConnectionError = [&](TAVPlayer*, const std::string& text) { error = text; };
    // With the third argument false, the failure arrives later through OnConnectionError instead
    // of as an exception.
    p.OpenMovie(path, false, false);
    ASSERT_TRUE(PumpUntil([&] { return !error.empty(); }, 10s));
    EXPECT_NE(error.find("Failed to create hw device"), std::string::npos) << error;
    p.CloseMovie();
  }
  {
    // A decoder without a VAAPI configuration decodes in software, silently.
    const std::string ffv1 =
        Make("ffv1.mkv", "-f lavfi -i testsrc2=size=320x240:rate=25:duration=0.4 -c:v ffv1 -pix_fmt yuv420p");
    TAVPlayer p;
    p.SetHardwareAccelerated(true);
    std::vector<std::string> errors;
    p.OnLog = [&](TAVPlayer*, int level, const std::string& text) {
      if (level <= AV_LOG_ERROR) errors.push_back(text);
    };
    TestView view(&p, false);
    PlayToEnd(p, view, ffv1);
    EXPECT_EQ(view.pictures.size(), 10u);
    // gtest evaluates the streamed errors.front() only when the expectation fails, that is, only
    // when errors is not empty.
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
}

// An unknown decoder name, padded with spaces, logs exactly one error that names it, and the movie
// still plays. A known name is the decoder actually used, as read from the codec context while
// pictures are shown.
TEST_F(VideoTest, AVideoDecoderNameIsForcedOrLoggedWhenItNamesNothing) {
  {
    TAVPlayer p;
    p.SetVideoDecoderName("  no-such-decoder ");
    std::vector<std::string> errors;
    p.OnLog = [&](TAVPlayer*, int level, const std::string& text) {
      if (level <= AV_LOG_ERROR) errors.push_back(text);
    };
    TestView view(&p, false);
    PlayToEnd(p, view, fixtures::VideoOnlyMp4());
    EXPECT_GE(view.pictures.size(), 45u);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("no-such-decoder"), std::string::npos) << errors[0];
  }
  {
    TAVPlayer p;
    p.SetVideoDecoderName("mpeg4");
    TestView view(&p, false);
    std::string decoder;
    view.onShow = [&](AVFrame*) { decoder = p.VideoCodecCtx()->codec->name; };
    PlayToEnd(p, view, fixtures::VideoOnlyMp4());
    EXPECT_GE(view.pictures.size(), 45u);
    EXPECT_EQ(decoder, "mpeg4");
  }
}

// The noise bitstream filter corrupts the video packets; the sound must still play its full 3 s.
TEST_F(VideoTest, ACorruptVideoStreamNeverStopsTheSound) {
  for (const std::string codec : {"mpeg4", "libx264"}) {
    SCOPED_TRACE(codec);
    const std::string path = Make("corrupt-" + codec + ".mkv",
                                  "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 -f lavfi -i "
                                  "sine=frequency=500:duration=3 -c:v " +
                                      codec + " -bsf:v noise=amount=30 -c:a pcm_s16le");
    TAVPlayer p;
    SoundCounter sound;
    sound.Attach(p);
    bool finished = false;
    p.OnPlaybackFinished = [&](TAVPlayer*) { finished = true; };
    TestView view(&p, false);
    p.RegisterView(&view);
    p.OpenMovie(path, false, true);
    const int rate = player::MixerChannel::DeviceRate();
    EXPECT_TRUE(PumpUntil([&] { return finished; }, 10s));
    p.CloseMovie();
    p.UnRegisterView(&view);
    // All the sound: 3 s of 16-bit stereo at the device's rate, give or take a pass.
    const double seconds = sound.bytes.load() / (4.0 * rate);
    // 16-bit stereo is 4 bytes per sample frame, so at 48,000 Hz 3 s is 576,000 bytes.
    EXPECT_NEAR(seconds, 3.0, 0.1);
    EXPECT_EQ(view.contractBreaks, 0);
  }
}

// The filter name cannot be parsed, so the video decoding thread ends without showing a picture
// and logs "Parse Graph Failed", while the full 2 s of sound still plays.
TEST_F(VideoTest, AVideoThreadThatEndsLeavesTheSoundPlaying) {
  const std::string path = Make("av.mkv",
                                "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -f lavfi -i "
                                "sine=frequency=500:duration=2 -c:v ffv1 -pix_fmt yuv420p -c:a pcm_s16le");
  TAVPlayer p;
  p.SetVideoFilters("no_such_filter");  // the graph cannot be built: the video thread ends
  SoundCounter sound;
  sound.Attach(p);
  std::vector<std::string> errors;
  p.OnLog = [&](TAVPlayer*, int level, const std::string& text) {
    if (level <= AV_LOG_ERROR) errors.push_back(text);
  };
  bool finished = false;
  p.OnPlaybackFinished = [&](TAVPlayer*) { finished = true; };
  TestView view(&p, false);
  p.RegisterView(&view);
  p.OpenMovie(path, false, true);
  const int rate = player::MixerChannel::DeviceRate();
  EXPECT_TRUE(PumpUntil([&] { return ThreadCount("plv-video-dec") == 0; }, 5s));
  EXPECT_TRUE(PumpUntil([&] { return finished; }, 10s));
  p.CloseMovie();
  p.UnRegisterView(&view);
  EXPECT_TRUE(view.pictures.empty());
  EXPECT_NEAR(sound.bytes.load() / (4.0 * rate), 2.0, 0.1);
  bool reported = false;
  for (const std::string& line : errors) reported |= line.find("Parse Graph Failed") != std::string::npos;
  EXPECT_TRUE(reported);
}

// Two video streams of different sizes. Switching streams while playing must continue near the
// same position, and the reported size must follow the new stream.
TEST_F(VideoTest, VideoStreamIndexSwitchesStreamsWhereTheyPlay) {
  const std::string path =
      Make("two-videos.mkv",
           "-f lavfi -i testsrc2=size=320x240:rate=25:duration=4 -f lavfi -i smptebars=size=160x128:rate=25:duration=4 "
           "-map 0 -map 1 -c:v ffv1 -pix_fmt yuv420p");
  TAVPlayer p;
  // With no movie open, any index throws.
  EXPECT_THROW(p.SetVideoStreamIndex(0), platform::Exception);  // nothing open
  TestView view(&p, false);
  p.RegisterView(&view);
  p.OpenMovie(path, false, true);
  ASSERT_EQ(p.VideoStreamCount(), 2);
  EXPECT_EQ(p.VideoStreamIndex(), 0);
  EXPECT_EQ(p.VideoFrameRate(), 25.0);
  ASSERT_TRUE(PumpUntil([&] { return view.pictures.size() >= 25; }, 5s));
  EXPECT_EQ(p.VideoWidth(), 320);
  EXPECT_EQ(p.VideoHeight(), 240);
  p.SetVideoStreamIndex(0);  // the current one: nothing happens
  EXPECT_THROW(p.SetVideoStreamIndex(2), platform::Exception);
  // Taken just before the switch, to check below that the new stream continues from here.
  const double switchedAt = p.Position();
  p.SetVideoStreamIndex(1);
  ASSERT_TRUE(PumpUntil([&] { return !view.pictures.empty() && view.pictures.back().width == 160; }, 5s));
  const Picture first = view.pictures.back();
  EXPECT_EQ(first.height, 128);
  // Within half a second of where the old stream was.
  EXPECT_NEAR(first.pts, switchedAt, 0.5);  // it goes on where the other was
  EXPECT_EQ(view.Width(), 160);
  EXPECT_EQ(p.VideoWidth(), 160);
  EXPECT_EQ(p.VideoHeight(), 128);
  PumpFor(300ms);
  p.CloseMovie();
  p.UnRegisterView(&view);
  EXPECT_EQ(p.VideoWidth(), 0);
}

// A view registered before the open hears nothing until video is known. A view registered during
// playback hears the current size at once, with no clear. ShowFrame and OnVideoDisplay both run on
// the UI thread.
TEST_F(VideoTest, RegisteredViewsHearTheSizeAtOnceAndAreCalledOnTheUiThread) {
  const std::string path =
      Make("sizes.mkv", "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v ffv1 -pix_fmt yuv420p");
  TAVPlayer p;
  TestView early(&p, false);
  p.RegisterView(&early);
  EXPECT_TRUE(early.sizes.empty());  // no video known yet: no size call
  p.OpenMovie(path, false, true);
  ASSERT_TRUE(PumpUntil([&] { return !early.pictures.empty(); }, 5s));
  // The cover's size (none) first, then the pictures' size with a clear.
  ASSERT_GE(early.sizes.size(), 2u);
  // The cover's size, which is none, is told first.
  EXPECT_EQ(early.sizes[0], std::make_pair(0, 0));
  EXPECT_EQ(early.sizes[1], std::make_pair(320, 240));
  EXPECT_EQ(early.clears, 1);
  TestView late(&p, false);
  p.RegisterView(&late);
  EXPECT_EQ(late.sizes, (std::vector<std::pair<int, int>>{{320, 240}}));
  bool offUiThread = false;
  late.onShow = [&](AVFrame*) { offUiThread |= !platform::IsUiThread(); };
  int displays = 0;
  p.OnVideoDisplay = [&](TAVPlayer*, AVFrame*) {
    ++displays;
    offUiThread |= !platform::IsUiThread();
  };
  ASSERT_TRUE(PumpUntil([&] { return late.pictures.size() >= 5; }, 5s));
  EXPECT_FALSE(offUiThread);
  EXPECT_GE(displays, 5);
  EXPECT_EQ(late.clears, 0);  // told the size already
  EXPECT_GT(p.FPS(), 0);
  // After unregistering, the view gets no more pictures, even though playback goes on for 200 ms.
  p.UnRegisterView(&late);
  const size_t lateCount = late.pictures.size();
  PumpFor(200ms);
  EXPECT_EQ(late.pictures.size(), lateCount);
  p.CloseMovie();
  EXPECT_EQ(p.FPS(), 0);
  p.UnRegisterView(&early);
}

// 30 cycles of open and close at varying moments, with seeks and filter changes in between. The
// second view sleeps 30 ms per picture, so closes often arrive while it is painting.
TEST_F(VideoTest, OpeningAndClosingAgainAndAgainNeverHangs) {
  const std::string path = Make("churn.mkv",
                                "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 -f lavfi -i "
                                "sine=frequency=500:duration=3 -c:v ffv1 -pix_fmt yuv420p -c:a pcm_s16le");
  TAVPlayer p;
  TestView first(&p, false), second(&p, false);
  second.showDelay = 30ms;  // a slow painter: closes often come while it paints
  p.RegisterView(&first);
  p.RegisterView(&second);
  int shown = 0;
  for (int cycle = 0; cycle < 30; ++cycle) {
    // Every third cycle opens with the third argument false.
    p.OpenMovie(path, false, cycle % 3 != 0);
    // Deterministic but varied waits: cycle 1 waits 57 ms, cycle 5 waits 25 ms ((5 x 37) % 180 =
    // 5).
    PumpFor(std::chrono::milliseconds(20 + (cycle * 37) % 180));
    if (cycle % 5 == 4) p.SetPosition(1.5);
    if (cycle % 7 == 6) p.SetVideoFilters(cycle % 2 ? "negate" : "");
    PumpFor(std::chrono::milliseconds((cycle * 13) % 60));
    p.CloseMovie();
    EXPECT_FALSE(p.Playing());
    // Every close tells the views (0, 0).
    EXPECT_EQ(first.sizes.back(), std::make_pair(0, 0));
    // pictures is never cleared, so this adds a running total; the check below only needs some
    // pictures to have been shown across the cycles.
    shown += static_cast<int>(first.pictures.size());
  }
  EXPECT_GT(shown, 30);
  EXPECT_EQ(first.contractBreaks + second.contractBreaks, 0);
  p.UnRegisterView(&second);
  p.UnRegisterView(&first);
}

// At the fifth picture the view tries to reopen the player from inside ShowFrame, which must be
// refused, and then closes it from there. The player must stop without hanging and afterwards play
// again.
TEST_F(VideoTest, AViewThatClosesThePlayerFromItsCallDoesNotHangIt) {
  const std::string path =
      Make("self-close.mkv", "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 -c:v ffv1 -pix_fmt yuv420p");
  TAVPlayer p;
  TestView view(&p, false);
  bool reopenRefused = false;
  view.onShow = [&](AVFrame*) {
    // push_back comes before onShow, so the size is 5 during the fifth picture's call.
    if (view.pictures.size() != 5) return;
    try {
      p.OpenMovie(path, false, true);
    } catch (const platform::EAssertionFailed&) {
      reopenRefused = true;
    }
    p.CloseMovie();
  };
  p.RegisterView(&view);
  p.OpenMovie(path, false, true);
  // Waits until the close made from inside the view's call has stopped playback.
  ASSERT_TRUE(PumpUntil([&] { return !p.Playing(); }, 5s));
  EXPECT_TRUE(reopenRefused);
  EXPECT_EQ(view.pictures.size(), 5u);
  EXPECT_EQ(view.sizes.back(), std::make_pair(0, 0));
  // And it plays again.
  view.onShow = nullptr;
  p.OpenMovie(path, false, true);
  ASSERT_TRUE(PumpUntil([&] { return view.pictures.size() > 10; }, 5s));
  p.CloseMovie();
  p.UnRegisterView(&view);
}

// A movie with no sound reports its end after its last picture, at 0.96 s (25 pictures of 0.04 s).
// With looping on, the next picture comes from the start.
TEST_F(VideoTest, AMovieWithoutSoundEndsAfterItsLastPictureAndLoops) {
  const std::string path =
      Make("loop.mkv", "-f lavfi -i testsrc2=size=320x240:rate=25:duration=1 -c:v ffv1 -pix_fmt yuv420p");
  TAVPlayer p;
  p.SetLoop(true);
  TestView view(&p, false);
  std::vector<size_t> shownAtEnd;  // pictures shown when each end was reported
  // Records how many pictures had been shown when each end was reported.
  p.OnPlaybackFinished = [&](TAVPlayer*) { shownAtEnd.push_back(view.pictures.size()); };
  p.RegisterView(&view);
  p.OpenMovie(path, false, true);
  ASSERT_TRUE(PumpUntil([&] { return shownAtEnd.size() >= 2; }, 10s));
  p.CloseMovie();
  p.UnRegisterView(&view);
  // The first end came once the last picture (0.96 s) had been shown, and
  // the movie went on from its start.
  ASSERT_GE(shownAtEnd[0], 1u);
  // The last picture before the first end must be the movie's last one.
  EXPECT_NEAR(view.pictures[shownAtEnd[0] - 1].pts, 0.96, 0.001);
  ASSERT_GT(view.pictures.size(), shownAtEnd[0]);
  // The first picture after the end must come from the start again.
  EXPECT_LT(view.pictures[shownAtEnd[0]].pts, 0.2);
}
