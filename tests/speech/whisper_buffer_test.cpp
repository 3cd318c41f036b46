// Buffer runs with the real speech library and the generated model: segments
// reach the UI thread, batches gather while the worker is busy, pending
// samples survive a stop, and switching off or destroying the component while
// a recognition runs neither frees the context under it nor deadlocks.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <set>
#include <thread>

#include "platform/platform.h"
#include "speech/speech.h"
#include "speech/whisper_component.h"
#include "support/test_support.h"

using speech::TFMXWhisper;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

struct Segment {
  double from, to;
  std::string lang, text;
  bool onUiThread;
};

// A component with the test model and its segments collected.
struct Recorder {
  TFMXWhisper w;
  std::vector<Segment> segments;
  int whisperCalls = 0;  // each recognition reports progress 0 once, first

  explicit Recorder(bool activate = true) {
    w.Model = ModelPath();
    // One thread: whisper.cpp then starts no compute threads of its own, which
    // ThreadSanitizer cannot follow (its library is not instrumented).
    w.Threads = 1;
    w.OnSegment = [this](TFMXWhisper* sender, double from, double to, const std::string& lang,
                         const std::string& text) {
      EXPECT_EQ(sender, &w);
      segments.push_back({from, to, lang, text, platform::IsUiThread()});
    };
    w.OnProgress = [this](TFMXWhisper*, int32_t progress) {
      EXPECT_TRUE(platform::IsUiThread());
      if (progress == 0) ++whisperCalls;
    };
    if (activate) w.SetActive(true);
  }
  ~Recorder() {
    w.StopTranscribeBuffer();
  }
  size_t Pending() {
    auto& d = speech::ImplOf(w);
    std::lock_guard<std::mutex> lock(d.pendingLock);
    return d.pending.size();
  }
};

}  // namespace

TEST(SegmentTime, ConvertsTenMillisecondUnitsToTimeOfDay) {
  const double day = 86400.0;
  struct Case {
    int64_t t;
    double seconds;
  } cases[] = {{0, 0}, {250, 2.5}, {360000, 3600}, {1, 0.01}, {8639999, 86399.99},
               // A day or more keeps counting instead of wrapping to a small time.
               {8640000, 86400}, {9000000, 90000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_NEAR(speech::SegmentTimeToTime(c.t) * day, c.seconds, 1e-6);
  }
}

TEST(WhisperBuffer, SegmentsOfSpeechReachTheUiThread) {
  Recorder r;
  const std::vector<float> speechSamples = SpeechSamples();
  const double seconds = speechSamples.size() / 16000.0;
  r.w.TranscribeBuffer(speechSamples);
  ASSERT_TRUE(PumpUntil([&] { return r.whisperCalls >= 1 && !r.segments.empty() && r.Pending() == 0; }));
  PumpUntil([&] { return false; }, 300ms);  // let the recognition finish delivering
  for (const Segment& s : r.segments) {
    EXPECT_TRUE(s.onUiThread);
    EXPECT_FALSE(s.text.empty());
    EXPECT_TRUE(IsValidUtf8(s.text)) << s.text;
    EXPECT_FALSE(s.lang.empty());
    EXPECT_GE(s.from, 0.0);
    EXPECT_LE(s.from, s.to);
    // Times count from the batch's first sample; whisper.cpp decodes a batch in
    // one 30 s window, and a random model may place an end anywhere in it.
    EXPECT_LT(s.from * 86400.0, seconds);
    EXPECT_LE(s.to * 86400.0, 30.0);
  }
}

TEST(WhisperBuffer, SamplesHandedOverWhileBusyMakeOneBatch) {
  Recorder r;
  const std::vector<float> speechSamples = SpeechSamples();
  bool handedOver = false;
  r.w.OnSegment = [&](TFMXWhisper*, double, double, const std::string&, const std::string& text) {
    r.segments.push_back({0, 0, "", text, true});
    if (!handedOver) {
      // The worker is busy: it waits for this handler to return.
      handedOver = true;
      r.w.TranscribeBuffer(speechSamples);
      r.w.TranscribeBuffer(speechSamples);
    }
  };
  r.w.TranscribeBuffer(speechSamples);
  ASSERT_TRUE(PumpUntil([&] { return r.whisperCalls >= 2 && r.Pending() == 0; }));
  PumpFor(600ms);
  EXPECT_TRUE(handedOver);
  EXPECT_EQ(r.whisperCalls, 2) << "the two hand-overs must reach whisper.cpp as one batch";
}

TEST(WhisperBuffer, InactiveWorkerLeavesSamplesForTheNextRun) {
  Recorder r(/*activate=*/false);
  r.w.TranscribeBuffer(SpeechSamples());
  PumpFor(300ms);
  EXPECT_TRUE(r.segments.empty());
  EXPECT_EQ(r.whisperCalls, 0) << "an inactive component must not call whisper.cpp";
  EXPECT_EQ(r.Pending(), SpeechSamples().size());

  r.w.StopTranscribeBuffer();
  ASSERT_TRUE(PumpUntil([&] { return speech::ImplOf(r.w).workers.Count() == 0; }));
  EXPECT_EQ(r.Pending(), SpeechSamples().size()) << "stopping keeps the pending samples";

  // An empty hand-over starts a worker, which takes the kept samples.
  r.w.SetActive(true);
  r.w.TranscribeBuffer({});
  ASSERT_TRUE(PumpUntil([&] { return !r.segments.empty(); }));
  EXPECT_EQ(r.Pending(), 0u);
}

TEST(WhisperBuffer, DetectVoiceAcceptsEverything) {
  TFMXWhisper w;
  EXPECT_TRUE(w.DetectVoice(std::vector<float>(16000, 0.0f)));
  EXPECT_TRUE(w.DetectVoice({}));
}

TEST(WhisperBuffer, SwitchingOffDuringDeliveryKeepsTheRunSafe) {
  Recorder r;
  const std::vector<float> speechSamples = SpeechSamples();
  int afterOff = 0;
  r.w.OnSegment = [&](TFMXWhisper*, double, double, const std::string&, const std::string&) {
    // The worker waits for this handler inside its whisper call.
    if (r.w.Active()) r.w.SetActive(false);
    else ++afterOff;
  };
  r.w.TranscribeBuffer(speechSamples);
  ASSERT_TRUE(PumpUntil([&] { return !r.w.Active(); }));
  // More samples arrive after the stop: they wait while the component is off.
  r.w.TranscribeBuffer(speechSamples);
  PumpFor(500ms);
  EXPECT_EQ(r.Pending(), speechSamples.size());
  // Switching on again transcribes them with the new context.
  int segmentsAfter = 0;
  r.w.OnSegment = [&](TFMXWhisper*, double, double, const std::string&, const std::string&) { ++segmentsAfter; };
  r.w.SetActive(true);
  ASSERT_TRUE(PumpUntil([&] { return segmentsAfter > 0; }));
}

TEST(WhisperBuffer, DestroyingWhileWorkerRunsOrDeliversNeverDeadlocks) {
  const std::vector<float> speechSamples = SpeechSamples();
  // Destroy at different moments: before the first cycle, during recognition,
  // and while the worker waits for the UI thread to take a progress report.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    auto r = std::make_unique<Recorder>();
    std::atomic<bool> inRecognition{false};
    r->w.OnAbort = [&](TFMXWhisper*, bool&) { inRecognition = true; };
    r->w.TranscribeBuffer(speechSamples);
    if (round % 3 == 1) PumpUntil([&] { return inRecognition.load(); }, 10s);
    // Without serving the UI, the worker soon blocks delivering its first progress report.
    if (round % 3 == 2) std::this_thread::sleep_for(std::chrono::milliseconds(10 * round));
    r.reset();  // must return; the worker's pending UI calls are served meanwhile
  }
}

TEST(WhisperBuffer, RepeatedStartStopCyclesWithDeactivation) {
  Recorder r;
  const std::vector<float> all = SpeechSamples();
  const std::vector<float> speechSamples(all.begin(), all.begin() + all.size() / 4);
  for (int cycle = 0; cycle < 10; ++cycle) {
    r.w.SetActive(true);
    r.w.TranscribeBuffer(speechSamples);
    PumpFor(std::chrono::milliseconds(20 + 37 * cycle % 200));
    r.w.SetActive(false);  // as the window's stop does, without stopping the worker first
    r.w.TranscribeBuffer(speechSamples);
  }
  r.w.StopTranscribeBuffer();
  ASSERT_TRUE(PumpUntil([&] { return speech::ImplOf(r.w).workers.Count() == 0; }, 120s));
}

TEST(WhisperBuffer, ThrowingHandlerEndsOnlyThatWorker) {
  Recorder r;
  int calls = 0;
  r.w.OnSegment = [&](TFMXWhisper*, double, double, const std::string&, const std::string&) {
    ++calls;
    throw platform::Exception("handler failed");
  };
  r.w.TranscribeBuffer(SpeechSamples());
  ASSERT_TRUE(PumpUntil([&] { return speech::ImplOf(r.w).workers.Count() == 0; }));
  EXPECT_EQ(calls, 1) << "the recognition stops at the failing handler";
  // The next hand-over starts a fresh worker.
  r.w.OnSegment = [&](TFMXWhisper*, double, double, const std::string&, const std::string&) { ++calls; };
  r.w.TranscribeBuffer(SpeechSamples());
  ASSERT_TRUE(PumpUntil([&] { return calls > 1; }));
}

// Each segment tells where its run begins among the samples handed over:
// runs one after another, a run that holds two hand-overs, and a file run.
TEST(WhisperBuffer, SegmentsTellWhereTheirRunBegins) {
  Recorder r;
  const std::vector<float> speechSamples = SpeechSamples();
  const auto n = static_cast<int64_t>(speechSamples.size());
  std::vector<std::pair<int, int64_t>> seen;  // (recognition, offset) per segment
  r.w.OnSegment = [&](TFMXWhisper*, double, double, const std::string&, const std::string&) {
    seen.emplace_back(r.whisperCalls, r.w.RunSampleOffset());
    // The worker waits for this handler: what is handed over now makes the next run.
    if (seen.size() == 1 || (r.whisperCalls == 2 && seen[seen.size() - 2].first == 1)) {
      r.w.TranscribeBuffer(speechSamples);
      if (r.whisperCalls == 1) r.w.TranscribeBuffer(speechSamples);
    }
  };
  r.w.TranscribeBuffer(speechSamples);
  ASSERT_TRUE(PumpUntil([&] { return r.whisperCalls >= 3 && r.Pending() == 0 && seen.back().first == 3; }));
  // The buffer worker has ended, and with it the third recognition.
  r.w.StopTranscribeBuffer();
  ASSERT_TRUE(PumpUntil([&] { return speech::ImplOf(r.w).workers.Count() == 0; }));
  const std::string wav = MakeSpeechWav(TempDir() + ".wav");
  r.w.InputAudio = wav;
  std::atomic<bool> finished{false};
  r.w.OnFinish = [&](TFMXWhisper*) { finished = true; };
  r.w.Transcribe();
  ASSERT_TRUE(PumpUntil([&] { return finished.load(); }));
  std::remove(wav.c_str());

  const int64_t expected[] = {0, 0, n, 3 * n, 0};  // by recognition: the file run is the fourth
  std::set<int> runs;
  for (const auto& [run, offset] : seen) {
    ASSERT_GE(run, 1);
    ASSERT_LE(run, 4);
    EXPECT_EQ(offset, expected[run]) << "recognition " << run;
    runs.insert(run);
  }
  EXPECT_EQ(runs, (std::set<int>{1, 2, 3, 4}));
}
