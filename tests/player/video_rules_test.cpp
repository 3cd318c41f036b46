// The video path's rules as tables: turning pictures upright, the size
// bound, the aligned width, and the display timing of Part 8.3's edge cases.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "avlib/avlib.h"
#include "player/player.h"
#include "player/video_rules.h"
#include "support/test_support.h"

namespace {

using namespace player;

// Fixture whose only setup loads the av libraries, once for the whole suite, before any test runs;
// DisplayRotationReadsTheFrameBeforeTheStream allocates and frees a frame through avlib::avutil.
class VideoRulesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { avlib::LoadAVLibraries(); }
};

// Flattens a filter chain into the text the tables compare against: steps joined by commas, each
// written as name or name=args. For example {hflip,""},{vflip,""} gives "hflip,vflip",
// {transpose,"clock"} gives "transpose=clock", and an empty chain gives "".
std::string Describe(const std::vector<FilterStep>& steps) {
  std::string text;
  for (const FilterStep& step : steps) text += (text.empty() ? "" : ",") + step.name + (step.args.empty() ? "" : "=" + step.args);
  return text;
}

// A display matrix for which av_display_rotation_get gives `degrees`.
void RotationMatrix(int32_t matrix[9], double degrees) {
  const double radians = degrees * M_PI / 180.0;
  const double c = std::cos(radians), s = std::sin(radians);
  // The first two rows hold cos and sin in 16.16 fixed point, and the last entry holds 1 << 30,
  // which is 1.0 in the 2.30 format of a display matrix. For 90 degrees lrint rounds cos to 0,
  // giving {0, -65536, 0, 65536, 0, 0, 0, 0, 1<<30}.
  const int32_t values[9] = {static_cast<int32_t>(std::lrint(c * 65536)), static_cast<int32_t>(std::lrint(-s * 65536)), 0,
                             static_cast<int32_t>(std::lrint(s * 65536)), static_cast<int32_t>(std::lrint(c * 65536)), 0,
                             0, 0, 1 << 30};
  std::copy(values, values + 9, matrix);
}

// Angles close to a quarter turn get exact transpose or flip filters: 89.5 and 180.9 still count
// as their quarter turn, but 88.9 does not. Angles close to zero get no filter: 0.9 and -0.5 do,
// 1.5 does not. Every other angle gets rotate, with the degrees printed to two decimals.
TEST_F(VideoRulesTest, OrientationByAngle) {
  struct Case {
    double theta;  // normalised
    const char* filters;
  };
  for (const Case& c : {Case{90, "transpose=clock"}, Case{89.5, "transpose=clock"}, Case{88.9, "rotate=88.90*PI/180"},
                        Case{180, "hflip,vflip"}, Case{180.9, "hflip,vflip"}, Case{270, "transpose=cclock"},
                        Case{-0.5, ""}, Case{0.9, ""}, Case{0, ""}, Case{1.5, "rotate=1.50*PI/180"},
                        Case{45, "rotate=45.00*PI/180"}}) {
    EXPECT_EQ(Describe(OrientationFilters(c.theta)), c.filters) << c.theta;
  }
}

// NormalizeRotation keeps 359.0 but turns 359.5 into -0.5. An angle just short of a full turn
// therefore reaches OrientationFilters as nearly zero, and no filter is added.
TEST_F(VideoRulesTest, AnglesAreNormalised) {
  struct Case {
    double theta, normalised;
  };
  for (const Case& c : {Case{-90, 270}, Case{359.5, -0.5}, Case{0.9, 0.9}, Case{360, 0}, Case{450, 90},
                        Case{359.0, 359.0}, Case{-180, 180}}) {
    EXPECT_NEAR(NormalizeRotation(c.theta), c.normalised, 1e-9) << c.theta;
  }
}

// A locale with a decimal comma must not leak into the filter text, since a rotate argument of
// "88,90" would split at the comma.
TEST_F(VideoRulesTest, TheRotateAngleHasADecimalPointInAnyLocale) {
  // A German locale, which writes a decimal comma, compiled for this test.
  const std::string dir = testing_support::TempDir() + "-locales";
  std::filesystem::create_directories(dir);
  // Not every system can compile locales, so a failing localedef skips the test instead of failing
  // it; its output is silenced.
  if (std::system(("localedef -i de_DE -f UTF-8 " + testing_support::ShellQuote(dir + "/de_DE.UTF-8") +
                   " >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "localedef cannot make a German locale here";
  // Copied into a std::string because the next setlocale call may overwrite the buffer whose
  // address setlocale returns.
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  // LOCPATH makes the C library look for locales in dir, which is where localedef wrote
  // de_DE.UTF-8.
  setenv("LOCPATH", dir.c_str(), 1);
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
  char text[16];
  // Proves the locale really took effect, so the expectation after it tests something.
  std::snprintf(text, sizeof text, "%.2f", 88.9);
  EXPECT_STREQ(text, "88,90");  // the process's number formatting has a comma now
  EXPECT_EQ(Describe(OrientationFilters(88.9)), "rotate=88.90*PI/180");
  std::setlocale(LC_NUMERIC, saved.c_str());
  unsetenv("LOCPATH");
  std::filesystem::remove_all(dir);
}

// The stream's matrix and the frame's matrix give different angles, so each result shows which
// source DisplayRotation read.
TEST_F(VideoRulesTest, DisplayRotationReadsTheFrameBeforeTheStream) {
  int32_t streamMatrix[9], frameMatrix[9];
  RotationMatrix(streamMatrix, 90);   // av_display_rotation_get: 90 -> theta -90 -> 270
  RotationMatrix(frameMatrix, -90);   // -> theta 90
  // Packet side data, fields in the order data, size, type, attached to a zeroed stream as its
  // only entry.
  AVPacketSideData streamSide{reinterpret_cast<uint8_t*>(streamMatrix), sizeof streamMatrix, AV_PKT_DATA_DISPLAYMATRIX};
  AVStream stream{};
  stream.side_data = &streamSide;
  stream.nb_side_data = 1;
  EXPECT_NEAR(DisplayRotation(nullptr, &stream), 270, 1e-6);
  EXPECT_EQ(Describe(OrientationFilters(DisplayRotation(nullptr, &stream))), "transpose=cclock");

  AVFrame* frame = avlib::avutil.av_frame_alloc();
  EXPECT_NEAR(DisplayRotation(frame, &stream), 270, 1e-6);  // no frame matrix: the stream's
  AVFrameSideData frameSide{};
  frameSide.type = AV_FRAME_DATA_DISPLAYMATRIX;
  frameSide.data = reinterpret_cast<uint8_t*>(frameMatrix);
  frameSide.size = sizeof frameMatrix;
  // The side data lives on the stack; it is detached before av_frame_free so that freeing the
  // frame does not try to release it.
  AVFrameSideData* sides[] = {&frameSide};
  frame->side_data = sides;
  frame->nb_side_data = 1;
  EXPECT_NEAR(DisplayRotation(frame, &stream), 90, 1e-6);  // the frame's wins
  EXPECT_NEAR(DisplayRotation(frame, nullptr), 90, 1e-6);
  // A matrix too short to be one counts as none.
  frameSide.size = 8;
  EXPECT_NEAR(DisplayRotation(frame, nullptr), 0, 1e-9);
  frame->side_data = nullptr;
  frame->nb_side_data = 0;
  avlib::avutil.av_frame_free(&frame);

  int32_t tilted[9];
  // Per the rule traced above, -88.9 comes back as a theta of 88.9. That is outside the snap
  // range, so the rotate filter is chosen.
  RotationMatrix(tilted, -88.9);
  streamSide.data = reinterpret_cast<uint8_t*>(tilted);
  EXPECT_EQ(Describe(OrientationFilters(DisplayRotation(nullptr, &stream))), "rotate=88.90*PI/180");
  int32_t none[9] = {};
  streamSide.data = reinterpret_cast<uint8_t*>(none);  // no angle in it: upright
  EXPECT_NEAR(DisplayRotation(nullptr, &stream), 0, 1e-9);
}

// Widths are rounded to the nearest multiple of 16, halves rounding up, and never go below 16. For
// example 23 becomes 16 (1.44 sixteenths), 24 becomes 32 (1.5), 8 becomes 16, and 0 also becomes
// 16.
TEST_F(VideoRulesTest, AlignedWidths) {
  struct Case {
    int width, aligned;
  };
  for (const Case& c : {Case{1, 16}, Case{8, 16}, Case{24, 32}, Case{23, 16}, Case{250, 256}, Case{1918, 1920},
                        Case{1920, 1920}, Case{0, 16}})
    EXPECT_EQ(AlignVideoWidth(c.width), c.aligned) << c.width;
}

// A side beyond the bound is scaled to the bound minus 16, and the other side by the same ratio,
// truncated. For example 1000 x 3840 / 5000 = 768, and 2001 x 3840 / 3857 = 1992.2, giving 1992.
// Widths are aligned as well: 250 becomes 256, and the tall 64 x 4000 case gives 61.4, shown as
// 64.
TEST_F(VideoRulesTest, PictureSizesWithinTheBound) {
  struct Case {
    int canvas, width, height, shownWidth, shownHeight;
  };
  for (const Case& c : {Case{4096, 5000, 1000, 3840, 768},     // the spec's case: 1000 x 3840 / 5000
                        Case{kCanvasLimit, 5000, 1000, 3840, 768},
                        Case{kCanvasLimit, 3856, 2000, 3856, 2000},  // at the bound: kept
                        Case{kCanvasLimit, 3857, 2001, 3840, 1992},
                        Case{kCanvasLimit, 64, 4000, 64, 3840},      // tall: the height bounded too
                        Case{kCanvasLimit, 40000, 10, 3840, 2},      // never below 2 rows
                        Case{kCanvasLimit, 320, 240, 320, 240},
                        Case{kCanvasLimit, 250, 120, 256, 120},
                        Case{2000, 3000, 1500, 1984, 992}}) {         // a smaller canvas bounds at its own size
    const PictureSize size = BoundPictureSize(c.width, c.height, c.canvas);
    EXPECT_EQ(size.width, c.shownWidth) << c.width << "x" << c.height;
    EXPECT_EQ(size.height, c.shownHeight) << c.width << "x" << c.height;
  }
  // The bound for a canvas of 2000 is the canvas itself, which is why 3000 x 1500 becomes 1984 x
  // 992 (2000 - 16, and 1500 x 1984 / 3000).
  EXPECT_EQ(PictureBound(kCanvasLimit), 3856);
  EXPECT_EQ(PictureBound(2000), 2000);
}

// A picture's duration is the gap to the next pts when the two share the trailing value (which
// differs only in the seek case) and the gap is positive and under the 10 s limit. Otherwise it is
// the picture's own duration. Across a seek it is 0.
TEST_F(VideoRulesTest, FrameDurations) {
  struct Case {
    PictureTiming vp, next;
    double duration;
  };
  for (const Case& c : {Case{{1.0, 0.04, 3}, {1.04, 0.04, 3}, 0.04},
                        Case{{1.0, 0.04, 3}, {1.04, 0.04, 4}, 0.0},     // across a seek
                        Case{{1.0, 0.04, 3}, {12.0, 0.04, 3}, 0.04},    // a gap beyond 10 s
                        Case{{1.0, 0.04, 3}, {0.5, 0.04, 3}, 0.04},     // backwards
                        Case{{1.0, 0.04, 3}, {1.0, 0.04, 3}, 0.04},     // the same pts
                        Case{{NAN, 0.033, 3}, {1.0, 0.04, 3}, 0.033}}) { // no pts
    EXPECT_NEAR(FrameDuration(c.vp, c.next, 10.0), c.duration, 1e-9) << c.vp.pts << " -> " << c.next.pts;
  }
}

// Away from the threshold: when video is behind, delay + diff is clamped at 0; when ahead, short
// pictures double (0.08) and long ones add the difference (0.15 + 0.2 = 0.35). Within the
// threshold, half the difference is added: 0.04 + 0.01 = 0.05. A video master, a NaN difference or
// a difference over 10 s leave the delay as it is.
TEST_F(VideoRulesTest, TargetDelays) {
  struct Case {
    const char* what;
    double delay, diff;
    bool videoMaster;
    double result;
  };
  for (const Case& c : {
           Case{"clocks in step", 0.04, 0.0, false, 0.04},
           Case{"video 0.2 s behind", 0.04, -0.2, false, 0.0},
           Case{"video 0.2 s ahead", 0.04, 0.2, false, 0.08},
           Case{"video 0.2 s ahead, 150 ms pictures", 0.15, 0.2, false, 0.35},
           Case{"video is the master", 0.04, 0.5, true, 0.04},
           Case{"no master value", 0.04, NAN, false, 0.04},
           Case{"beyond the believable", 0.04, 12.0, false, 0.04},
           Case{"within the threshold: half closed", 0.04, 0.02, false, 0.05},
           Case{"within the threshold, behind", 0.04, -0.02, false, 0.03},
       }) {
    EXPECT_NEAR(ComputeTargetDelay(c.delay, c.diff, c.videoMaster, 10.0), c.result, 1e-9) << c.what;
  }
}

}  // namespace
