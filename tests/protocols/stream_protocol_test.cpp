// The "stream:" scheme on the real media libraries: which URLs reach which
// stream, where an open starts, how reads end, what an async stream lets a
// reader seek, and which URLs are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "aes_media.h"
#include "protocol_helpers.h"
#include "protocols/protocols.h"
#include "protocols/schemes.h"
#include "support/http_server.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

using namespace testing_support;
using protocols::TAVAsyncStream;
using protocols::TStreamUrl;
using protocols_test::LogCapture;

namespace {

class StreamProtocolTest : public protocols_test::SchemesTest {};

// The whole of an input's packets, end to end, and how reading ended.
int ReadPackets(AVFormatContext* s, std::string& data) {
  AVPacket* pkt = avlib::avcodec.av_packet_alloc();
  int ret;
  while ((ret = avlib::avformat.av_read_frame(s, pkt)) >= 0) {
    data.append(reinterpret_cast<const char*>(pkt->data), static_cast<size_t>(pkt->size));
    avlib::avcodec.av_packet_unref(pkt);
  }
  avlib::avcodec.av_packet_free(&pkt);
  return ret;
}

// The scheme's callbacks called directly, for what a byte connection does not
// pass on unchanged (its buffer answers short seeks and it knows no seeks from
// the end).
class DirectConnection {
 public:
  explicit DirectConnection(const std::string& url)
      : priv_((protocols::kStreamScheme.priv_data_size + 7) / 8), url_(url) {
    h_.priv_data = priv_.data();
    h_.filename = url_.c_str();
    h_.flags = AVIO_FLAG_READ;
    opened_ = protocols::kStreamScheme.url_open2(&h_, url_.c_str(), AVIO_FLAG_READ, nullptr);
  }
  ~DirectConnection() {
    if (opened_ == 0) protocols::kStreamScheme.url_close(&h_);
  }
  int Opened() const { return opened_; }
  int Read(std::vector<uint8_t>& buf) {
    return protocols::kStreamScheme.url_read(&h_, buf.data(), static_cast<int>(buf.size()));
  }
  int64_t Seek(int64_t pos, int whence) { return protocols::kStreamScheme.url_seek(&h_, pos, whence); }

 private:
  std::vector<uint64_t> priv_;
  std::string url_;
  avlib::URLSchemeContext h_{};
  int opened_;
};

}  // namespace

TEST_F(StreamProtocolTest, AUrlWithOrWithoutExtensionReadsItsStreamFromTheStart) {
  const std::string wav = fixtures::SpeechWav();
  const std::vector<char> file = ReadFile(wav);
  std::string expected;
  {
    AVFormatContext* s = nullptr;
    ASSERT_EQ(avlib::OpenInput(&s, wav.c_str(), nullptr, nullptr), 0);
    ReadPackets(s, expected);
    avlib::CloseInput(&s);
  }
  ASSERT_GT(expected.size(), 100000u);

  platform::TMemoryStream memory;
  memory.LoadFromFile(wav);
  platform::TFileStream onDisk(wav, platform::TFileStream::Mode::fmOpenRead);
  struct Case {
    const char* name;
    platform::TStream& stream;
    std::string extension;
  };
  for (const Case& c : {Case{"memory, .wav", memory, "wav"}, Case{"memory", memory, ""},
                        Case{"file left at 1000, .wav", onDisk, ".wav"}, Case{"file left at 1000", onDisk, ""}}) {
    SCOPED_TRACE(c.name);
    c.stream.Seek(1000, platform::TSeekOrigin::soBeginning);
    TStreamUrl url(c.stream, c.extension);
    EXPECT_EQ(url.Url().rfind("stream:", 0), 0u);
    EXPECT_EQ(url.Url().find('.') != std::string::npos, !c.extension.empty()) << url.Url();

    // A byte connection starts at 0 wherever the stream was left.
    AVIOContext* pb = nullptr;
    ASSERT_EQ(avlib::OpenIO(&pb, url.Url().c_str(), AVIO_FLAG_READ, nullptr, nullptr), 0);
    std::vector<char> head(64);
    ASSERT_EQ(avlib::avformat.avio_read(pb, reinterpret_cast<unsigned char*>(head.data()), 64), 64);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), file.begin()));
    avlib::CloseIO(&pb);

    // And the demuxer gets every packet the file gives.
    c.stream.Seek(1000, platform::TSeekOrigin::soBeginning);
    AVFormatContext* s = nullptr;
    ASSERT_EQ(avlib::OpenInput(&s, url.Url().c_str(), nullptr, nullptr), 0);
    EXPECT_STREQ(s->iformat->name, "wav");
    std::string data;
    EXPECT_EQ(ReadPackets(s, data), AVERROR_EOF);
    EXPECT_TRUE(data == expected) << data.size() << " bytes instead of " << expected.size();
    avlib::CloseInput(&s);
  }
}

TEST_F(StreamProtocolTest, AReadAtTheEndIsTheEndOfStreamNotZero) {
  platform::TMemoryStream memory;
  const std::vector<uint8_t> bytes(300, 9);
  memory.Write(bytes.data(), 300);
  TStreamUrl url(memory);
  DirectConnection c(url.Url());
  ASSERT_EQ(c.Opened(), 0);
  std::vector<uint8_t> buf(256);
  EXPECT_EQ(c.Read(buf), 256);
  EXPECT_EQ(c.Read(buf), 44);
  EXPECT_EQ(c.Read(buf), AVERROR_EOF);
  EXPECT_EQ(c.Seek(0, AVSEEK_SIZE), 300);
  EXPECT_EQ(c.Seek(-100, SEEK_END), 200);
  EXPECT_EQ(c.Seek(50, SEEK_CUR), 250);
}

TEST_F(StreamProtocolTest, AConnectionForWritingWritesIntoItsStream) {
  TAVAsyncStream async;  // a reader elsewhere would see the bytes as they come
  TStreamUrl url(async);
  AVIOContext* pb = nullptr;
  ASSERT_EQ(avlib::OpenIO(&pb, url.Url().c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), 0);
  std::vector<uint8_t> bytes(100000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 253);
  avlib::avformat.avio_write(pb, bytes.data(), static_cast<int>(bytes.size()));
  EXPECT_EQ(avlib::CloseIO(&pb), 0);
  ASSERT_EQ(async.Size(), 100000);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), async.Memory()));
  EXPECT_EQ(async.Position(), 0);  // the reader's position is its own
}

TEST_F(StreamProtocolTest, AnAsyncStreamCanOnlyBeSoughtWithinWhatWasWritten) {
  TAVAsyncStream async;
  const std::vector<uint8_t> bytes(500, 1);
  async.Write(bytes.data(), 500);
  TStreamUrl url(async);
  DirectConnection c(url.Url());
  ASSERT_EQ(c.Opened(), 0);
  struct Case {
    int64_t pos;
    int whence;
    int64_t expected;
  };
  for (const Case& k : {Case{400, SEEK_SET, 400}, Case{600, SEEK_SET, -1}, Case{500, SEEK_SET, 500},
                        Case{-100, SEEK_CUR, 400}, Case{0, AVSEEK_SIZE, -1}, Case{-10, SEEK_END, -1}}) {
    EXPECT_EQ(c.Seek(k.pos, k.whence), k.expected) << k.pos << " whence " << k.whence;
  }
  EXPECT_EQ(async.Position(), 400);
}

// The encrypted stream's network connection is opened with the "stream:" URL,
// handed to the stream, moved by the URL's seeks and closed with it.
TEST_F(StreamProtocolTest, AnEncryptedStreamReadsThroughTheConnectionTheOpenMakes) {
  std::string plain(64 * aes_media::kBlockSize, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 13 + i / 256);
  const std::string encrypted = aes_media::Encrypt(plain);
  HttpServer server([&](const std::string& path) -> std::optional<std::string> {
    return path == "/media.enc" ? std::optional<std::string>(encrypted) : std::nullopt;
  });
  server.SetRanges(true);

  protocols::TAVAESNetStream stream(server.Url("/media.enc"), aes_media::kKey);
  TStreamUrl url(stream);
  AVIOContext* pb = nullptr;
  ASSERT_EQ(avlib::OpenIO(&pb, url.Url().c_str(), AVIO_FLAG_READ, nullptr, nullptr), 0);
  EXPECT_NE(stream.Handle(), nullptr);
  std::string got(plain.size(), '\0');
  auto* into = reinterpret_cast<unsigned char*>(got.data());
  ASSERT_EQ(avlib::avformat.avio_read(pb, into, static_cast<int>(got.size())), static_cast<int>(got.size()));
  EXPECT_TRUE(got == plain);
  ASSERT_EQ(avlib::avformat.avio_seek(pb, 1000, SEEK_SET), 1000);
  ASSERT_EQ(avlib::avformat.avio_read(pb, into, 300), 300);
  EXPECT_TRUE(got.substr(0, 300) == plain.substr(1000, 300));
  avlib::CloseIO(&pb);
  EXPECT_EQ(stream.Handle(), nullptr);

  // A connection that cannot be made fails the open with its own error.
  protocols::TAVAESNetStream missing(server.Url("/missing.enc"), aes_media::kKey);
  TStreamUrl missingUrl(missing);
  EXPECT_EQ(avlib::OpenIO(&pb, missingUrl.Url().c_str(), AVIO_FLAG_READ, nullptr, nullptr),
            AVERROR_HTTP_NOT_FOUND);
  EXPECT_EQ(missing.Handle(), nullptr);
}

// An address is used only while a stream is registered under it; anything
// else fails the open with a line saying why, and nothing is touched.
TEST_F(StreamProtocolTest, UrlsThatNameNoRegisteredStreamAreRefused) {
  const protocols_test::RefusedStreamUrls refused;
  for (const auto& c : refused.Cases()) {
    SCOPED_TRACE(c.url);
    {
      LogCapture log;
      AVIOContext* pb = nullptr;
      EXPECT_EQ(avlib::OpenIO(&pb, c.url.c_str(), AVIO_FLAG_READ, nullptr, nullptr), AVERROR(EINVAL));
      EXPECT_EQ(pb, nullptr);
      EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    }
    AVFormatContext* s = nullptr;
    EXPECT_EQ(avlib::OpenInput(&s, c.url.c_str(), nullptr, nullptr), AVERROR(EINVAL));
    EXPECT_EQ(s, nullptr);
  }
}
