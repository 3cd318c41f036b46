// The converter component with the real tool library: files and a live HLS
// stream over HTTP, stop/pause/resume, failures, handler exceptions,
// destruction during a run, and the events' contracts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

#include "convert/converter_run.h"
#include "support/http_server.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using convert::TAVConverter;
using Clock = std::chrono::steady_clock;

namespace {

// What the events of one converter delivered; UI thread unless noted.
struct Events {
  // The plain counters and strings are only touched on the UI thread that pumps events, where
  // audio buffers and errors arrive; the atomics below are written by the conversion thread and
  // read by the test.
  int audioBuffers = 0;
  int64_t audioBytes = 0;
  bool audioOffUiThread = false;
  std::atomic<int> completes{0};  // OnComplete runs on the conversion thread
  std::atomic<bool> completeOnUiThread{false};
  int errors = 0;
  // Each error overwrites these, so they hold the last one only; the tests count errors separately
  // to prove there was exactly one.
  std::string errorMsg, errorLog;
  int stopped = 0;

  // Replaces all four handlers; a test that assigns one of them after Connect overrides that one
  // and leaves the others counting here.
  void Connect(TAVConverter& c) {
    c.OnAudioBuffer = [this](TAVConverter*, void*, int size) {
      ++audioBuffers;
      audioBytes += size;
      if (!platform::IsUiThread()) audioOffUiThread = true;
    };
    c.OnComplete = [this](TAVConverter*) {
      completeOnUiThread = platform::IsUiThread();
      ++completes;
    };
    c.OnError = [this](TAVConverter*, const std::string& msg, const std::string& log, bool&) {
      ++errors;
      errorMsg = msg;
      errorLog = log;
    };
    c.OnStopped = [this](TAVConverter*) { ++stopped; };
  }
};

// The main window's settings.
void LiveSettings(TAVConverter& c, const std::string& url) {
  // Mono, 16 kHz, signed 16-bit: the byte count of the delivered audio then matches the 16-bit
  // mono reference file. With the "null" output format the test observes the audio only through
  // OnAudioBuffer.
  c.InputFiles().SetText(url);
  c.ConvertOptions().AudioOptions.AudioChannels = 1;
  c.ConvertOptions().AudioOptions.AudioSampleRate = 16000;
  c.ConvertOptions().AudioOptions.SetAudioSampleFmt(convert::sfS16);
  c.ConvertOptions().OutputFormat = "null";
  c.OutputFiles().SetText("capture.wav");
}

// Both are needed: the last event can fire before the thread has exited or before the state has
// gone back to csNone.
bool RunEnded(TAVConverter& c) { return !c.ThreadRunning() && c.State() == convert::csNone; }

class ConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh directory per test, removed in TearDown, so files from one test never reach another.
    dir_ = TempDir();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// A live stream: speech cut into 1 s segments, 4 published at once, then one per second.
std::unique_ptr<GrowingHls> LiveStream(const std::string& dir, int repeats = 4) {
  // `repeats` sets how long the speech is and so how many segments the stream grows to; 12 gives
  // room for pause and resume.
  return std::make_unique<GrowingHls>(MakeSpeechWav(dir + "/speech.wav", repeats), dir, 1, 4);
}

}  // namespace

TEST_F(ConverterTest, FileDeliversMono16kS16BuffersOnTheUiThreadThenCompletes) {
  const std::string wav = MakeSpeechWav(dir_ + "/speech.wav");
  TAVConverter c;
  Events e;
  e.Connect(c);
  LiveSettings(c, wav);
  // The run registers a logger for its thread and must remove it by the end; the count is compared
  // after completion.
  const size_t loggers = avlib::RegisteredLoggerCount();
  c.Convert();
  // Convert returns at once with the state set; the work and every event come later on the
  // conversion thread.
  EXPECT_EQ(c.State(), convert::csRunning);
  ASSERT_TRUE(PumpUntil([&] { return e.completes > 0 && RunEnded(c); }));
  // Lets a second OnComplete arrive if one were ever sent, so the exact count of one means
  // something.
  PumpFor(100ms);
  EXPECT_EQ(e.completes, 1);
  EXPECT_FALSE(e.completeOnUiThread);
  EXPECT_EQ(e.errors, 0);
  EXPECT_EQ(e.stopped, 0);
  EXPECT_GT(e.audioBuffers, 1);
  EXPECT_FALSE(e.audioOffUiThread);
  // Every sample of the file, as 16-bit mono.
  EXPECT_EQ(e.audioBytes, static_cast<int64_t>(ReadFile(TestDataPath("speech.raw")).size()));
  EXPECT_GT(c.Duration(), 0);
  EXPECT_EQ(c.Progress(), 100);
  EXPECT_EQ(avlib::RegisteredLoggerCount(), loggers);
}

TEST_F(ConverterTest, LiveHlsPausesResumesAndStopsPromptly) {
  // Twelve repeats keep the live stream growing long enough to cover both pauses and the final
  // stop.
  auto live = LiveStream(dir_, 12);
  TAVConverter c;
  Events e;
  e.Connect(c);
  LiveSettings(c, live->Url());
  c.Convert();
  ASSERT_TRUE(PumpUntil([&] { return e.audioBuffers > 5; }));
  EXPECT_FALSE(e.audioOffUiThread);

  c.Pause();
  EXPECT_EQ(c.State(), convert::csPaused);
  PumpFor(300ms);  // a buffer already on its way may still arrive
  const int held = e.audioBuffers;
  PumpFor(1500ms);
  // 1.5 s of pumping while paused must not add a single buffer.
  EXPECT_EQ(e.audioBuffers, held);

  c.Resume();
  EXPECT_EQ(c.State(), convert::csRunning);
  // New segments appear once a second, so resuming can take a few seconds to yield audio.
  ASSERT_TRUE(PumpUntil([&] { return e.audioBuffers > held; }, 10s));

  c.Pause();
  c.Stop();  // stopping while paused stops
  EXPECT_EQ(c.State(), convert::csStopped);
  const auto asked = Clock::now();
  ASSERT_TRUE(PumpUntil([&] { return e.stopped > 0; }, 10s));
  // The run ends within a second; the bound leaves room for sanitizer builds.
  EXPECT_LT(Clock::now() - asked, 3s);
  // By the time OnStopped has fired, the state is back to idle.
  EXPECT_EQ(c.State(), convert::csNone);
  EXPECT_EQ(e.errors, 0);
}

TEST_F(ConverterTest, FailuresReachOnErrorOnceAndLeaveTheConverterIdle) {
  struct Case {
    const char* name;
    std::function<void(TAVConverter&)> setup;
    std::string errorMsg;   // exact, or empty for the tool library's failures
    std::string logPart;    // part of lastestErrorLog
  };
  const Case cases[] = {
      {"refused connection", [](TAVConverter& c) { LiveSettings(c, "http://127.0.0.1:1/live.m3u8"); }, "",
       "Connection refused"},
      {"no input file", [](TAVConverter& c) { LiveSettings(c, ""); c.InputFiles().Clear(); },
       "At least one input file must be specified", ""},
      {"format count", [](TAVConverter& c) {
         LiveSettings(c, "a.wav");
         c.InputFiles().Add("b.wav");
         c.ConvertOptions().InputFormats.SetText("wav");
       }, "Input Formats count not equal to input files count", ""},
  };
  const size_t loggers = avlib::RegisteredLoggerCount();
  // Each case gets its own converter and handlers, so one failure cannot leak into the next.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TAVConverter c;
    Events e;
    e.Connect(c);
    k.setup(c);
    c.Convert();  // never raises here: the run fails on its own thread
    ASSERT_TRUE(PumpUntil([&] { return e.errors > 0 && RunEnded(c); }));
    PumpFor(100ms);
    EXPECT_EQ(e.errors, 1);
    EXPECT_EQ(e.completes, 0);
    EXPECT_EQ(e.errorMsg, k.errorMsg);
    // An empty logPart is always found because find("") returns 0, so this check only constrains
    // the refused connection.
    EXPECT_NE(e.errorLog.find(k.logPart), std::string::npos) << e.errorLog;
    // Only the tool library's own failures are checked against LastErrorMessage; the validation
    // errors carry an exact message instead.
    if (!k.logPart.empty()) {
      EXPECT_EQ(c.LastErrorMessage(), e.errorLog);
    }
    EXPECT_EQ(c.State(), convert::csNone);
    // Failed runs must unregister their logger as well.
    EXPECT_EQ(avlib::RegisteredLoggerCount(), loggers);
  }
}

TEST_F(ConverterTest, AHandlerExceptionStopsTheRunAndIsReportedOnce) {
  const std::string wav = MakeSpeechWav(dir_ + "/speech.wav", 3);
  TAVConverter c;
  Events e;
  e.Connect(c);
  // This handler replaces the one Connect set, so e.audioBuffers stays 0 here and `buffers` does
  // the counting.
  int buffers = 0;
  c.OnAudioBuffer = [&](TAVConverter*, void*, int) {
    if (++buffers == 3) throw platform::Exception("handler failed");
  };
  LiveSettings(c, wav);
  c.Convert();
  ASSERT_TRUE(PumpUntil([&] { return e.errors > 0 && RunEnded(c); }));
  PumpFor(200ms);
  EXPECT_EQ(e.errors, 1);
  // The exception's message becomes the error message that OnError receives.
  EXPECT_EQ(e.errorMsg, "handler failed");
  EXPECT_EQ(e.completes, 0);
  EXPECT_EQ(buffers, 3);  // nothing more was delivered after the failure
  EXPECT_EQ(c.State(), convert::csNone);
}

TEST_F(ConverterTest, ConvertIsRefusedWhileARunIsActiveAndWaitsForAStoppedOne) {
  auto live = LiveStream(dir_);
  TAVConverter c;
  Events e;
  e.Connect(c);
  LiveSettings(c, live->Url());
  c.Convert();
  ASSERT_TRUE(PumpUntil([&] { return e.audioBuffers > 0; }));
  // A second Convert while the first run is still going is refused with an exception.
  EXPECT_THROW(c.Convert(), platform::Exception);
  c.Stop();
  c.Convert();  // the stopped run ends first, then the new one starts
  // Checked without pumping: the first run's OnStopped was delivered before the second Convert
  // returned.
  EXPECT_EQ(e.stopped, 1);
  const int before = e.audioBuffers;
  ASSERT_TRUE(PumpUntil([&] { return e.audioBuffers > before; }));
  c.Stop();
  ASSERT_TRUE(PumpUntil([&] { return e.stopped == 2; }));
  EXPECT_EQ(e.errors, 0);
}

TEST_F(ConverterTest, DestroyingDuringARunStopsItAndWaitsForItsThread) {
  auto live = LiveStream(dir_);
  // 0 destroys before any buffer, 1 right after the first, 5 after several.
  for (int moment : {0, 1, 5}) {
    SCOPED_TRACE(moment);
    auto c = std::make_unique<TAVConverter>();
    Events e;
    e.Connect(*c);
    LiveSettings(*c, live->Url());
    c->Convert();
    ASSERT_TRUE(PumpUntil([&] { return e.audioBuffers >= moment; }));
    // Destroying the converter here is what stops the run; it must not return while the thread
    // still delivers.
    c.reset();
    const int after = e.audioBuffers;
    PumpFor(200ms);
    // The events object outlives the converter, so any late delivery would show up in these
    // counters.
    EXPECT_EQ(e.audioBuffers, after);
    EXPECT_EQ(e.stopped, 0);  // no event once destruction began
  }
}

TEST_F(ConverterTest, FiftyStartStopCyclesLeaveNoThreadOrLogger) {
  const std::string wav = MakeSpeechWav(dir_ + "/speech.wav", 20);
  const int threads = ThreadCount();
  const size_t loggers = avlib::RegisteredLoggerCount();
  TAVConverter c;
  Events e;
  e.Connect(c);
  LiveSettings(c, wav);
  for (int i = 0; i < 50; ++i) {
    c.Convert();
    // Odd cycles wait up to 2 s for audio (the result is ignored), even ones stop at once, so
    // stops land both before and after audio starts.
    if (i % 2) PumpUntil([&] { return e.audioBuffers > 0; }, 2s);
    c.Stop();
  }
  // Each of the 50 stops yields exactly one OnStopped, and no errors.
  ASSERT_TRUE(PumpUntil([&] { return e.stopped == 50; }));
  EXPECT_EQ(e.errors, 0);
  EXPECT_EQ(avlib::RegisteredLoggerCount(), loggers);
  // Threads may take a moment to leave the process, so the count is polled for up to 5 s.
  EXPECT_TRUE(PumpUntil([&] { return ThreadCount() <= threads; }, 5s)) << ThreadCount() << " > " << threads;
}

TEST_F(ConverterTest, ProgressFollowsTheTimeWindow) {
  struct Case {
    int64_t start, recording;  // microseconds
    double total, converted;   // seconds
    int32_t percent;
  };
  const Case cases[] = {
      {0, INT64_MAX, 200, 50, 25},
      {0, INT64_MAX, 0, 50, 0},          // nothing known about the length
      {0, 100000000, 200, 50, 50},       // the first 100 s
      {50000000, INT64_MAX, 200, 75, 50},  // from 50 s on: 150 s
      {200000000, INT64_MAX, 200, 10, 0},  // the window is empty
      {0, 0, 200, 50, 25},                 // no recording limit
  };
  for (const Case& k : cases) {
    TAVConverter c;
    c.ConvertOptions().StartTime = k.start;
    c.ConvertOptions().RecordingTime = k.recording;
    // Converted seconds come first, then the total. The percentage is converted time over the
    // window left by StartTime and RecordingTime, e.g. 75 s out of the 150 s after a 50 s start
    // gives 50.
    convert::ConverterCallbacks::Progress(&c, k.converted, k.total);
    convert::ConverterCallbacks::Progress(&c, std::nan(""), std::nan(""));  // counts as 0: keeps the maxima
    EXPECT_EQ(c.Progress(), k.percent) << k.start << " " << k.recording << " " << k.total;
  }
}

TEST_F(ConverterTest, TheCallbackRecordHasSlotsOnlyForAssignedBufferEvents) {
  TAVConverter c;
  TConvertCallbacks r = convert::ConverterCallbacks::Make(c);
  EXPECT_EQ(r.context, &c);
  EXPECT_EQ(r.reserved0, 0);
  EXPECT_EQ(r.reserved1, 1);
  EXPECT_NE(r.queryState, nullptr);
  EXPECT_NE(r.progress, nullptr);
  EXPECT_NE(r.complete, nullptr);
  EXPECT_NE(r.error, nullptr);
  // With no buffer handlers assigned, both buffer slots stay empty.
  EXPECT_EQ(r.videoBuffer, nullptr);
  EXPECT_EQ(r.audioBuffer, nullptr);
  c.OnAudioBuffer = [](TAVConverter*, void*, int) {};
  c.OnVideoBuffer = [](TAVConverter*, avlib::TAVBitmap&, double, bool&) {};
  // Make reads the handlers when it is called, so the record is rebuilt after assigning them.
  r = convert::ConverterCallbacks::Make(c);
  EXPECT_NE(r.videoBuffer, nullptr);
  EXPECT_NE(r.audioBuffer, nullptr);

  // The state query's answers.
  int32_t action = 0;
  EXPECT_EQ(r.queryState(&c, &action), convert::csNone);
  EXPECT_EQ(action, 0);
  // Stop and Pause on an idle converter change nothing: the query still answers csNone with action
  // 0.
  c.Stop();  // idle: nothing to stop
  c.Pause();
  EXPECT_EQ(r.queryState(&c, &action), convert::csNone);
  EXPECT_EQ(action, 0);
}

// Planar audio reaches the handler interleaved, with the size of all channels.
TEST_F(ConverterTest, PlanarAudioIsHandedOverInterleaved) {
  TAVConverter c;
  std::vector<int16_t> got;
  c.OnAudioBuffer = [&](TAVConverter*, void* data, int size) {
    // Size is in bytes: 3 samples × 2 channels × 2 bytes = 12, so 6 int16 values are copied.
    got.assign(static_cast<int16_t*>(data), static_cast<int16_t*>(data) + size / 2);
  };
  AVFrame* frame = avlib::avutil.av_frame_alloc();
  frame->format = AV_SAMPLE_FMT_S16P;
  frame->nb_samples = 3;
  frame->sample_rate = 16000;
  // Two channels with the default layout; S16P keeps each channel in its own plane, data[0] and
  // data[1].
  avlib::avutil.av_channel_layout_default(&frame->ch_layout, 2);
  ASSERT_EQ(avlib::avutil.av_frame_get_buffer(frame, 0), 0);
  const int16_t left[] = {1, 2, 3}, right[] = {-1, -2, -3};
  std::memcpy(frame->data[0], left, sizeof left);
  std::memcpy(frame->data[1], right, sizeof right);
  convert::ConverterCallbacks::AudioBuffer(&c, frame);
  // Interleaving pairs the samples: left 1, right -1, then 2, -2, then 3, -3.
  EXPECT_EQ(got, (std::vector<int16_t>{1, -1, 2, -2, 3, -3}));
  avlib::avutil.av_frame_free(&frame);
}

// A picture with padded rows is handed over packed; a change comes back into it.
TEST_F(ConverterTest, AChangedPictureGoesBackIntoThePaddedFrame) {
  TAVConverter c;
  double stamp = 0;
  c.OnVideoBuffer = [&](TAVConverter*, avlib::TAVBitmap& bitmap, double timeStamp, bool& modified) {
    stamp = timeStamp;
    auto* px = static_cast<uint32_t*>(bitmap.Buffer());
    for (int i = 0; i < bitmap.VideoWidth() * bitmap.VideoHeight(); ++i) px[i] = 0xFFFF0000u;  // opaque red
    modified = true;
  };
  AVFrame* frame = avlib::avutil.av_frame_alloc();
  frame->format = AV_PIX_FMT_BGRA;
  frame->width = 3;
  frame->height = 2;
  // 64-byte alignment pads each row: 3 pixels × 4 bytes is 12 bytes, and the assertion below makes
  // sure linesize is larger, so padding exists.
  ASSERT_EQ(avlib::avutil.av_frame_get_buffer(frame, 64), 0);
  ASSERT_GT(frame->linesize[0], 12);
  // The whole buffer is zeroed, padding included, so padding left untouched still reads 0
  // afterwards.
  std::memset(frame->data[0], 0, static_cast<size_t>(frame->linesize[0]) * 2);
  int32_t modified = 0;
  // The modified flag comes back as 1 because the handler set it to true.
  convert::ConverterCallbacks::VideoBuffer(&c, frame, 1.5, &modified);
  EXPECT_EQ(modified, 1);
  EXPECT_EQ(stamp, 1.5);
  for (int y = 0; y < 2; ++y) {
    // Rows are stepped by linesize, not by width × 4, which is how the padding is skipped.
    const auto* row = reinterpret_cast<const uint32_t*>(frame->data[0] + y * frame->linesize[0]);
    for (int x = 0; x < 3; ++x) EXPECT_EQ(row[x], 0xFFFF0000u);
    EXPECT_EQ(row[3], 0u);  // the padding is left alone
  }
  avlib::avutil.av_frame_free(&frame);
}
