#include "protocol_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "avlib/avlib.h"
#include "convert/convert.h"
#include "player/mixer.h"
#include "player/player.h"
#include "support/disk_audio.h"
#include "support/test_support.h"

using namespace testing_support;

namespace protocols_test {

class LogCapture::Collector : public avlib::IAVLogger {
 public:
  void DoLog(int, const std::string& text) override {
    std::lock_guard lock(mutex_);
    text_ += text + "\n";
  }
  int GetAVLogLevel() override { return AV_LOG_INFO; }
  std::string Text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;  // guards text_
  std::string text_;
};

LogCapture::LogCapture() : collector_(std::make_shared<Collector>()) {
  avlib::RegisterLogger(avlib::CurrentThreadId(), collector_);
}
LogCapture::~LogCapture() { avlib::UnregisterLogger(avlib::CurrentThreadId()); }
std::string LogCapture::Text() const { return collector_->Text(); }

int PlayToEnd(const std::string& url, const std::string& heardPath, std::chrono::milliseconds limit) {
  setenv("SDL_DISKAUDIOFILE", heardPath.c_str(), 1);  // read when the device opens
  player::TAVPlayer p;
  bool finished = false;
  p.OnPlaybackFinished = [&](player::TAVPlayer*) { finished = true; };
  p.OpenMovie(url, false, true);
  const int rate = player::MixerChannel::DeviceRate();
  PumpUntil([&] { return finished; }, limit);
  PumpFor(std::chrono::milliseconds(300));  // the last buffers leave the device
  p.CloseMovie();
  return rate;
}

void ExpectHeardAs(const std::string& heardPath, int rate, const std::string& file) {
  ASSERT_GT(rate, 0);
  const Pcm heard = ReadRecording(heardPath, rate);
  const Pcm reference = DecodeReference(file, rate, 2);
  const Comparison cmp = Compare(heard, reference);
  EXPECT_GE(cmp.correlation, 0.99);
  const double span = (*EndOfSound(reference, 16) - *FirstSound(reference, 16)) / double(rate);
  EXPECT_NEAR(cmp.seconds, span, 0.05);
  EXPECT_LE(cmp.inserted, 0.0);
  EXPECT_LE(cmp.removed, 0.0);
  EXPECT_EQ(cmp.unmatched, 0);
}

Conversion Convert(const std::string& url, std::chrono::milliseconds limit) {
  Conversion result;
  std::atomic<bool> completed{false};  // OnComplete runs on the conversion thread
  convert::TAVConverter c;
  c.OnAudioBuffer = [&](convert::TAVConverter*, void* data, int size) {
    result.pcm.append(static_cast<const char*>(data), static_cast<size_t>(size));
  };
  c.OnComplete = [&](convert::TAVConverter*) { completed = true; };
  c.OnError = [&](convert::TAVConverter*, const std::string& msg, const std::string& log, bool&) {
    ++result.errors;
    result.errorMsg = msg;
    result.errorLog = log;
  };
  c.OnLog = [&](convert::TAVConverter*, int, const std::string& line) { result.log += line + "\n"; };
  c.InputFiles().SetText(url);
  c.ConvertOptions().AudioOptions.AudioChannels = 1;
  c.ConvertOptions().AudioOptions.AudioSampleRate = 16000;
  c.ConvertOptions().AudioOptions.SetAudioSampleFmt(convert::sfS16);
  c.ConvertOptions().OutputFormat = "null";
  c.OutputFiles().SetText("out.wav");
  c.Convert();
  PumpUntil([&] { return (completed || result.errors > 0) && !c.ThreadRunning(); }, limit);
  result.completed = completed;
  return result;
}

}  // namespace protocols_test
