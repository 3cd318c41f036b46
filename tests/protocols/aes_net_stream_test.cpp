// The decrypting network stream on real connections: resources encrypted
// here with FFmpeg's AES and served over HTTP on 127.0.0.1 (with byte ranges,
// which the stream's re-positioning needs), a FIFO that cannot seek, keys.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>

#include "aes_media.h"
#include "avlib/avlib.h"
#include "protocols/protocols.h"
#include "support/http_server.h"
#include "support/test_support.h"

using namespace testing_support;
using protocols::TAVAESNetStream;

namespace {

// Distinct bytes in every block, so a block out of place shows.
std::string Plain(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 256);
  return bytes;
}

// A byte connection of the media library to `url`, handed to a stream.
class Connection {
 public:
  explicit Connection(const std::string& url) {
    if (avlib::OpenIO(&pb_, url.c_str(), AVIO_FLAG_READ, nullptr, nullptr) < 0)
      throw std::runtime_error("cannot open " + url);
  }
  ~Connection() { avlib::CloseIO(&pb_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  AVIOContext* Get() const { return pb_; }

 private:
  AVIOContext* pb_ = nullptr;
};

class AESNetStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { avlib::LoadAVLibraries(); }
};

// Resources of the read table. "broken" announces 4096 bytes and breaks off
// after 1000, inside the fourth block.
const std::map<std::string, std::string>& Resources() {
  static const std::map<std::string, std::string> resources = {
      {"/whole", aes_media::Encrypt(Plain(1024))},
      {"/partial", aes_media::Encrypt(Plain(1124)).substr(0, 1124)},
      {"/broken", aes_media::Encrypt(Plain(4096))},
  };
  return resources;
}

}  // namespace

TEST_F(AESNetStreamTest, ReadsDeliverThePlainBytesOfWholeBlocks) {
  HttpServer server([](const std::string& path) -> std::optional<std::string> {
    auto it = Resources().find(path);
    return it == Resources().end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  server.SetRanges(true);
  HttpServer broken([](const std::string&) -> std::optional<std::string> { return Resources().at("/broken"); });
  broken.SetRanges(true);
  broken.SetCutAfter(1000);

  struct Case {
    const char* what;
    std::string url;
    int64_t at;
    int32_t count;
    int32_t result;         // bytes, or a negative error
    int64_t positionAfter;  // checked after a successful read
  };
  const std::string whole = server.Url("/whole"), partial = server.Url("/partial"), cut = broken.Url("/broken");
  const Case cases[] = {
      {"inside one block", whole, 300, 100, 100, 400},
      {"late in a block: up to the end of the next", whole, 255, 300, 257, 512},
      {"two whole blocks", whole, 0, 512, 512, 512},
      {"the last block", whole, 768, 256, 256, 1024},
      {"at the end of whole blocks", whole, 1024, 100, AVERROR_EOF, 0},
      {"across the end: the bytes before it", whole, 900, 512, 124, 1024},
      {"the whole blocks before a partial one", partial, 0, 1024, 1024, 1024},
      {"starting in the partial block", partial, 1030, 10, AVERROR_EOF, 0},
      {"at the partial block", partial, 1024, 1, AVERROR_EOF, 0},
      {"across into the partial block: the whole blocks before it", partial, 1000, 300, 24, 1024},
      {"up to a break inside a block: the whole blocks before it", cut, 0, 4096, 768, 768},
      {"at the block the connection broke in", cut, 768, 10, AVERROR_EOF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection connection(c.url);
    TAVAESNetStream stream(c.url, aes_media::kKey);
    stream.SetHandle(connection.Get());
    stream.SetPosition(c.at);
    ASSERT_EQ(stream.Position(), c.at);
    std::string got(static_cast<size_t>(c.count), '\0');
    ASSERT_EQ(stream.Read(got.data(), c.count), c.result);
    if (c.result < 0) continue;
    EXPECT_EQ(got.substr(0, static_cast<size_t>(c.result)), Plain(4096).substr(static_cast<size_t>(c.at), c.result));
    EXPECT_EQ(stream.Position(), c.positionAfter);
  }
}

// The media library's way of reading: one connection, reads of every size in
// order, a jump back, the end. Block starts behind the connection's buffer
// are reached through byte ranges.
TEST_F(AESNetStreamTest, ReadingOnToTheEndGivesThePlainResourceThenTheEnd) {
  const std::string plain = Plain(300 * 1024 + 256);
  HttpServer server([encrypted = aes_media::Encrypt(plain)](const std::string&) -> std::optional<std::string> {
    return encrypted;
  });
  server.SetRanges(true);
  Connection connection(server.Url("/media"));
  TAVAESNetStream stream(server.Url("/media"), aes_media::kKey);
  stream.SetHandle(connection.Get());

  std::string got;
  const int32_t sizes[] = {1, 37, 4096, 32768, 1000, 256, 65536, 300};
  for (size_t i = 0;; ++i) {
    std::string piece(static_cast<size_t>(sizes[i % std::size(sizes)]), '\0');
    const int32_t n = stream.Read(piece.data(), static_cast<int32_t>(piece.size()));
    if (n == AVERROR_EOF) break;
    ASSERT_GT(n, 0) << "after " << got.size() << " bytes";
    got.append(piece, 0, static_cast<size_t>(n));
  }
  EXPECT_EQ(got.size(), plain.size());
  EXPECT_TRUE(got == plain);

  // Late in a block, a read gets up to the end of its last whole block.
  EXPECT_EQ(stream.Seek(1000, platform::TSeekOrigin::soBeginning), 1000);
  std::string again(5000, '\0');
  ASSERT_EQ(stream.Read(again.data(), 5000), 4888);
  EXPECT_TRUE(again.substr(0, 4888) == plain.substr(1000, 4888));
}

TEST_F(AESNetStreamTest, SeekMovesTheConnectionFromEachOrigin) {
  const std::string encrypted = aes_media::Encrypt(Plain(1024));
  HttpServer server([&](const std::string&) -> std::optional<std::string> { return encrypted; });
  server.SetRanges(true);
  Connection connection(server.Url("/media"));
  TAVAESNetStream stream(server.Url("/media"), aes_media::kKey);
  stream.SetHandle(connection.Get());
  EXPECT_EQ(stream.Seek(-24, platform::TSeekOrigin::soEnd), 1000);
  EXPECT_EQ(stream.Seek(-500, platform::TSeekOrigin::soCurrent), 500);
  EXPECT_EQ(stream.Seek(700, platform::TSeekOrigin::soBeginning), 700);
  EXPECT_EQ(stream.Size(), 1024);
  EXPECT_EQ(stream.Position(), 700);
}

// A stream whose URL was never opened has nothing to read or move.
TEST_F(AESNetStreamTest, WithoutAConnectionReadAndSeekFail) {
  TAVAESNetStream stream("http://127.0.0.1:1/media", aes_media::kKey);
  char buffer[100];
  EXPECT_EQ(stream.Read(buffer, sizeof buffer), AVERROR(EINVAL));
  EXPECT_LT(stream.Seek(0, platform::TSeekOrigin::soBeginning), 0);
  EXPECT_LT(stream.Position(), 0);
}

// A FIFO cannot seek: once the connection's buffer has moved past the start
// of the block a read begins in, the read fails with the connection's error
// ("illegal seek").
TEST_F(AESNetStreamTest, AConnectionThatCannotReachTheBlockStartFailsTheRead) {
  const std::string dir = TempDir();
  std::filesystem::create_directories(dir);
  const std::string fifo = dir + "/media";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int writer = open(fifo.c_str(), O_RDWR);  // opens without waiting for a reader
  ASSERT_GE(writer, 0);
  // More than half the connection's buffer first, so that its next fill
  // starts the buffer afresh at byte 33000.
  const std::string encrypted = aes_media::Encrypt(Plain(33300));
  {
    Connection connection("file:" + fifo);
    TAVAESNetStream stream(fifo, aes_media::kKey);
    stream.SetHandle(connection.Get());
    ASSERT_EQ(write(writer, encrypted.data(), 33000), 33000);
    char buffer[10];
    ASSERT_EQ(stream.Read(buffer, 10), 10);
    EXPECT_EQ(std::string(buffer, 10), Plain(10));
    ASSERT_EQ(write(writer, encrypted.data() + 33000, 300), 300);
    ASSERT_EQ(stream.Seek(33010, platform::TSeekOrigin::soBeginning), 33010);
    // The block holding byte 33010 starts at 32768, behind the buffer.
    EXPECT_EQ(stream.Read(buffer, 10), AVERROR(ESPIPE));
  }
  close(writer);
  std::filesystem::remove_all(dir);
}

TEST_F(AESNetStreamTest, KeysAreSixteenLatin1Characters) {
  const char* rejected[] = {"", "fifteen-chars-x", "seventeen-chars-x", "Preis-in-€-12345", "Schlüssel-42abcde"};
  for (const char* key : rejected) {
    SCOPED_TRACE(key);
    EXPECT_THROW(TAVAESNetStream("http://127.0.0.1:1/media", key), platform::EAssertionFailed);
    EXPECT_THROW(TAVAESNetStream::DeriveKey(key), platform::EAssertionFailed);
  }
  // Each character is one key byte: "ü" (two bytes of UTF-8) counts once, and
  // keys differing in one character give different AES keys.
  EXPECT_NO_THROW(TAVAESNetStream("http://127.0.0.1:1/media", "Schlüssel-42abcd"));
  EXPECT_NE(TAVAESNetStream::DeriveKey("Schlüssel-42abcd"), TAVAESNetStream::DeriveKey("Schlussel-42abcd"));
}

TEST_F(AESNetStreamTest, WritingAndEncryptingAreRefused) {
  TAVAESNetStream stream("http://127.0.0.1:1/media", aes_media::kKey);
  try {
    stream.Write("x", 1);
    ADD_FAILURE() << "Write did not raise";
  } catch (const platform::Exception& e) {
    EXPECT_STREQ(e.what(), "no write support");
  }
  try {
    stream.Encrypt();
    ADD_FAILURE() << "Encrypt did not raise";
  } catch (const platform::Exception& e) {
    EXPECT_STREQ(e.what(), "no encrypt support");
  }
  stream.Decrypt();  // does nothing
}

// A freed stream can no longer be named by a URL.
TEST_F(AESNetStreamTest, DestroyingTheStreamUnregistersIt) {
  auto stream = std::make_unique<TAVAESNetStream>("http://127.0.0.1:1/media", aes_media::kKey);
  const auto key = static_cast<int64_t>(reinterpret_cast<uintptr_t>(stream.get()));
  avlib::RegisterUrlObject(stream.get(), "stream");
  ASSERT_EQ(avlib::ResolveUrlObject(key, "stream"), stream.get());
  stream.reset();
  EXPECT_EQ(avlib::ResolveUrlObject(key, "stream"), nullptr);
}
