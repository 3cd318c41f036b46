// The "stream:" scheme on the real media libraries: which URLs reach which
// stream, where an open starts, how reads end, what an async stream lets a
// reader seek, and which URLs are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "protocol_helpers.h"
#include "protocols/protocols.h"
#include "protocols/schemes.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

using namespace testing_support;
using protocols::TAVAsyncStream;
using protocols::TStreamUrl;
using protocols_test::LogCapture;

namespace {

class StreamProtocolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    protocols::RegisterProtocols();
    avlib::LoadAVLibraries();
  }
};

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

// An address is used only while a stream is registered under it; anything
// else fails the open with a line saying why, and nothing is touched.
TEST_F(StreamProtocolTest, UrlsThatNameNoRegisteredStreamAreRefused) {
  platform::TMemoryStream unregistered;
  std::string stale;
  {
    platform::TMemoryStream gone;
    TStreamUrl url(gone);
    stale = url.Url();
  }
  int otherKind = 0;
  avlib::RegisterUrlObject(&otherKind, "bmpcap");
  const std::string address = std::to_string(reinterpret_cast<uintptr_t>(&unregistered));
  const std::string otherAddress = std::to_string(reinterpret_cast<uintptr_t>(&otherKind));
  struct Case {
    std::string url;
    std::string logged;
  };
  const Case cases[] = {
      {stale, "no stream is registered at " + stale.substr(7)},
      {"stream:" + address + ".mp4", "no stream is registered at " + address},
      {"stream:" + otherAddress, "no stream is registered at " + otherAddress},
      {"stream:16", "no stream is registered at 16"},
      {"stream:-1", "no stream is registered at -1"},
      {"stream:99999999999999999999", "names no stream"},
      {"stream:", "names no stream"},
      {"stream:12ab", "names no stream"},
      {"stream:abc.mp4", "names no stream"},
      {"stream: 12", "names no stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    {
      LogCapture log;
      AVIOContext* pb = nullptr;
      EXPECT_EQ(avlib::OpenIO(&pb, c.url.c_str(), AVIO_FLAG_READ, nullptr, nullptr), AVERROR(EINVAL));
      EXPECT_EQ(pb, nullptr);
      EXPECT_NE(log.Text().find("stream: "), std::string::npos) << log.Text();
      EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    }
    AVFormatContext* s = nullptr;
    EXPECT_EQ(avlib::OpenInput(&s, c.url.c_str(), nullptr, nullptr), AVERROR(EINVAL));
    EXPECT_EQ(s, nullptr);
  }
  avlib::UnregisterUrlObject(&otherKind);
}
