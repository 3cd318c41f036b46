// What the inputs' own io_open does for HLS over HTTP on 127.0.0.1: a master
// playlist that names itself fails at once, with an error naming it, after a
// handful of requests; a stop is honoured within a second while playlists
// load; and sound streams that open one address more than once (a media
// playlist named by two variants, byte ranges of one file) still convert.
// The server answers one request per connection, so every load is an open.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stop_recorder.h"
#include "support/http_server.h"
#include "support/test_support.h"
#include "tool_harness.h"

namespace {

using namespace tool_harness;
using namespace std::chrono_literals;

constexpr auto kStopBound = 1s;
// A run that loads without end is stopped after this; the cases below end well before.
constexpr auto kSafetyStop = 5s;
// What the error line says after the playlist's address.
constexpr char kRefused[] = "names itself";

// Playlists served from memory ("{base}" stands for the server's address),
// some after a delay; everything else from the test's directory.
class Pages {
 public:
  explicit Pages(const std::string& dir) : files_(testing_support::HttpServer::Files(dir)) {}
  void Set(const std::string& path, const std::string& body, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard lock(mutex_);
    pages_[path] = {body, delay};
  }
  void SetBase(const std::string& base) {
    std::lock_guard lock(mutex_);
    base_ = base;
  }
  std::optional<std::string> Answer(const std::string& path) {
    std::unique_lock lock(mutex_);
    const auto page = pages_.find(path);
    if (page == pages_.end()) {
      lock.unlock();
      return files_(path);
    }
    const auto [body, delay] = page->second;
    const std::string base = base_;
    lock.unlock();
    std::this_thread::sleep_for(delay);
    return Replace(body, "{base}", base);
  }

 private:
  struct Page {
    std::string body;
    std::chrono::milliseconds delay;
  };
  testing_support::HttpServer::Handler files_;
  std::mutex mutex_;
  std::map<std::string, Page> pages_;
  std::string base_;
};

class InputIoTest : public DirTest {
 protected:
  void SetUp() override {
    DirTest::SetUp();
    // Three seconds of AAC in 1 s segments: one file per segment, and byte
    // ranges of a single file.
    const std::string tone = "-f lavfi -i sine=frequency=440:duration=3 -c:a aac -ar 48000 -f hls -hls_time 1 "
                             "-hls_list_size 0 -hls_playlist_type vod ";
    ASSERT_TRUE(Ffmpeg(tone + "-hls_segment_filename '" + dir_ + "/seg%d.ts' '" + dir_ + "/media.m3u8'"));
    ASSERT_TRUE(Ffmpeg(tone + "-hls_flags single_file '" + dir_ + "/single.m3u8'"));
    pages_ = std::make_unique<Pages>(dir_);
    server_ = std::make_unique<testing_support::HttpServer>(
        [pages = pages_.get()](const std::string& path) { return pages->Answer(path); });
    pages_->SetBase(server_->Url(""));
  }
  void TearDown() override {
    server_.reset();
    DirTest::TearDown();
  }
  std::string Url(const std::string& path) const { return server_->Url(path); }

  std::unique_ptr<Pages> pages_;
  std::unique_ptr<testing_support::HttpServer> server_;
};

std::string Master(const std::vector<std::string>& variants) {
  std::string text = "#EXTM3U\n";
  for (size_t i = 0; i < variants.size(); ++i)
    text += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(64000 * (i + 1)) + "\n" + variants[i] + "\n";
  return text;
}

// Each master names itself somewhere. Where nothing else is named, the run
// fails with an error naming the playlist; beside a sound variant the
// self-reference is left out and the variant plays.
TEST_F(InputIoTest, AMasterPlaylistThatNamesItselfIsLoadedOnce) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> pages;  // at /path; the run reads /master.m3u8
    bool plays;
    bool onDisk = false;  // the pages are files in the test's directory, not served
  };
  const Case cases[] = {
      {"names itself", {{"/master.m3u8", Master({"master.m3u8"})}}, false},
      {"names itself by its full address", {{"/master.m3u8", Master({"{base}/master.m3u8"})}}, false},
      {"names a master that names it",
       {{"/master.m3u8", Master({"other.m3u8"})}, {"/other.m3u8", Master({"master.m3u8"})}},
       false},
      {"names itself beside a sound variant", {{"/master.m3u8", Master({"master.m3u8", "media.m3u8"})}}, true},
      {"names itself as an audio rendition",
       {{"/master.m3u8", "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"a\",URI=\"master.m3u8\"\n"
                         "#EXT-X-STREAM-INF:BANDWIDTH=64000,AUDIO=\"a\"\nmedia.m3u8\n"}},
       true},
      // On disk the ffmpeg program takes hundreds of megabytes a second on this.
      {"names itself, on disk", {{"/master.m3u8", Master({"master.m3u8"})}}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartLogCapture();
    for (const auto& [path, body] : c.pages) {
      if (c.onDisk) testing_support::WriteFile(dir_ + path, std::vector<char>(body.begin(), body.end()));
      else pages_->Set(path, body);
    }
    const auto address = [&](const std::string& path) { return c.onDisk ? dir_ + path : Url(path); };
    const int requestsBefore = server_->Requests();
    StopRecorder r;
    r.stopAfter = kSafetyStop;
    const int ret = r.Run("-i " + address("/master.m3u8") + " -ac 1 -ar 16000 -f null -");
    EXPECT_FALSE(r.Asked()) << "the run had to be stopped";
    // The playlists were loaded a bounded number of times (each adds what it names).
    EXPECT_LE(server_->Requests() - requestsBefore, 8);
    EXPECT_TRUE(Logged("'" + address("/master.m3u8") + "' " + kRefused));
    if (c.plays) {
      EXPECT_EQ(ret, 0);
      EXPECT_EQ(r.completes, 1);
      EXPECT_EQ(r.errors, 0);
      EXPECT_NEAR(r.reachedSeconds, 3.0, 0.1);
    } else {
      EXPECT_NE(ret, 0);
      EXPECT_EQ(r.errors, 1);
      EXPECT_EQ(r.completes, 0);
    }
  }
}

// A master of 20 variants whose playlists each take 400 ms to come: a stop
// asked while they load ends the run within the bound, as asked, before any
// output was made. The HLS demuxer goes on past a load the stop cut, so an
// input it opened all the same is not used either.
TEST_F(InputIoTest, AStopIsHonouredWhilePlaylistsLoad) {
  const std::vector<char> media = testing_support::ReadFile(dir_ + "/media.m3u8");
  std::vector<std::string> variants;
  for (int i = 0; i < 20; ++i) {
    variants.push_back("v" + std::to_string(i) + ".m3u8");
    pages_->Set("/" + variants.back(), std::string(media.begin(), media.end()), 400ms);
  }
  pages_->Set("/master.m3u8", Master(variants));
  const std::string out = dir_ + "/out.wav";
  for (const auto stopAfter : {200ms, 1000ms}) {  // while the first variant loads, and the third
    SCOPED_TRACE(stopAfter.count());
    StopRecorder r;
    r.stopAfter = stopAfter;
    EXPECT_EQ(r.Run("-i " + Url("/master.m3u8") + " " + out), 0);
    ASSERT_TRUE(r.Stopped());
    RecordProperty("stop ms, asked after " + std::to_string(stopAfter.count()) + " ms",
                   std::to_string(StopRecorder::Ms(r.StopLag())));
    EXPECT_LT(r.StopLag(), kStopBound);
    EXPECT_EQ(r.completes, 1);
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(r.audioFrames, 0);
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

// Sound streams that open one address more than once while the input is
// opened convert whole, with nothing refused.
TEST_F(InputIoTest, StreamsThatOpenAnAddressTwiceStillConvert) {
  struct Case {
    const char* name;
    const char* path;
  };
  pages_->Set("/twice.m3u8", Master({"media.m3u8", "media.m3u8"}));
  const Case cases[] = {
      {"a media playlist named by two variants", "/twice.m3u8"},
      {"byte ranges of one file", "/single.m3u8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartLogCapture();
    StopRecorder r;
    EXPECT_EQ(r.Run("-i " + Url(c.path) + " -ac 1 -ar 16000 -f null -"), 0);
    EXPECT_EQ(r.completes, 1);
    EXPECT_EQ(r.errors, 0);
    EXPECT_NEAR(r.reachedSeconds, 3.0, 0.1);
    EXPECT_FALSE(Logged(kRefused));
  }
}

}  // namespace
