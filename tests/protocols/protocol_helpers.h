// What the protocols' tests share: their fixture, the media library's log
// lines of the test thread, and a URL played by a real player or converted by
// a real converter.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace protocols_test {

// The schemes registered and the media libraries bound, once; a fresh
// directory for each test.
class SchemesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;
  std::string dir_;
};

// "stream:" URLs that name no registered stream, each with what is logged
// when it is refused: the address of a stream that is gone, of one never
// registered, of an object registered as another kind; small, negative and
// too large numbers; text that is no number.
class RefusedStreamUrls {
 public:
  struct Case {
    std::string url;
    std::string logged;
  };
  RefusedStreamUrls();
  ~RefusedStreamUrls();
  RefusedStreamUrls(const RefusedStreamUrls&) = delete;
  RefusedStreamUrls& operator=(const RefusedStreamUrls&) = delete;
  const std::vector<Case>& Cases() const { return cases_; }

 private:
  platform::TMemoryStream unregistered_;
  int otherKind_ = 0;
  std::vector<Case> cases_;
};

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

// Plays `url` (with the player's InputFormat set to `inputFormat`) until
// playback finishes or `limit` passes, with SDL's disk driver recording what
// is heard into `heardPath`; returns the device's rate.
int PlayToEnd(const std::string& url, const std::string& heardPath, std::chrono::milliseconds limit,
              const std::string& inputFormat = {});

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
// Converts `url` as the main window has it converted (to 16 kHz mono 16-bit,
// null output) until the run completes or fails, or `limit` passes. With an
// `inputFormat` the input is opened as that format ("-f name -i url"); other
// `outputArguments` set another kind of audio buffers.
Conversion Convert(const std::string& url, std::chrono::milliseconds limit = std::chrono::seconds(60),
                   const std::string& inputFormat = {},
                   const std::string& outputArguments = "-ac 1 -ar 16000 -sample_fmt s16");

}  // namespace protocols_test
