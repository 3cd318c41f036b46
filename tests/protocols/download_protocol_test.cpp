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
  }
  void TearDown() override {
    protocols::SetDownloadFileName("");
    std::filesystem::remove_all(dir_);
  }

  // Serves the media at /media as a live source does: a body of unknown
  // length, at `bytesPerSecond` after the first second's worth (0: at once).
  std::unique_ptr<HttpServer> LiveServer(double bytesPerSecond = 0) {
    return std::make_unique<HttpServer>([this, bytesPerSecond](const HttpServer::Request& request)
                                            -> std::optional<HttpServer::Response> {
      if (request.path != "/media") return std::nullopt;
      HttpServer::Response response;
      response.headers = {{"Content-Type", "audio/mpeg"}};
      response.stream = [this, sent = size_t{0}]() mutable {
        const std::string piece = media_.substr(std::min(sent, media_.size()), 4096);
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
};

}  // namespace

TEST_F(DownloadProtocolTest, PlayingOrConvertingSavesWhatTheServerSent) {
  auto server = LiveServer();
  const std::string url = "download:" + server->Url("/media");
  struct Case {
    const char* name;
    std::function<bool()> run;  // true when the media was read to its end
  };
  const Case cases[] = {
      {"player", [&] { return protocols_test::PlayToEnd(url, dir_ + "/heard.raw", 20s) > 0; }},
      {"converter",
       [&] {
         const protocols_test::Conversion c = protocols_test::Convert(url);
         EXPECT_EQ(c.errors, 0) << c.errorMsg << " " << c.errorLog;
         return c.completed && !c.pcm.empty();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(saved_);
    EXPECT_TRUE(c.run());
    const std::string saved = ReadText(saved_);
    EXPECT_EQ(saved.size(), media_.size());
    EXPECT_TRUE(saved == media_) << "the saved file differs from what was sent";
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
