// Byte connections through the program's schemes: reads, writes and seeks
// reach the scheme's callbacks through a real AVIOContext, a scheme that says
// "try again" is retried until the caller interrupts, and nothing a scheme
// throws unwinds through the media library.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "avlib/avlib.h"
#include "support/test_support.h"

namespace {

using avlib::URLSchemeContext;

// "scripted:<what>": one process-wide byte store with a cursor; what the
// reads do is chosen by the URL.
struct Store {
  // One store serves every connection of both schemes; Open resets the cursor, so each connection
  // starts reading at byte 0.
  std::vector<uint8_t> bytes;
  int64_t pos = 0;
  // Atomic because the test thread polls this count while a reader thread increments it.
  std::atomic<int> reads{0};  // also counted while another thread waits
  int closes = 0;
};
Store store;

enum class Mode { kPlain, kAgainForever, kThrows, kShortPieces };
// Valid for both records, whose private data is sizeof(Mode).
Mode& ModeOf(URLSchemeContext* h) { return *static_cast<Mode*>(h->priv_data); }

// Any suffix other than again, throws or short reads plainly. "refuse" returns EACCES before the
// cursor is reset.
int Open(URLSchemeContext* h, const char* url, int, AVDictionary**) {
  const std::string what = std::string(url).substr(std::strlen("scripted:"));
  ModeOf(h) = what == "again" ? Mode::kAgainForever
              : what == "throws" ? Mode::kThrows
              : what == "short"  ? Mode::kShortPieces
                                 : Mode::kPlain;
  if (what == "refuse") return AVERROR(EACCES);
  store.pos = 0;
  return 0;
}

int Read(URLSchemeContext* h, unsigned char* buf, int size) {
  ++store.reads;
  switch (ModeOf(h)) {
    case Mode::kAgainForever: return AVERROR(EAGAIN);
    case Mode::kThrows: throw std::runtime_error("scheme failure");
    // Each call delivers at most 7 bytes, so a large avio_read must be built from many short
    // pieces.
    case Mode::kShortPieces: size = std::min(size, 7); break;
    case Mode::kPlain: break;
  }
  const int64_t left = static_cast<int64_t>(store.bytes.size()) - store.pos;
  const int n = static_cast<int>(std::min<int64_t>(size, std::max<int64_t>(left, 0)));
  std::memcpy(buf, store.bytes.data() + store.pos, static_cast<size_t>(n));
  store.pos += n;
  return n;
}

int Write(URLSchemeContext*, const unsigned char* buf, int size) {
  // The store grows only when a write reaches past its end; otherwise bytes are overwritten in
  // place, e.g. writing 2 bytes at position 2 of 70000 leaves the size at 70000.
  if (store.bytes.size() < static_cast<size_t>(store.pos + size)) store.bytes.resize(store.pos + size);
  std::memcpy(store.bytes.data() + store.pos, buf, static_cast<size_t>(size));
  store.pos += size;
  return size;
}

int64_t Seek(URLSchemeContext*, int64_t pos, int whence) {
  if (whence == AVSEEK_SIZE) return static_cast<int64_t>(store.bytes.size());
  if (whence == SEEK_CUR) pos += store.pos;
  if (whence == SEEK_END) pos += static_cast<int64_t>(store.bytes.size());
  // A negative target is refused; otherwise the cursor moves and the new position is returned.
  return pos < 0 ? AVERROR(EINVAL) : store.pos = pos;
}

int Close(URLSchemeContext*) { return ++store.closes, 0; }

// The two records differ only in the write callback, which kReadOnly leaves null.
const avlib::URLSchemeRecord kScripted = {"scripted", Open, Read, Write, Seek, Close, nullptr, sizeof(Mode), nullptr};
const avlib::URLSchemeRecord kReadOnly = {"readonly", Open, Read, nullptr, Seek, Close, nullptr, sizeof(Mode), nullptr};

class SchemeIOTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    avlib::LoadAVLibraries();
    avlib::AddURLScheme(&kScripted);
    avlib::AddURLScheme(&kReadOnly);
  }
  static void TearDownTestSuite() {
    avlib::RemoveURLScheme(&kScripted);
    avlib::RemoveURLScheme(&kReadOnly);
  }
  void SetUp() override {
    store.bytes.clear();
    store.pos = 0;
    store.reads = 0;
    store.closes = 0;
  }
};

TEST_F(SchemeIOTest, ReadsSeeksAndSizesReachTheScheme) {
  for (int i = 0; i < 100000; ++i) store.bytes.push_back(static_cast<uint8_t>(i * 31 + i / 251));
  // Both modes must yield the same bytes, sizes and seeks; "short" checks that 7-byte pieces are
  // gathered into full reads.
  for (const char* url : {"scripted:plain", "scripted:short"}) {
    SCOPED_TRACE(url);
    AVIOContext* pb = nullptr;
    ASSERT_EQ(avlib::OpenIO(&pb, url, AVIO_FLAG_READ, nullptr, nullptr), 0);
    EXPECT_EQ(avlib::avformat.avio_size(pb), 100000);
    std::vector<uint8_t> got(100000);
    EXPECT_EQ(avlib::avformat.avio_read(pb, got.data(), 100000), 100000) << "short reads are gathered";
    EXPECT_EQ(got, store.bytes);
    EXPECT_EQ(avlib::avformat.avio_read(pb, got.data(), 10), AVERROR_EOF) << "a read of nothing is the end";
    EXPECT_EQ(avlib::avformat.avio_seek(pb, 1000, SEEK_SET), 1000);
    EXPECT_EQ(avlib::avformat.avio_read(pb, got.data(), 4), 4);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 4, store.bytes.begin() + 1000));
    const int closes = store.closes;
    EXPECT_EQ(avlib::CloseIO(&pb), 0);
    EXPECT_EQ(pb, nullptr);
    EXPECT_EQ(store.closes, closes + 1);
  }
}

TEST_F(SchemeIOTest, WritesAndSeeksBackAreFlushedToTheSchemeOnClose) {
  AVIOContext* pb = nullptr;
  ASSERT_EQ(avlib::OpenIO(&pb, "scripted:out", AVIO_FLAG_WRITE, nullptr, nullptr), 0);
  std::vector<uint8_t> data(70000, 'a');
  avlib::avformat.avio_write(pb, data.data(), static_cast<int>(data.size()));
  // Seeking back into bytes already written; after CloseIO the store must hold "XY" at offsets 2
  // and 3 and still be 70000 bytes long.
  avlib::avformat.avio_seek(pb, 2, SEEK_SET);  // as a muxer patches a header
  avlib::avformat.avio_write(pb, reinterpret_cast<const unsigned char*>("XY"), 2);
  EXPECT_EQ(avlib::CloseIO(&pb), 0);
  ASSERT_EQ(store.bytes.size(), 70000u);
  EXPECT_EQ(std::string(store.bytes.begin(), store.bytes.begin() + 5), "aaXYa");
  EXPECT_EQ(store.closes, 1);

  // A write connection on a scheme without a write callback is refused with ENOSYS, and no context
  // is returned.
  EXPECT_EQ(avlib::OpenIO(&pb, "readonly:out", AVIO_FLAG_WRITE, nullptr, nullptr), AVERROR(ENOSYS));
  EXPECT_EQ(pb, nullptr);
}

TEST_F(SchemeIOTest, FailuresOfTheSchemeComeBackAsErrors) {
  AVIOContext* pb = nullptr;
  EXPECT_EQ(avlib::OpenIO(&pb, "scripted:refuse", AVIO_FLAG_READ, nullptr, nullptr), AVERROR(EACCES));
  EXPECT_EQ(pb, nullptr);
  EXPECT_EQ(store.closes, 0) << "a connection that never opened is not closed";

  ASSERT_EQ(avlib::OpenIO(&pb, "scripted:throws", AVIO_FLAG_READ, nullptr, nullptr), 0);
  uint8_t byte;
  // The exception from Read does not escape avio_read; it comes back as AVERROR(EIO).
  EXPECT_EQ(avlib::avformat.avio_read(pb, &byte, 1), AVERROR(EIO));
  avlib::CloseIO(&pb);
}

TEST_F(SchemeIOTest, TryAgainIsRetriedUntilTheCallerInterrupts) {
  std::atomic<bool> stop{false};
  // The callback reads the flag passed as its opaque pointer and asks for interruption once stop
  // is set.
  const AVIOInterruptCB interrupt{[](void* flag) { return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0; },
                                  &stop};
  AVIOContext* pb = nullptr;
  ASSERT_EQ(avlib::OpenIO(&pb, "scripted:again", AVIO_FLAG_READ, &interrupt, nullptr), 0);
  // 1 is what a successful one-byte read returns, which the "again" mode never produces, so any
  // other value means the read has ended.
  std::atomic<int> result{1};
  std::thread reader([&] {
    uint8_t byte;
    result = avlib::avformat.avio_read(pb, &byte, 1);
  });
  // More than 20 reads show the endless EAGAIN results being retried, not turned into an error.
  ASSERT_TRUE(testing_support::PumpUntil([] { return store.reads > 20; }));
  EXPECT_EQ(result.load(), 1) << "still waiting";
  stop = true;
  reader.join();
  // Once the interrupt callback fires, the read ends with AVERROR_EXIT.
  EXPECT_EQ(result.load(), AVERROR_EXIT);
  avlib::CloseIO(&pb);
}

TEST_F(SchemeIOTest, OtherAddressesAreFfmpegsOwnConnections) {
  const std::string path = testing_support::TempDir() + ".bin";
  std::ofstream(path) << "plain file";
  AVIOContext* pb = nullptr;
  ASSERT_EQ(avlib::OpenIO(&pb, ("file:" + path).c_str(), AVIO_FLAG_READ, nullptr, nullptr), 0);
  char text[16] = {};
  // The file holds 10 bytes, so a request for 15 returns 10.
  EXPECT_EQ(avlib::avformat.avio_read(pb, reinterpret_cast<unsigned char*>(text), 15), 10);
  EXPECT_STREQ(text, "plain file");
  EXPECT_EQ(avlib::CloseIO(&pb), 0);
  // A scheme neither the registry nor FFmpeg knows fails to open and leaves pb null.
  EXPECT_LT(avlib::OpenIO(&pb, "nosuchscheme:x", AVIO_FLAG_READ, nullptr, nullptr), 0);
  EXPECT_EQ(pb, nullptr);
  std::remove(path.c_str());
}

}  // namespace
