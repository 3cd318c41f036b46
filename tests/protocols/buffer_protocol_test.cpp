// The "buffer:" scheme over an inner scheme of the test's own that hands out
// at most 4096 bytes a read, through the real media libraries' byte
// connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "avlib/avlib.h"
#include "protocol_helpers.h"
#include "protocols/protocols.h"

namespace {

using avlib::URLSchemeContext;

// "chunky:<address>": a registered resource read in pieces of at most `chunk`
// bytes, ending with `end` (0: the end of stream, else that error);
// "chunkylive:<address>" the same without seeking, as a live source.
struct Chunky {
  std::vector<uint8_t> bytes;
  int chunk = 4096;
  int end = 0;
  int64_t pos = 0;
  int reads = 0, closes = 0;
  std::vector<int64_t> seeks;
};

Chunky*& Resource(URLSchemeContext* h) { return *static_cast<Chunky**>(h->priv_data); }

int ChunkyOpen(URLSchemeContext* h, const char* url, int, AVDictionary**) {
  Resource(h) = static_cast<Chunky*>(avlib::ResolveUrlObject(std::stoll(std::strchr(url, ':') + 1), "chunky"));
  if (!Resource(h)) return AVERROR(EINVAL);
  Resource(h)->pos = 0;
  return 0;
}

int ChunkyRead(URLSchemeContext* h, unsigned char* buf, int size) {
  Chunky& c = *Resource(h);
  ++c.reads;
  const int64_t left = static_cast<int64_t>(c.bytes.size()) - c.pos;
  if (left <= 0) return c.end;
  const int n = static_cast<int>(std::min<int64_t>({size, c.chunk, left}));
  std::memcpy(buf, c.bytes.data() + c.pos, static_cast<size_t>(n));
  c.pos += n;
  return n;
}

int64_t ChunkySeek(URLSchemeContext* h, int64_t pos, int whence) {
  Chunky& c = *Resource(h);
  if (whence == AVSEEK_SIZE) return static_cast<int64_t>(c.bytes.size());
  if (whence != SEEK_SET) return AVERROR(EINVAL);
  c.seeks.push_back(pos);
  return c.pos = pos;
}

int ChunkyClose(URLSchemeContext* h) {
  ++Resource(h)->closes;
  return 0;
}

const avlib::URLSchemeRecord kChunkyScheme = {"chunky",    ChunkyOpen, ChunkyRead, nullptr,         ChunkySeek,
                                              ChunkyClose, nullptr,    sizeof(Chunky*), nullptr};
const avlib::URLSchemeRecord kLiveChunkyScheme = {"chunkylive", ChunkyOpen, ChunkyRead,      nullptr, nullptr,
                                                  ChunkyClose,  nullptr,    sizeof(Chunky*), nullptr};

class BufferProtocolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    protocols::RegisterProtocols();
    avlib::LoadAVLibraries();
    avlib::AddURLScheme(&kChunkyScheme);
    avlib::AddURLScheme(&kLiveChunkyScheme);
  }
  static void TearDownTestSuite() {
    avlib::RemoveURLScheme(&kChunkyScheme);
    avlib::RemoveURLScheme(&kLiveChunkyScheme);
  }

  void SetUp() override {
    resource_.bytes.resize(100000);
    for (size_t i = 0; i < resource_.bytes.size(); ++i) resource_.bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    avlib::RegisterUrlObject(&resource_, "chunky");
    address_ = std::to_string(reinterpret_cast<uintptr_t>(&resource_));
    url_ = "buffer:chunky:" + address_;
  }
  void TearDown() override { avlib::UnregisterUrlObject(&resource_); }

  bool Holds(const std::vector<uint8_t>& buf, int64_t from, int count) const {
    return std::equal(buf.begin(), buf.begin() + count, resource_.bytes.begin() + from);
  }

  Chunky resource_;
  std::string address_;
  std::string url_;
};

int ReadPartial(AVIOContext* pb, std::vector<uint8_t>& buf) {
  return avlib::avformat.avio_read_partial(pb, buf.data(), static_cast<int>(buf.size()));
}

}  // namespace

// Every read is filled from as many inner reads as it takes; at the end the
// bytes gathered come first, then the inner connection's end or error.
TEST_F(BufferProtocolTest, ReadsAreFilledWholeAndTheLastPieceIsKept) {
  for (int end : {0, AVERROR(EIO)}) {
    SCOPED_TRACE(end);
    resource_.end = end;
    resource_.reads = resource_.closes = 0;
    AVIOContext* pb = nullptr;
    ASSERT_EQ(avlib::OpenIO(&pb, url_.c_str(), AVIO_FLAG_READ, nullptr, nullptr), 0);
    std::vector<uint8_t> buf(65536);
    ASSERT_EQ(ReadPartial(pb, buf), 65536);
    EXPECT_TRUE(Holds(buf, 0, 65536));
    EXPECT_EQ(resource_.reads, 16);
    ASSERT_EQ(ReadPartial(pb, buf), 34464);
    EXPECT_TRUE(Holds(buf, 65536, 34464));
    EXPECT_EQ(ReadPartial(pb, buf), end == 0 ? AVERROR_EOF : end);
    EXPECT_EQ(resource_.closes, 0);
    avlib::CloseIO(&pb);
    EXPECT_EQ(resource_.closes, 1);
  }
}

TEST_F(BufferProtocolTest, SeeksGoToTheInnerConnection) {
  AVIOContext* pb = nullptr;
  ASSERT_EQ(avlib::OpenIO(&pb, url_.c_str(), AVIO_FLAG_READ, nullptr, nullptr), 0);
  std::vector<uint8_t> buf(4000);
  // Far enough that neither connection gets there by reading on.
  for (int64_t target : {80000, 1000}) {
    ASSERT_EQ(avlib::avformat.avio_seek(pb, target, SEEK_SET), target);
    ASSERT_EQ(avlib::avformat.avio_read(pb, buf.data(), 4000), 4000);
    EXPECT_TRUE(Holds(buf, target, 4000)) << target;
  }
  EXPECT_EQ(resource_.seeks, (std::vector<int64_t>{80000, 1000}));
  EXPECT_EQ(avlib::avformat.avio_size(pb), 100000);
  avlib::CloseIO(&pb);
  EXPECT_EQ(resource_.closes, 1);
}

// Reading on to the target would drop what lies between unseen (and never end
// on an endless source): the seek fails and reading goes on where it was.
TEST_F(BufferProtocolTest, SeeksFailWhenTheInnerConnectionCannotSeek) {
  AVIOContext* pb = nullptr;
  ASSERT_EQ(avlib::OpenIO(&pb, ("buffer:chunkylive:" + address_).c_str(), AVIO_FLAG_READ, nullptr, nullptr), 0);
  EXPECT_LT(avlib::avformat.avio_seek(pb, 80000, SEEK_SET), 0);
  EXPECT_LT(avlib::avformat.avio_size(pb), 0);
  EXPECT_EQ(resource_.reads, 0);
  std::vector<uint8_t> buf(4000);
  ASSERT_EQ(avlib::avformat.avio_read(pb, buf.data(), 4000), 4000);
  EXPECT_TRUE(Holds(buf, 0, 4000));
  avlib::CloseIO(&pb);
}

TEST_F(BufferProtocolTest, AUrlWithNothingToWrapIsRefused) {
  protocols_test::LogCapture log;
  AVIOContext* pb = nullptr;
  EXPECT_EQ(avlib::OpenIO(&pb, "buffer:", AVIO_FLAG_READ, nullptr, nullptr), AVERROR(EINVAL));
  EXPECT_EQ(pb, nullptr);
  EXPECT_NE(log.Text().find("buffer: 'buffer:' names no URL to open"), std::string::npos) << log.Text();
}
