// Voice-activity detection through the real window: the trained VAD model
// found by its bare name in the model search places, speech between pink
// noise and chords served over HTTP on 127.0.0.1, the real converter and
// player, and whisper with the generated model. Skipped without the trained
// model (PARLIVOX_VAD_MODEL).
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "app/form_main.h"
#include "speech/whisper_component.h"
#include "support/http_server.h"
#include "support/speech_amid_noise.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kVadName = "ggml-silero-v6.2.0.bin";

class VadTranscription : public ::testing::Test {
 protected:
  void SetUp() override {
    if (VadModelPath().empty()) GTEST_SKIP() << kNoVadModel;
    dir_ = TempDir();
    fs::create_directories(dir_ + "/served");
    // The model cache of the search places is a directory of this test's own.
    if (const char* cache = std::getenv("XDG_CACHE_HOME")) savedCache_ = cache;
    setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
    cachedModel_ = dir_ + "/cache/parlivox/models/" + kVadName;
    form_.show();
    form_.edtModel->setText(QString::fromStdString(ModelPath()));
    form_.wis.Threads = 1;  // no whisper.cpp compute threads, which ThreadSanitizer cannot follow
  }
  void TearDown() override {
    if (dir_.empty()) return;
    if (savedCache_)
      setenv("XDG_CACHE_HOME", savedCache_->c_str(), 1);
    else
      unsetenv("XDG_CACHE_HOME");
    fs::remove_all(dir_);
  }

  void Press() { QTest::mouseClick(form_.btnPlay, Qt::LeftButton); }
  bool Quiet() { return !form_.converter.ThreadRunning() && speech::ImplOf(form_.wis).workers.Count() == 0; }
  static void Place(const std::string& path, const std::vector<char>& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, bytes);
  }

  std::string dir_;
  std::optional<std::string> savedCache_;
  std::string cachedModel_;
  TFormMain form_;
};

// Each batch is recognised before the converter goes on, so the segments
// delivered meanwhile are known to be that batch's; their times are moved to
// the stream's by the samples handed over before it.
struct BatchRecorder {
  TFormMain& form;
  size_t handedOver = 0;
  double batchStart = 0;
  std::vector<TStretch> segments;  // in seconds of the stream

  explicit BatchRecorder(TFormMain& f) : form(f) {
    auto original = form.converter.OnAudioBuffer;
    form.converter.OnAudioBuffer = [this, original](convert::TAVConverter* sender, void* buffer, int size) {
      const size_t before = form.samples.size() + static_cast<size_t>(size / 2);
      original(sender, buffer, size);
      if (!form.samples.empty() || before == 0) return;
      batchStart = handedOver / 16000.0;
      handedOver += before;
      ASSERT_TRUE(PumpUntil([this] { return Recognised(); }, 5min));
    };
    form.wis.OnSegment = [this](speech::TFMXWhisper* sender, speech::TTime from, speech::TTime to,
                                const std::string& lang, const std::string& text) {
      form.wisSegment(sender, from, to, lang, text);
      segments.push_back({batchStart + from * 86400.0, batchStart + to * 86400.0});
    };
  }

  // The worker has taken the batch and finished recognising it.
  bool Recognised() {
    auto& d = speech::ImplOf(form.wis);
    {
      std::lock_guard<std::mutex> lock(d.pendingLock);
      if (!d.pending.empty()) return false;
    }
    if (!d.runLock.try_lock()) return false;
    d.runLock.unlock();
    return true;
  }
};

}  // namespace

// Found in the model cache or the working directory, the model switches
// detection on; found nowhere, the window transcribes as before; a broken one
// is reported and the window stays Idle.
TEST_F(VadTranscription, TheModelIsLookedUpByItsNameAtEachStart) {
  const std::vector<char> model = ReadFile(VadModelPath());
  const std::string workDir = dir_ + "/work";
  const fs::path savedWorkDir = fs::current_path();
  form_.edtUrl->setText(QString::fromStdString(MakeSpeechWav(dir_ + "/speech.wav")));
  struct Case {
    const char* what;
    std::string place;  // where the model file goes; empty: nowhere
    bool broken;
  };
  for (const Case& c : {Case{"in the model cache", cachedModel_, false},
                        Case{"in the working directory", workDir + "/" + kVadName, false}, Case{"nowhere", "", false},
                        Case{"broken, in the model cache", cachedModel_, true}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ + "/cache");
    fs::create_directories(workDir);
    fs::current_path(workDir);
    if (!c.place.empty()) Place(c.place, c.broken ? std::vector<char>(model.begin(), model.begin() + 1000) : model);
    Press();
    fs::current_path(savedWorkDir);
    EXPECT_EQ(form_.wis.VadModel, c.place);
    if (c.broken) {
      EXPECT_EQ(form_.btnPlay->text(), "Play BBC World Service");
      QMessageBox* box = form_.findChild<QMessageBox*>("errorBox");
      ASSERT_NE(box, nullptr);
      EXPECT_TRUE(box->text().startsWith(QString::fromStdString("Not a Silero VAD model: " + c.place)))
          << box->text().toStdString();
      box->close();
      PumpFor(100ms);  // the closed box goes
    } else {
      EXPECT_EQ(form_.btnPlay->text(), "Stop");
      Press();
    }
    EXPECT_FALSE(form_.wis.Active());
    ASSERT_TRUE(PumpUntil([&] { return Quiet(); }, 60s));
    if (!c.place.empty()) fs::remove(c.place);
  }
}

// The served signal is speech between stretches of pink noise and chords:
// with the model in the cache, every segment lies within the speech, at its
// time in the stream, and both stretches of speech give text.
TEST_F(VadTranscription, SegmentsComeOnlyFromTheSpeechOfAServedStream) {
  const TSpeechAmidNoise& signal = SpeechAmidNoise();
  fs::copy_file(signal.wav, dir_ + "/served/stream.wav");
  Place(cachedModel_, ReadFile(VadModelPath()));
  HttpServer server(HttpServer::Files(dir_ + "/served"));
  BatchRecorder recorder(form_);
  form_.edtUrl->setText(QString::fromStdString(server.Url("/stream.wav")));
  Press();
  ASSERT_EQ(form_.btnPlay->text(), "Stop");
  EXPECT_EQ(form_.wis.VadModel, cachedModel_);
  // The conversion ends with the file; the samples after the last batch stay pending.
  ASSERT_TRUE(PumpUntil([&] { return !form_.converter.ThreadRunning(); }, 10min));
  EXPECT_GE(recorder.handedOver, signal.samples.size() - 2 * kBatchSamples);
  Press();
  ASSERT_TRUE(PumpUntil([&] { return Quiet(); }, 60s));

  EXPECT_EQ(static_cast<size_t>(form_.lstSegment->count()), recorder.segments.size());
  ExpectSegmentsOnlyInSpeech(signal, recorder.segments);
}
