// File runs with the real speech library and the generated model: the file's
// checks in order, the mixdown to mono, segments on the UI thread and OnFinish
// on the worker, and a run that outlives switching the component off.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/platform.h"
#include "speech/speech.h"
#include "speech/whisper_component.h"
#include "support/test_support.h"
#include "support/wav_bytes.h"

using speech::TFMXWhisper;
using namespace testing_support;

namespace {

// A component with the test model that counts segments and finishes.
struct FileRun {
  TFMXWhisper w;
  std::atomic<int> segments{0};
  std::atomic<int> segmentsOffUi{0};
  std::atomic<int> finishes{0};
  std::atomic<int> finishesOnUi{0};
  std::atomic<int> segmentsAtFinish{-1};

  explicit FileRun(bool activate = true) {
    w.Model = ModelPath();
    w.Threads = 1;  // no compute threads of whisper.cpp's own, which ThreadSanitizer cannot follow
    w.OnSegment = [this](TFMXWhisper*, double, double, const std::string&, const std::string&) {
      if (!platform::IsUiThread()) ++segmentsOffUi;
      ++segments;
    };
    w.OnFinish = [this](TFMXWhisper* sender) {
      EXPECT_EQ(sender, &w);
      if (platform::IsUiThread()) ++finishesOnUi;
      segmentsAtFinish = segments.load();
      ++finishes;
    };
    if (activate) w.SetActive(true);
  }

  // Transcribes `path` and serves the UI until the run has finished.
  void TranscribeAndWait(const std::string& path) {
    const int before = finishes;
    w.InputAudio = path;
    w.Transcribe();
    ASSERT_TRUE(PumpUntil([&] { return finishes > before; }));
  }

  std::vector<float> Samples() {
    auto& d = speech::ImplOf(w);
    std::lock_guard<std::mutex> lock(d.fileLock);
    return d.fileSamples ? *d.fileSamples : std::vector<float>{};
  }
};

std::string TranscribeError(TFMXWhisper& w, const std::string& inputAudio) {
  w.InputAudio = inputAudio;
  try {
    w.Transcribe();
  } catch (const platform::Exception& e) {
    return e.what();
  }
  return "";
}

Bytes Wav(uint16_t channels, uint32_t rate, uint16_t bits, const Bytes& data) {
  return RiffFile({Chunk("fmt ", FmtPayload(channels, rate, bits)), Chunk("data", data)});
}

}  // namespace

TEST(WhisperFile, SpeechFileDeliversSegmentsThenFinishesOnTheWorker) {
  FileRun r;
  r.TranscribeAndWait(TestDataPath("speech.wav"));
  EXPECT_GT(r.segments, 0);
  EXPECT_EQ(r.segmentsOffUi, 0) << "segments reach the UI thread";
  EXPECT_EQ(r.finishes, 1);
  EXPECT_EQ(r.finishesOnUi, 0) << "OnFinish runs on the worker thread";
  EXPECT_EQ(r.segmentsAtFinish, r.segments) << "OnFinish comes after the last segment";

  // Mono samples are the 16-bit values divided by 32678.
  const std::vector<char> raw = ReadFile(TestDataPath("speech.raw"));
  const std::vector<float> samples = r.Samples();
  ASSERT_EQ(samples.size(), raw.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto value = static_cast<int16_t>(static_cast<uint8_t>(raw[2 * i]) | static_cast<uint8_t>(raw[2 * i + 1]) << 8);
    ASSERT_EQ(samples[i], static_cast<float>(value / 32678.0)) << i;
  }
}

TEST(WhisperFile, ChecksRunInOrderWithTheirMessages) {
  TFMXWhisper w;  // inactive: the file's checks come first
  const Bytes mono16 = Pcm16({1, 2, 3});
  struct Case {
    const char* what;
    bool diarize;
    std::string path;
    std::string message;
  } cases[] = {
      {"only blanks", false, " \t ", "No Input Audio file specified"},
      {"empty", false, "", "No Input Audio file specified"},
      {"the reader's own error", false, WriteTemp(RiffFile({}, "RIFX")), "Error read RIFF header"},
      {"44.1 kHz", false, WriteTemp(Wav(1, 44100, 16, mono16)), "WAV file must be 16000 Hz"},
      {"8-bit", false, WriteTemp(Wav(1, 16000, 8, {1, 2})), "WAV file must be 16-bit"},
      {"3 channels before the rate", false, WriteTemp(Wav(3, 44100, 8, {1, 2, 3})), "WAV file must be mono or stereo"},
      {"no format: no channels", false, WriteTemp(RiffFile({Chunk("junk", {})})), "WAV file must be mono or stereo"},
      {"mono with Diarize before the rate", true, WriteTemp(Wav(1, 44100, 16, mono16)),
       "WAV file must be stereo for diarization"},
      {"stereo with Diarize", true, WriteTemp(Wav(2, 44100, 16, Pcm16({1, 2}))), "WAV file must be 16000 Hz"},
      {"no data chunk", false, WriteTemp(RiffFile({Chunk("fmt ", FmtPayload(1, 16000, 16))})), "WAV file has no data chunk"},
      {"data split by an earlier format", false,
       WriteTemp(RiffFile({Chunk("fmt ", FmtPayload(1, 16000, 8)), Chunk("data", {1, 2, 3}),
                           Chunk("fmt ", FmtPayload(1, 16000, 16))})),
       "WAV data does not match its format"},
      {"a good file on an inactive component", false, WriteTemp(Wav(1, 16000, 16, mono16)), "Whisper is not active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    w.Diarize = c.diarize;
    EXPECT_EQ(TranscribeError(w, c.path), c.message);
  }
  EXPECT_EQ(speech::ImplOf(w).workers.Count(), 0) << "no check starts a worker";
}

TEST(WhisperFile, ChannelsMixDownWithTheDivisor32678) {
  FileRun r;
  struct Case {
    const char* what;
    uint16_t channels;
    Bytes data;
    std::vector<double> expected;
  } cases[] = {
      {"stereo", 2, Pcm16({1000, 3000, -32768, -32768, 32767, 1}), {0.061203, -1.002754, 0.501377}},
      {"mono", 1, Pcm16({-32768, 0, 32767}), {-1.002754, 0.0, 1.002724}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = WriteTemp(Wav(c.channels, 16000, 16, c.data));
    r.TranscribeAndWait(path);
    const std::vector<float> first = r.Samples();
    ASSERT_EQ(first.size(), c.expected.size());
    for (size_t i = 0; i < first.size(); ++i) EXPECT_NEAR(first[i], c.expected[i], 1e-6) << i;
    EXPECT_EQ(first[0], static_cast<float>(static_cast<double>(c.channels == 2 ? 4000.0f : -32768.0f) / 32678.0 / c.channels));

    // A failed check leaves the samples as they were; a second run gives the same ones.
    EXPECT_EQ(TranscribeError(r.w, WriteTemp(Wav(c.channels, 8000, 16, c.data))), "WAV file must be 16000 Hz");
    EXPECT_EQ(r.Samples(), first);
    r.TranscribeAndWait(path);
    EXPECT_EQ(r.Samples(), first);
  }
}

TEST(WhisperFile, EmptyDataChunkStillFinishes) {
  FileRun r;
  r.TranscribeAndWait(WriteTemp(Wav(1, 16000, 16, {})));
  EXPECT_EQ(r.finishes, 1);
  EXPECT_TRUE(r.Samples().empty());
}

TEST(WhisperFile, RunOutlivesSwitchingOffAndDestroyingReturns) {
  {
    FileRun r;
    r.w.InputAudio = TestDataPath("speech.wav");
    r.w.Transcribe();
    r.w.SetActive(false);  // the run keeps its context until whisper.cpp returns
    ASSERT_TRUE(PumpUntil([&] { return r.finishes == 1; }));
    EXPECT_GT(r.segments, 0);
  }
  // Destroyed while the run works or waits for the UI thread: the destructor
  // serves the worker's calls, and OnFinish is not raised on a dying component.
  for (int round = 0; round < 3; ++round) {
    auto r = std::make_unique<FileRun>();
    r->w.InputAudio = TestDataPath("speech.wav");
    r->w.Transcribe();
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
    r.reset();
  }
}

// A second Transcribe while the first still works: each run keeps its own
// samples, and both finish.
TEST(WhisperFile, OverlappingRunsBothFinish) {
  FileRun r;
  r.w.InputAudio = TestDataPath("speech.wav");
  r.w.Transcribe();
  r.w.InputAudio = WriteTemp(Wav(2, 16000, 16, Pcm16({1000, 3000})));
  r.w.Transcribe();
  ASSERT_TRUE(PumpUntil([&] { return r.finishes == 2; }));
  EXPECT_EQ(r.Samples().size(), 1u) << "the component keeps the last run's samples";
  EXPECT_EQ(r.finishesOnUi, 0);
}
