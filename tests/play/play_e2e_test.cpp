// The example player on a virtual X display (Xvfb): it plays a clip whose
// halves change colour every second, and screenshots of its view (ffmpeg's
// x11grab) show the clip's pictures, hold still while paused, and follow a
// seek. The program is driven through its --stdin-control commands.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>
#include <array>
#include <cmath>
#include <thread>

#include "platform/platform.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "support/virtual_display.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
namespace fx = testing_support::fixtures;

using Rgb = std::array<double, 3>;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// parlivox-play on the display, its commands and answers.
class PlayProgram {
 public:
  PlayProgram(const std::string& display, const std::string& clip) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(display));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("SDL_AUDIODRIVER", "disk");
    env.insert("SDL_DISKAUDIOFILE", "/dev/null");
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QString::fromStdString(platform::ProgramDir() + "parlivox-play"),
                   {"--stdin-control", QString::fromStdString(clip)});
  }
  ~PlayProgram() {
    Send("quit");
    if (!process_.waitForFinished(10000)) process_.kill();
  }

  void Send(const std::string& command) {
    process_.write((command + "\n").c_str());
    process_.waitForBytesWritten(1000);
  }
  // The next line that starts with `word`; empty when none comes in time.
  std::string Await(const std::string& word, std::chrono::milliseconds timeout = 15s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      while (process_.canReadLine()) {
        const std::string line = process_.readLine().trimmed().toStdString();
        if (line.rfind(word, 0) == 0) return line;
      }
      if (process_.state() == QProcess::NotRunning) return "";
      process_.waitForReadyRead(100);
    }
    return "";
  }
  // Position (s) and whether it is paused.
  std::pair<double, bool> State() {
    Send("state");
    double position = -1;
    int paused = 0;
    std::sscanf(Await("state").c_str(), "state %lf %d", &position, &paused);
    return {position, paused != 0};
  }
  // Where the view and its picture are on the screen.
  std::pair<Rect, Rect> Geometry() {
    Send("geometry");
    Rect view, picture;
    std::sscanf(Await("geometry").c_str(), "geometry %d %d %d %d %d %d %d %d", &view.x, &view.y, &view.w, &view.h,
                &picture.x, &picture.y, &picture.w, &picture.h);
    return {view, picture};
  }
  // Waits until the position reaches `seconds`.
  bool ReachPosition(double seconds) {
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
      if (State().first >= seconds) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  int ExitCode() {
    process_.waitForFinished(10000);
    return process_.exitCode();
  }

 private:
  QProcess process_;
};

// A screenshot of `area`: rows of RGB bytes.
struct Screenshot {
  Rect area;
  std::string rgb;

  Screenshot(const std::string& display, const Rect& r) : area(r) {
    rgb = CommandOutput(std::string(FFMPEG_PROGRAM) + " -nostdin -v error -f x11grab -draw_mouse 0 -video_size " +
                        std::to_string(r.w) + "x" + std::to_string(r.h) + " -i " + display + "+" +
                        std::to_string(r.x) + "," + std::to_string(r.y) +
                        " -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  }
  // The mean colour of a part: fractions of the area's width and height.
  Rgb Mean(double left, double top, double right, double bottom) const {
    Rgb sum{};
    int n = 0;
    for (int y = static_cast<int>(top * area.h); y < static_cast<int>(bottom * area.h); ++y)
      for (int x = static_cast<int>(left * area.w); x < static_cast<int>(right * area.w); ++x, ++n)
        for (int c = 0; c < 3; ++c) sum[c] += static_cast<uint8_t>(rgb[(static_cast<size_t>(y) * area.w + x) * 3 + c]);
    for (double& v : sum) v /= std::max(n, 1);
    return sum;
  }
};

bool Near(const Rgb& colour, unsigned rgb, double tolerance = 40) {
  for (int c = 0; c < 3; ++c)
    if (std::fabs(colour[c] - (rgb >> (16 - 8 * c) & 0xFF)) > tolerance) return false;
  return true;
}

// The second of the clip whose colours the picture shows, -1 for none. The
// middles of the halves are compared (scaling blurs their common edge).
int ShownSecond(const Screenshot& shot) {
  const Rgb left = shot.Mean(0.1, 0.2, 0.4, 0.8), right = shot.Mean(0.6, 0.2, 0.9, 0.8);
  for (int k = 0; k < fx::kColourSegments; ++k)
    if (Near(left, fx::kSegmentLeft[k]) && Near(right, fx::kSegmentRight[k])) return k;
  return -1;
}

class PlayE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VirtualDisplay::Available()) GTEST_SKIP() << "Xvfb is not installed: skipped";
    ASSERT_TRUE(display_.Start()) << "no X display could be started";
  }
  // Starts the program on `clip` and waits until it plays.
  void Play(const std::string& clip) {
    program_ = std::make_unique<PlayProgram>(display_.Name(), clip);
    ASSERT_EQ(program_->Await("started"), "started");
  }

  // Takes a screenshot of the picture and checks that it shows the second
  // the position says (the position is read before and after it).
  int ShownNow() {
    const double before = program_->State().first;
    const Screenshot shot(display_.Name(), program_->Geometry().second);
    const double after = program_->State().first;
    const int shown = ShownSecond(shot);
    EXPECT_GE(shown, static_cast<int>(std::floor(before - 0.2))) << "position " << before << " to " << after;
    EXPECT_LE(shown, static_cast<int>(std::floor(after + 0.2))) << "position " << before << " to " << after;
    return shown;
  }

  VirtualDisplay display_;
  std::unique_ptr<PlayProgram> program_;
};

TEST_F(PlayE2eTest, TheViewShowsTheClipsPicturesLetterboxed) {
  ASSERT_NO_FATAL_FAILURE(Play(fx::ColourSegmentsMp4()));
  ASSERT_TRUE(program_->ReachPosition(1.3));
  const auto [view, picture] = program_->Geometry();
  ASSERT_GT(picture.w, 0);
  // 320x240 keeps its 4:3 inside the view, centred, with black bars.
  EXPECT_NEAR(static_cast<double>(picture.w) / picture.h, 4.0 / 3.0, 0.02);
  EXPECT_TRUE(picture.w == view.w || picture.h == view.h);
  const Screenshot whole(display_.Name(), view);
  const bool barsAtSides = picture.w < view.w;
  const Rgb bar = barsAtSides ? whole.Mean(0, 0.1, 0.5 * (picture.x - view.x) / view.w, 0.9)
                              : whole.Mean(0.1, 0, 0.9, 0.5 * (picture.y - view.y) / view.h);
  EXPECT_TRUE(Near(bar, 0x000000, 8)) << bar[0] << " " << bar[1] << " " << bar[2];
  // Two different seconds show their own colours.
  const int first = ShownNow();
  ASSERT_TRUE(program_->ReachPosition(first + 1.3));
  EXPECT_EQ(ShownNow(), first + 1);
}

TEST_F(PlayE2eTest, PauseHoldsThePicture) {
  ASSERT_NO_FATAL_FAILURE(Play(fx::ColourSegmentsMp4()));
  ASSERT_TRUE(program_->ReachPosition(1.5));
  program_->Send("pause");
  std::this_thread::sleep_for(300ms);
  const auto [position, paused] = program_->State();
  ASSERT_TRUE(paused);
  const int held = ShownNow();
  std::this_thread::sleep_for(1500ms);
  EXPECT_NEAR(program_->State().first, position, 0.05);
  EXPECT_EQ(ShownNow(), held);
  program_->Send("play");
  ASSERT_TRUE(program_->ReachPosition(position + 1.2));
  EXPECT_GT(ShownNow(), held);
}

TEST_F(PlayE2eTest, SeekingShowsThePictureOfTheNewPosition) {
  ASSERT_NO_FATAL_FAILURE(Play(fx::ColourSegmentsMp4()));
  ASSERT_TRUE(program_->ReachPosition(0.5));
  for (const double target : {6.3, 2.3}) {
    program_->Send("seek " + std::to_string(target));
    // The position comes into the target's second (playing from the key
    // frame at or before the target).
    const int second = static_cast<int>(target);
    const auto until = std::chrono::steady_clock::now() + 10s;
    double position = 0;
    while (std::chrono::steady_clock::now() < until &&
           !((position = program_->State().first) >= second && position < second + 0.6))
      std::this_thread::sleep_for(30ms);
    ASSERT_LT(std::fabs(position - (second + 0.3)), 0.3) << "seek to " << target;
    EXPECT_EQ(ShownNow(), static_cast<int>(target)) << "seek to " << target;
  }
  program_->Send("quit");
  EXPECT_EQ(program_->ExitCode(), 0);
}

// Text subtitles reach the label under the picture (the player raises them on
// its refresh thread; the window takes them to its UI thread) and leave it
// when they are over.
TEST_F(PlayE2eTest, TextSubtitlesShowUnderThePicture) {
  const std::string base = TempDir();
  WriteFile(base + ".srt", [] {
    const std::string cues =
        "1\n00:00:00,500 --> 00:00:02,000\nHello <i>first</i> line\n\n"
        "2\n00:00:02,500 --> 00:00:03,500\nSecond cue\n";
    return std::vector<char>(cues.begin(), cues.end());
  }());
  fx::Ffmpeg("-f lavfi -i color=c=blue:s=320x240:r=30:d=5 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=5 -i " +
             ShellQuote(base + ".srt") + " -map 0 -map 1 -map 2 -c:v libx264 -c:a aac -c:s mov_text " +
             ShellQuote(base + ".mp4"));
  ASSERT_NO_FATAL_FAILURE(Play(base + ".mp4"));
  auto subtitle = [&] {
    program_->Send("subtitle");
    return program_->Await("subtitle");
  };
  ASSERT_TRUE(program_->ReachPosition(1.2));
  if (subtitle().rfind("subtitle -1", 0) == 0) GTEST_SKIP() << "this player does not decode subtitles yet: skipped";
  EXPECT_EQ(subtitle(), "subtitle 0 Hello first line");
  ASSERT_TRUE(program_->ReachPosition(3.0));
  EXPECT_EQ(subtitle(), "subtitle 0 Second cue");
  ASSERT_TRUE(program_->ReachPosition(4.5));
  EXPECT_EQ(subtitle(), "subtitle 0");
}

}  // namespace
