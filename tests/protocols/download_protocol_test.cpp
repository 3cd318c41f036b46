// The "download:" scheme over real HTTP on 127.0.0.1: what the player and the
// converter read is saved byte for byte, a stop leaves what was read so far,
// a seek is recorded in reading order, and a save file that cannot be had
// refuses the open.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "player/player.h"
#include "protocol_helpers.h"
#include "protocols/protocols.h"
#include "support/http_server.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace std::chrono_literals;
using protocols_test::LogCapture;

namespace {

std::string ReadText(const std::string& path) {
  const std::vector<char> bytes = ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

class DownloadProtocolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    protocols::RegisterProtocols();
    avlib::LoadAVLibraries();
  }
  void SetUp() override {
    dir_ = TempDir();
    std::filesystem::create_directories(dir_);
    saved_ = dir_ + "/saved.mp3";
    protocols::SetDownloadFileName(saved_);
    media_ = ReadText(fixtures::SpeechMp3Frames());
    wav_ = ReadText(fixtures::SpeechWav());
  }
  void TearDown() override {
    protocols::SetDownloadFileName("");
    std::filesystem::remove_all(dir_);
  }

  // Serves media_ at /media and wav_ at /wav as a live source does: a body
  // of unknown length, at `bytesPerSecond` after the first second's worth (0:
  // at once).
  std::unique_ptr<HttpServer> LiveServer(double bytesPerSecond = 0) {
    return std::make_unique<HttpServer>([this, bytesPerSecond](const HttpServer::Request& request)
                                            -> std::optional<HttpServer::Response> {
      if (request.path != "/media" && request.path != "/wav") return std::nullopt;
      const std::string& body = request.path == "/wav" ? wav_ : media_;
      HttpServer::Response response;
      response.stream = [&body, sent = size_t{0}]() mutable {
        const std::string piece = body.substr(std::min(sent, body.size()), 4096);
        sent += piece.size();
        return piece;
      };
      response.bytesPerSecond = bytesPerSecond;
      response.burst = static_cast<size_t>(bytesPerSecond);
      return response;
    });
  }

  std::string dir_;
  std::string saved_;
  std::string media_;  // bare MPEG audio frames, 16000 bytes a second
  std::string wav_;    // the same speech as a WAV file
};

}  // namespace

// Served as a live source (no length, no seeking). The WAV demuxer would skip
// past its data to look for more chunks when its input lets it seek.
TEST_F(DownloadProtocolTest, PlayingOrConvertingSavesWhatTheServerSent) {
  auto server = LiveServer();
  struct Run {
    const char* name;
    std::function<bool(const std::string& url)> run;  // true when the media was read to its end
  };
  const Run runs[] = {
      {"player", [&](const std::string& url) { return protocols_test::PlayToEnd(url, dir_ + "/heard.raw", 20s) > 0; }},
      {"converter",
       [&](const std::string& url) {
         const protocols_test::Conversion c = protocols_test::Convert(url);
         EXPECT_EQ(c.errors, 0) << c.errorMsg << " " << c.errorLog;
         return c.completed && !c.pcm.empty();
       }},
  };
  // The WAV demuxer would skip past its data to look for more chunks if the
  // live source let it seek.
  for (const auto& [path, sent] : {std::pair{"/media", &media_}, std::pair{"/wav", &wav_}}) {
    for (const Run& r : runs) {
      SCOPED_TRACE(std::string(r.name) + " " + path);
      std::filesystem::remove(saved_);
      EXPECT_TRUE(r.run("download:" + server->Url(path)));
      const std::string saved = std::filesystem::exists(saved_) ? ReadText(saved_) : std::string();
      EXPECT_EQ(saved.size(), sent->size());
      EXPECT_TRUE(saved == *sent) << "the saved file differs from what was sent";
    }
  }
}

TEST_F(DownloadProtocolTest, ClosingThePlayerEarlyLeavesWhatWasReadSoFar) {
  auto server = LiveServer(16000);  // real time
  player::TAVPlayer p;
  p.OpenMovie("download:" + server->Url("/media"), false, true);
  PumpFor(1500ms);
  p.CloseMovie();
  const std::string saved = ReadText(saved_);
  EXPECT_GT(saved.size(), 16000u);
  EXPECT_LT(saved.size(), media_.size());
  EXPECT_TRUE(saved == media_.substr(0, saved.size())) << "not a prefix of what was sent";
}

// The save file records bytes in the order they were read: after a seek back
// to the start, the start comes again.
TEST_F(DownloadProtocolTest, ASeekBackToTheStartRecordsTheFirstPartTwice) {
  HttpServer server([this](const std::string& path) -> std::optional<std::string> {
    return path == "/media" ? std::optional<std::string>(media_) : std::nullopt;
  });
  server.SetRanges(true);
  AVIOContext* pb = nullptr;
  ASSERT_EQ(avlib::OpenIO(&pb, ("download:" + server.Url("/media")).c_str(), AVIO_FLAG_READ, nullptr, nullptr), 0);
  const int half = static_cast<int>(media_.size() / 2);
  std::string buf(media_.size(), '\0');
  auto* data = reinterpret_cast<unsigned char*>(buf.data());
  ASSERT_EQ(avlib::avformat.avio_read(pb, data, half), half);
  ASSERT_EQ(avlib::avformat.avio_seek(pb, 0, SEEK_SET), 0);
  ASSERT_EQ(avlib::avformat.avio_read(pb, data, static_cast<int>(media_.size())), static_cast<int>(media_.size()));
  EXPECT_TRUE(buf == media_);
  avlib::CloseIO(&pb);
  EXPECT_EQ(server.Requests(), 2);

  // What was read before the seek (at least the half asked for, and whatever
  // the connection read ahead), then all of it.
  const std::string saved = ReadText(saved_);
  ASSERT_GE(saved.size(), media_.size() + half);
  const size_t before = saved.size() - media_.size();
  EXPECT_TRUE(saved.substr(0, before) == media_.substr(0, before));
  EXPECT_TRUE(saved.substr(before) == media_);
}

TEST_F(DownloadProtocolTest, WithoutAFileToSaveToNothingIsOpened) {
  auto server = LiveServer();
  struct Case {
    std::string fileName;
    std::string url;
    std::string logged;
  };
  const Case cases[] = {
      {"", "download:" + server->Url("/media"), "download: no file to save to (DownloadFileName is empty)"},
      {dir_ + "/no/such/dir/saved.mp3", "download:" + server->Url("/media"), "download: Cannot create file"},
      {saved_, "download:", "download: 'download:' names no URL to open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileName + " " + c.url);
    protocols::SetDownloadFileName(c.fileName);
    LogCapture log;
    AVIOContext* pb = nullptr;
    EXPECT_LT(avlib::OpenIO(&pb, c.url.c_str(), AVIO_FLAG_READ, nullptr, nullptr), 0);
    EXPECT_EQ(pb, nullptr);
    EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
  }
  EXPECT_EQ(server->Requests(), 0);
  EXPECT_FALSE(std::filesystem::exists(saved_));

  // An inner URL that cannot be opened fails the open; the file made for it is closed, empty.
  protocols::SetDownloadFileName(saved_);
  AVIOContext* pb = nullptr;
  EXPECT_LT(avlib::OpenIO(&pb, ("download:" + server->Url("/missing")).c_str(), AVIO_FLAG_READ, nullptr, nullptr), 0);
  EXPECT_EQ(pb, nullptr);
  EXPECT_EQ(server->Requests(), 1);
  EXPECT_EQ(std::filesystem::file_size(saved_), 0u);
}
