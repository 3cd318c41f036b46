/*
 * Implements the shared protocol-test helpers. The fixture registers the schemes and loads the
 * media libraries once per suite, and gives each test a directory that is created in SetUp and
 * removed in TearDown. RefusedStreamUrls builds "stream:" URLs together with the log text expected
 * when each is refused. LogCapture collects the library's log lines for the thread that creates
 * it. PlayToEnd and Convert run a real player or converter on a URL and pump events until it is
 * done or a time limit passes.
 */
#include "protocol_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "avlib/avlib.h"
#include "convert/convert.h"
#include "player/mixer.h"
#include "player/player.h"
#include "protocols/protocols.h"
#include "support/disk_audio.h"
#include "support/test_support.h"

using namespace testing_support;

namespace protocols_test {

void SchemesTest::SetUpTestSuite() {
  protocols::RegisterProtocols();
  avlib::LoadAVLibraries();
}

void SchemesTest::SetUp() {
  dir_ = TempDir();
  std::filesystem::create_directories(dir_);
}

void SchemesTest::TearDown() { std::filesystem::remove_all(dir_); }

RefusedStreamUrls::RefusedStreamUrls() {
  std::string stale;
  {
    // The stream and its URL are destroyed at the closing brace, so `stale` names an address that
    // is no longer registered. substr(7) drops the 7 characters of "stream:" to leave only the
    // number.
    platform::TMemoryStream gone;
    protocols::TStreamUrl url(gone);
    stale = url.Url();
  }
  // otherKind_ is registered under "bmpcap" rather than as a stream, so its address is in the
  // registry but must still be refused. The destructor unregisters it.
  avlib::RegisterUrlObject(&otherKind_, "bmpcap");
  auto address = [](const void* object) { return std::to_string(reinterpret_cast<uintptr_t>(object)); };
  const std::string registeredAt = "stream: no stream is registered at ";
  const std::string noNumber = "names no stream (expected stream:<number>[.ext])";
  // Small and negative numbers parse and are refused as unregistered. Empty text, hex, a leading
  // space, trailing letters and 2^64 (one past the largest unsigned 64-bit value) are refused as
  // no number.
  cases_ = {
      {stale, registeredAt + stale.substr(7)},
      {"stream:" + address(&unregistered_) + ".mp4", registeredAt + address(&unregistered_)},
      {"stream:" + address(&otherKind_), registeredAt + address(&otherKind_)},
      {"stream:16", registeredAt + "16"},
      {"stream:-1", registeredAt + "-1"},
      {"stream:18446744073709551616.mp4", noNumber},
      {"stream:", noNumber},
      {"stream:12ab", noNumber},
      {"stream:0x1000", noNumber},
      {"stream: 12", noNumber},
  };
}

RefusedStreamUrls::~RefusedStreamUrls() { avlib::UnregisterUrlObject(&otherKind_); }

// DoLog and Text may run on different threads, so both lock mutex_. Each line gets a trailing
// "\n".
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

// The collector is registered under the constructing thread's id, so only that thread's lines are
// caught. The destructor unregisters by the current thread's id, so it must run on that same
// thread.
LogCapture::LogCapture() : collector_(std::make_shared<Collector>()) {
  avlib::RegisterLogger(avlib::CurrentThreadId(), collector_);
}
LogCapture::~LogCapture() { avlib::UnregisterLogger(avlib::CurrentThreadId()); }
std::string LogCapture::Text() const { return collector_->Text(); }

int PlayToEnd(const std::string& url, const std::string& heardPath, std::chrono::milliseconds limit,
              const std::string& inputFormat) {
  // Read when the device opens; what the test run set is put back after.
  const char* before = getenv("SDL_DISKAUDIOFILE");
  // Falling back to "/dev/null" when the variable is unset means the restore always sets it and
  // never unsets it.
  const std::string previous = before ? before : "/dev/null";
  setenv("SDL_DISKAUDIOFILE", heardPath.c_str(), 1);
  player::TAVPlayer p;
  bool finished = false;
  p.OnPlaybackFinished = [&](player::TAVPlayer*) { finished = true; };
  p.SetInputFormat(inputFormat);
  p.OpenMovie(url, false, true);
  const int rate = player::MixerChannel::DeviceRate();
  // PumpUntil also returns once `limit` passes with `finished` still false. That case shows up
  // later, when the recording is compared.
  PumpUntil([&] { return finished; }, limit);
  PumpFor(std::chrono::milliseconds(300));  // the last buffers leave the device
  p.CloseMovie();
  setenv("SDL_DISKAUDIOFILE", previous.c_str(), 1);
  return rate;
}

void ExpectHeardAs(const std::string& heardPath, int rate, const std::string& file) {
  // ASSERT_GT returns from this function on failure, so no reference is decoded for a rate of zero
  // or less.
  ASSERT_GT(rate, 0);
  ExpectSoundOf(ReadRecording(heardPath, rate), DecodeReference(file, rate, 2));
}

Conversion Convert(const std::string& url, std::chrono::milliseconds limit, const std::string& inputFormat,
                   const std::string& outputArguments) {
  Conversion result;
  std::atomic<bool> completed{false};  // OnComplete runs on the conversion thread
  convert::TAVConverter c;
  // Buffers are appended in delivery order, `size` bytes each.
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
  // With inputFormat "wav" and url "a.b", the command becomes: -f wav -i "a.b" -ac 1 -ar 16000
  // -sample_fmt s16 -f null out.wav
  const std::string format = inputFormat.empty() ? std::string() : "-f " + inputFormat + " ";
  c.Convert(format + "-i \"" + url + "\" " + outputArguments + " -f null out.wav");
  // This also waits for the conversion thread to end, because the callbacks write to `result` and
  // `completed`, which are locals captured by reference.
  PumpUntil([&] { return (completed || result.errors > 0) && !c.ThreadRunning(); }, limit);
  // Stays false when `limit` passed before the completion callback ran.
  result.completed = completed;
  return result;
}

}  // namespace protocols_test
