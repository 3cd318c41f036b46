// Whole players on real media: what reaches the sound device (SDL's disk
// driver writes it to a file), the controls, the stream lists, failures and
// churn.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "player/mixer.h"
#include "player/player.h"
#include "support/disk_audio.h"
#include "support/http_server.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using player::TAVPlayer;

namespace {

// Signed 16-bit stereo frames.
using Samples = std::vector<int16_t>;

// Every OnAudioBuffer call: the bytes, and whether it ran on the UI thread.
struct AudioTap {
  std::mutex lock;
  Samples samples;
  int calls = 0;
  bool onUiThread = false;

  void Attach(TAVPlayer& player) {
    player.OnAudioBuffer = [this](TAVPlayer*, void* buffer, int size) {
      std::lock_guard<std::mutex> guard(lock);
      const auto* first = static_cast<const int16_t*>(buffer);
      samples.insert(samples.end(), first, first + size / 2);
      ++calls;
      onUiThread |= platform::IsUiThread();
    };
  }
  Samples Taken() {
    std::lock_guard<std::mutex> guard(lock);
    return samples;
  }
  int Calls() {
    std::lock_guard<std::mutex> guard(lock);
    return calls;
  }
};

// Zero crossings per second of one channel: tells two tones apart.
double Frequency(const Samples& stereo, int channel, int rate) {
  int crossings = 0;
  size_t frames = stereo.size() / 2;
  for (size_t i = 1; i < frames; ++i)
    if ((stereo[2 * (i - 1) + channel] < 0) != (stereo[2 * i + channel] < 0)) ++crossings;
  return frames ? crossings / 2.0 * rate / frames : 0;
}

double Peak(const Samples& stereo, int channel) {
  int peak = 0;
  for (size_t i = channel; i < stereo.size(); i += 2) peak = std::max(peak, std::abs(int(stereo[i])));
  return peak;
}

int PlayerThreads() { return ThreadCount("plv-read") + ThreadCount("plv-audio-dec") + ThreadCount("plv-open"); }

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    std::filesystem::create_directories(dir_);
    heard_ = dir_ + "/heard.raw";
    // Read when the device opens: every test opens it afresh (all players of
    // the previous test are gone).
    setenv("SDL_DISKAUDIOFILE", heard_.c_str(), 1);
  }
  void TearDown() override {
    EXPECT_TRUE(PumpUntil([] { return PlayerThreads() == 0; }, 5s)) << "player threads left running";
    EXPECT_EQ(player::MixerChannel::OpenCount(), 0);
    std::filesystem::remove_all(dir_);
  }

  // A stereo tone of `seconds`, `hz` left and `hz` x 1.5 right.
  std::string Tone(const std::string& name, int hz, double seconds, int rate = 44100) {
    const std::string path = dir_ + "/" + name;
    fixtures::Ffmpeg(platform::Format("-f lavfi -i sine=frequency=%d:sample_rate=%d:duration=%g "
                                      "-f lavfi -i sine=frequency=%d:sample_rate=%d:duration=%g "
                                      "-filter_complex amerge=inputs=2 '%s'",
                                      hz, rate, seconds, hz * 3 / 2, rate, seconds, path.c_str()));
    return path;
  }
  Samples Heard() { return ReadRecording(heard_, 44100).samples; }

  std::string dir_;
  std::string heard_;
};

}  // namespace

TEST_F(PlayerTest, StartsWithTheDocumentedSettings) {
  TAVPlayer p;
  EXPECT_EQ(p.Timeout(), 30);
  EXPECT_EQ(p.ThreadCount(), 1);
  EXPECT_TRUE(p.FrameDrop());
  EXPECT_TRUE(p.RGBMode());
  EXPECT_EQ(p.LogLevel(), avlib::llWarning);
  EXPECT_EQ(p.ClockType(), player::clAudio);
  EXPECT_EQ(p.AudioDevice(), -1);
  EXPECT_EQ(p.AudioChannel(), player::Stero);
  EXPECT_EQ(p.StartTime(), AV_NOPTS_VALUE);
  EXPECT_EQ(p.EndTime(), AV_NOPTS_VALUE);
  EXPECT_EQ(p.AudioStreamIndex(), -1);
  EXPECT_EQ(p.ProgramCount(), 0);
  EXPECT_FALSE(p.Playing());
  p.SetVolume(1.5);
  EXPECT_EQ(p.Volume(), 1.0);
  p.SetVolume(-0.2);
  EXPECT_EQ(p.Volume(), 0.0);
  // Nothing open: the position reads 0 and writing it does nothing.
  EXPECT_EQ(p.Position(), 0.0);
  p.SetPosition(3);
  EXPECT_EQ(p.Position(), 0.0);
  EXPECT_THROW(p.SetAudioStreamIndex(0), platform::Exception);
  p.CloseMovie();  // nothing to close
}

// The device gets exactly what OnAudioBuffer sees (before the volume), on the
// mixer's thread; at Volume 0.5 every sample is halved.
TEST_F(PlayerTest, TheDeviceGetsTheDecodedSamplesAtTheVolume) {
  const std::string tone = Tone("tone.wav", 440, 2.0);
  for (const double volume : {1.0, 0.5}) {
    SCOPED_TRACE(volume);
    std::filesystem::remove(heard_);
    AudioTap tap;
    {
      TAVPlayer p;
      p.SetVolume(volume);
      tap.Attach(p);
      bool finished = false;
      p.OnPlaybackFinished = [&](TAVPlayer*) { finished = true; };
      p.OpenMovie(tone, false, true);
      EXPECT_TRUE(p.Playing());
      EXPECT_EQ(p.AudioStreamCount(), 1);
      ASSERT_TRUE(PumpUntil([&] { return finished; }, 10s));
      PumpFor(300ms);  // the last buffers leave the device
    }
    const Samples given = tap.Taken();
    EXPECT_FALSE(tap.onUiThread);
    Samples expected = given;
    for (int16_t& s : expected) s = static_cast<int16_t>(s * std::lround(volume * 128) / 128);
    const Samples heard = WithoutSilentFrames(Heard(), 2);
    expected = WithoutSilentFrames(expected, 2);
    EXPECT_EQ(given.size(), 2u * 44100 * 2);  // all of the 2 s, once
    ASSERT_GE(heard.size(), expected.size() * 9 / 10);
    const size_t n = std::min(heard.size(), expected.size());
    EXPECT_TRUE(std::equal(heard.begin(), heard.begin() + n, expected.begin()));
    EXPECT_NEAR(Frequency(given, 0, 44100), 440, 5);
    EXPECT_NEAR(Frequency(given, 1, 44100), 660, 5);
  }
}

TEST_F(PlayerTest, PanningPausingAndStepping) {
  const std::string tone = Tone("tone.wav", 440, 20.0);
  AudioTap tap;
  TAVPlayer p;
  tap.Attach(p);
  p.OpenMovie(tone, false, true);
  PumpFor(500ms);
  p.SetAudioChannel(player::Left);
  PumpFor(600ms);
  // Paused: zeros go out and OnAudioBuffer is not called.
  p.Pause();
  EXPECT_TRUE(p.Paused());
  PumpFor(200ms);
  const int callsWhenPaused = tap.Calls();
  const double positionWhenPaused = p.Position();
  PumpFor(500ms);
  EXPECT_EQ(tap.Calls(), callsWhenPaused);
  EXPECT_NEAR(p.Position(), positionWhenPaused, 0.001);
  // One step delivers one frame's worth and pauses again.
  p.StepForward();
  ASSERT_TRUE(PumpUntil([&] { return tap.Calls() > callsWhenPaused && p.Paused(); }, 2s));
  PumpFor(200ms);
  EXPECT_TRUE(p.Paused());
  const int callsAfterStep = tap.Calls();
  PumpFor(300ms);
  EXPECT_EQ(tap.Calls(), callsAfterStep);
  p.Play();
  PumpFor(300ms);
  EXPECT_GT(tap.Calls(), callsAfterStep);
  p.CloseMovie();
  EXPECT_FALSE(p.Playing());

  // Everything after the change of panning (the last 0.5 s of sound) has a
  // silent right side; before it both sides sounded.
  const Samples all = WithoutSilentFrames(Heard(), 2);
  ASSERT_GT(all.size(), 2u * 44100);
  const Samples panned(all.end() - 44100, all.end());
  EXPECT_GT(Peak(panned, 0), 1000);
  EXPECT_EQ(Peak(panned, 1), 0);
  const Samples start(all.begin(), all.begin() + 2 * 4410);
  EXPECT_GT(Peak(start, 0), 1000);
  EXPECT_GT(Peak(start, 1), 1000);
}

TEST_F(PlayerTest, TwoPlayersShareTheDeviceAndTheSecondOutlivesTheFirst) {
  const std::string low = Tone("low.wav", 300, 20.0);
  const std::string high = Tone("high.wav", 1200, 20.0);
  AudioTap first, second;
  auto a = std::make_unique<TAVPlayer>();
  TAVPlayer b;
  first.Attach(*a);
  second.Attach(b);
  a->OpenMovie(low, false, true);
  b.OpenMovie(high, false, true);
  EXPECT_EQ(player::MixerChannel::OpenCount(), 2);
  PumpFor(500ms);
  a.reset();  // destroying a playing player closes it
  EXPECT_EQ(player::MixerChannel::OpenCount(), 1);
  const int calls = second.Calls();
  PumpFor(500ms);
  EXPECT_GT(second.Calls(), calls + 5);
  EXPECT_NEAR(Frequency(second.Taken(), 0, 44100), 1200, 20);
  EXPECT_NEAR(Frequency(first.Taken(), 0, 44100), 300, 10);
  b.CloseMovie();
}

TEST_F(PlayerTest, LoopRestartsAfterEachEndOfPlayback) {
  const std::string tone = Tone("short.wav", 440, 0.6);
  TAVPlayer p;
  int finished = 0;
  p.OnPlaybackFinished = [&](TAVPlayer*) { ++finished; };
  p.SetLoop(true);
  p.OpenMovie(tone, false, true);
  ASSERT_TRUE(PumpUntil([&] { return finished >= 3; }, 10s));
  EXPECT_TRUE(p.Playing());
  // Each end is reported once: about one report per 0.6 s of play.
  PumpFor(1300ms);
  EXPECT_LE(finished, 3 + 3);
  EXPECT_GE(finished, 3 + 1);
}

// The failures of opening: the message, nothing left running, and the next
// open works.
TEST_F(PlayerTest, OpenFailuresReportTheirReasonAndLeaveNothingBehind) {
  const std::string good = Tone("good.wav", 440, 1.0);
  const std::string notMedia = dir_ + "/noise.mp3";
  {
    std::vector<char> bytes(4096);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    WriteFile(notMedia, bytes);
  }
  const std::string subtitlesOnly = dir_ + "/only.srt";
  {
    const std::string srt = "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n";
    WriteFile(subtitlesOnly, std::vector<char>(srt.begin(), srt.end()));
  }
  HttpServer files(HttpServer::Files(dir_));
  HttpServer stalled(HttpServer::Files(dir_));
  stalled.SetStall(true);
  struct Case {
    std::string url;
    std::string reason;  // after "Failed to open the file:"
    double seconds;      // the longest the open may take
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1/a.mp3", "Can not open file http://127.0.0.1:1/a.mp3 with error!", 5},
      {files.Url("/missing.mp3"), "Can not open file " + files.Url("/missing.mp3") + " with error!", 5},
      {notMedia, "Can not open file " + notMedia + " with error!", 5},
      {subtitlesOnly, "Could not open codecs", 5},
      {stalled.Url("/good.wav"), "Can not open file " + stalled.Url("/good.wav") + " with error!", 6},
  };
  TAVPlayer p;
  p.SetTimeout(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto started = std::chrono::steady_clock::now();
    try {
      p.OpenMovie(c.url, false, true);
      ADD_FAILURE() << "opened";
    } catch (const platform::Exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Failed to open the file:" + c.reason + " ", 0), 0u) << e.what();
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), c.seconds);
    EXPECT_FALSE(p.Playing());
    EXPECT_EQ(player::MixerChannel::OpenCount(), 0);
    // Threads that were joined leave the process a moment later.
    EXPECT_TRUE(PumpUntil([] { return PlayerThreads() == 0; }, 2s));

    // The same without blocking: OnConnectionError on the UI thread.
    std::string error;
    p.OnConnectionError = [&](TAVPlayer*, const std::string& text) {
      EXPECT_TRUE(platform::IsUiThread());
      error = text;
    };
    p.OpenMovie(c.url, false, false);
    ASSERT_TRUE(PumpUntil([&] { return !error.empty(); }, 10s));
    EXPECT_EQ(error, c.reason);
    p.CloseMovie();
    EXPECT_FALSE(p.Playing());
    p.OnConnectionError = nullptr;
  }
  // The stalled open timed out near the 2 s of Timeout, not at once.
  {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(p.OpenMovie(stalled.Url("/good.wav"), false, true), platform::Exception);
    EXPECT_GT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1.5);
  }
  bool started = false;
  p.OnStart = [&](TAVPlayer*) { started = true; };
  p.OpenMovie(good, false, true);
  EXPECT_TRUE(started);
  EXPECT_TRUE(p.Playing());
  EXPECT_EQ(player::MixerChannel::OpenCount(), 1);
}

// SDL, started for the sound, would take SIGINT and SIGTERM for an event
// queue nobody reads: the host could then not be stopped by them.
TEST_F(PlayerTest, LeavesTheHostsSignalHandlersAlone) {
  TAVPlayer p;
  p.OpenMovie(Tone("tone.wav", 440, 0.5), false, true);
  for (int signal : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    ASSERT_EQ(sigaction(signal, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL) << "signal " << signal;
  }
}

TEST_F(PlayerTest, ClosingAndReopeningNeverHangs) {
  const std::string tone = Tone("tone.wav", 440, 3.0);
  GrowingHls live(tone, dir_, 1, 2);
  HttpServer stalled(HttpServer::Files(dir_));
  stalled.SetStall(true);
  TAVPlayer p;
  // Fifty cycles on the live stream, opened blocking or not, closed at once
  // or after a little playing, or closed by the next open.
  for (int i = 0; i < 50; ++i) {
    p.OpenMovie(live.Url(), false, i % 3 == 0);
    PumpFor(std::chrono::milliseconds(i % 7 * 10));
    if (i % 5 == 0) continue;  // the next open closes this one
    p.CloseMovie();
  }
  // A close while an asynchronous open waits on a server that never answers.
  p.OpenMovie(stalled.Url("/tone.wav"), false, false);
  PumpFor(200ms);
  const auto started = std::chrono::steady_clock::now();
  p.CloseMovie();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1.0);
  // Handlers of the open's events that close the player, although the open
  // waits for them: the close follows when they return.
  for (bool block : {false, true}) {
    SCOPED_TRACE(block ? "blocking open" : "asynchronous open");
    int starts = 0;
    p.OnStart = [&](TAVPlayer* sender) {
      ++starts;
      sender->CloseMovie();
    };
    p.OpenMovie(live.Url(), false, block);
    EXPECT_TRUE(PumpUntil([&] { return starts == 1 && !p.Playing(); }, 5s));
  }
  p.OnStart = nullptr;
  std::string refusedReopen;
  p.OnConnectionError = [&](TAVPlayer* sender, const std::string&) {
    try {
      sender->OpenMovie(live.Url(), false, false);
    } catch (const platform::EAssertionFailed& e) {
      refusedReopen = e.what();
    }
    sender->CloseMovie();
  };
  p.OpenMovie("http://127.0.0.1:1/a.mp3", false, false);
  EXPECT_TRUE(PumpUntil([&] { return !refusedReopen.empty() && !p.Playing(); }, 5s)) << refusedReopen;
  p.OnConnectionError = nullptr;
  // Destroying a playing player.
  auto q = std::make_unique<TAVPlayer>();
  q->OpenMovie(live.Url(), false, true);
  PumpFor(300ms);
  q.reset();
}

TEST_F(PlayerTest, AudioFiltersChangedWhilePlayingApplyFromTheNextFrames) {
  const std::string tone = Tone("tone.wav", 440, 20.0);
  AudioTap tap;
  TAVPlayer p;
  tap.Attach(p);
  std::atomic<int> errors{0};
  p.OnLog = [&](TAVPlayer*, int level, const std::string&) {
    if (level <= AV_LOG_ERROR) ++errors;
  };
  p.OpenMovie(tone, false, true);
  PumpFor(400ms);
  const size_t before = tap.Taken().size();
  p.SetAudioFilters("volume=0.5");
  EXPECT_TRUE(p.FilterChanged());
  ASSERT_TRUE(PumpUntil([&] { return !p.FilterChanged(); }, 2s));
  PumpFor(400ms);
  const Samples taken = tap.Taken();
  const Samples early(taken.begin(), taken.begin() + before);
  const Samples late(taken.end() - 2 * 4410, taken.end());
  EXPECT_NEAR(Peak(late, 0) / Peak(early, 0), 0.5, 0.02);
  EXPECT_NEAR(Frequency(late, 0, 44100), 440, 10);
  EXPECT_EQ(errors.load(), 0);
  // A filter text that does not parse ends the sound, not the player.
  p.SetAudioFilters("nosuchfilter");
  ASSERT_TRUE(PumpUntil([&] { return errors.load() > 0; }, 2s));
  PumpFor(300ms);
  const int calls = tap.Calls();
  PumpFor(300ms);
  EXPECT_EQ(tap.Calls(), calls);
  EXPECT_TRUE(p.Playing());
  p.CloseMovie();
}

// Handlers that raise: the exception stays out of SDL and the media
// libraries, and playback goes on.
TEST_F(PlayerTest, HandlersThatRaiseDoNotStopPlayback) {
  const std::string tone = Tone("tone.wav", 440, 1.0);
  TAVPlayer p;
  std::atomic<int> calls{0};
  p.OnAudioBuffer = [&](TAVPlayer*, void*, int) {
    ++calls;
    throw std::runtime_error("handler failed");
  };
  p.OnLog = [](TAVPlayer*, int, const std::string&) { throw std::runtime_error("log handler failed"); };
  p.SetLogLevel(avlib::llDebug);  // plenty of lines
  bool finished = false;
  p.OnPlaybackFinished = [&](TAVPlayer*) { finished = true; };
  p.OpenMovie(tone, false, true);
  ASSERT_TRUE(PumpUntil([&] { return finished; }, 10s));
  EXPECT_GT(calls.load(), 10);
  p.CloseMovie();
  EXPECT_GT(Peak(Heard(), 0), 1000);
}

// Options a demuxer or decoder knows apply; a name nobody knows is ignored; a
// demuxer option that this input's demuxer does not take fails the open.
// EndTime inside the file ends playback there, once.
TEST_F(PlayerTest, OptionsAndThePlayableRange) {
  const std::string tone = Tone("tone.wav", 440, 5.0);
  AudioTap tap;
  TAVPlayer p;
  tap.Attach(p);
  p.Options().Add("nosuchoption=1");
  p.Options().Add("probesize=100000");
  p.SetEndTime(1000000);
  int finished = 0;
  p.OnPlaybackFinished = [&](TAVPlayer*) { ++finished; };
  p.OpenMovie(tone, false, true);
  EXPECT_DOUBLE_EQ(p.Duration(), 1.0);
  EXPECT_FALSE(p.Infinite());
  ASSERT_TRUE(PumpUntil([&] { return finished > 0; }, 5s));
  PumpFor(500ms);
  EXPECT_EQ(finished, 1);
  // About the first second came out (the packet that crosses the end included).
  const double seconds = tap.Taken().size() / 2.0 / 44100;
  EXPECT_GE(seconds, 0.95);
  EXPECT_LT(seconds, 1.2);
  EXPECT_LE(p.Position(), 1.0);
  p.CloseMovie();

  p.Options().Add("fix_teletext_pts=1");
  EXPECT_THROW(
      {
        try {
          p.OpenMovie(tone, false, true);
        } catch (const platform::Exception& e) {
          EXPECT_EQ(std::string(e.what()).rfind("Failed to open the file:Option fix_teletext_pts not found! ", 0), 0u)
              << e.what();
          throw;
        }
      },
      platform::Exception);
}
