// What the protocols' tests share: the media library's log lines of the test
// thread, and a URL played by a real player or converted by a real converter.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace protocols_test {

// Collects the media library's log lines of the calling thread while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string Text() const;  // every line so far, each ended by "\n"

 private:
  class Collector;
  std::shared_ptr<Collector> collector_;
};

// Plays `url` until playback finishes or `limit` passes, with SDL's disk
// driver recording what is heard into `heardPath`; returns the device's rate.
int PlayToEnd(const std::string& url, const std::string& heardPath, std::chrono::milliseconds limit);

// Expects the recording to be the sound of `file`, all of it and once, as
// the ffmpeg program decodes it.
void ExpectHeardAs(const std::string& heardPath, int rate, const std::string& file);

// What a conversion delivered.
struct Conversion {
  std::string pcm;  // the audio buffers end to end: 16 kHz mono signed 16-bit
  bool completed = false;
  int errors = 0;
  std::string errorMsg, errorLog;  // as OnError gave them
  std::string log;                 // every OnLog line, each ended by "\n"
};
// Converts `url` as the main window does (16 kHz mono 16-bit to the null
// output) until the run completes or fails, or `limit` passes.
Conversion Convert(const std::string& url, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace protocols_test
