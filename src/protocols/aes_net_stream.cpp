// The decrypting network stream: plain byte n of the media is byte n of the
// resource, which is stored as 256-byte blocks of 16 AES-128 blocks each,
// encrypted independently (ECB, no IV). Reads fetch the whole blocks that
// cover the request from the connection and decrypt them.
#include <algorithm>
#include <cstring>

#include "avlib/avlib.h"
#include "protocols/protocols.h"

namespace protocols {
namespace {

constexpr int kBlockSize = 256;
constexpr int kAesBlocksPerBlock = kBlockSize / 16;
// Every byte of the key text is moved up by one and XORed with this mask, so
// the text a caller holds is not the AES key itself. Servers that encrypt for
// the program derive their key the same way (TAVAESNetStream::DeriveKey).
constexpr uint8_t kKeyMask = 0x5C;

// The key text as bytes: 16 characters, each a code point up to U+00FF
// (one or two UTF-8 bytes), taken as its Latin-1 byte.
std::array<uint8_t, 16> KeyBytes(const std::string& text) {
  std::array<uint8_t, 16> bytes{};
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    const auto lead = static_cast<uint8_t>(text[i]);
    unsigned codePoint = lead;
    if (lead >= 0x80) {
      const auto next = i + 1 < text.size() ? static_cast<uint8_t>(text[i + 1]) : 0;
      if ((lead != 0xC2 && lead != 0xC3) || (next & 0xC0) != 0x80)
        throw platform::EAssertionFailed("The AES key must be 16 Latin-1 characters");
      codePoint = ((lead & 0x1Fu) << 6) | (next & 0x3Fu);
      i += 2;
    } else {
      ++i;
    }
    if (count < bytes.size()) bytes[count] = static_cast<uint8_t>(codePoint);
  }
  if (count != bytes.size()) throw platform::EAssertionFailed("The AES key must be 16 Latin-1 characters");
  return bytes;
}

}  // namespace

std::array<uint8_t, 16> TAVAESNetStream::DeriveKey(const std::string& key) {
  std::array<uint8_t, 16> bytes = KeyBytes(key);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>((b + 1) ^ kKeyMask);
  return bytes;
}

TAVAESNetStream::TAVAESNetStream(const std::string& url, const std::string& key)
    : FUrl(url), FKey(DeriveKey(key)) {
  avlib::LoadAVLibraries();
  FPaes = avlib::avutil.av_aes_alloc();
  if (!FPaes) throw platform::Exception("Out of memory");
  avlib::avutil.av_aes_init(FPaes, FKey.data(), 128, 1);
}

TAVAESNetStream::~TAVAESNetStream() {
  // A stream that is gone must never be resolved from a URL again.
  avlib::UnregisterUrlObject(this);
  avlib::avutil.av_free(FPaes);
}

int32_t TAVAESNetStream::Read(void* buffer, int32_t count) {
  if (!FHandle) {
    avlib::avutil.av_log(nullptr, AV_LOG_ERROR, "The encrypted stream %s is read before its connection is open\n",
                         FUrl.c_str());
    return AVERROR(EINVAL);
  }
  if (count < 0) return AVERROR(EINVAL);
  if (count == 0) return 0;

  const int64_t pos = avlib::avformat.avio_seek(FHandle, 0, SEEK_CUR);
  if (pos < 0) return static_cast<int32_t>(pos);
  const int64_t start = pos - pos % kBlockSize;
  const int64_t at = avlib::avformat.avio_seek(FHandle, start, SEEK_SET);
  if (at != start) {
    avlib::avutil.av_log(nullptr, AV_LOG_ERROR, "The encrypted stream %s cannot move to byte %lld\n", FUrl.c_str(),
                         static_cast<long long>(start));
    return at < 0 ? static_cast<int32_t>(at) : AVERROR(EIO);
  }

  // Whole blocks from the one holding pos: as many as count needs when the
  // read is block-aligned, else one more than count's whole blocks (a read
  // starting late in a block may return less than asked; the caller reads on).
  int64_t span = count % kBlockSize == 0 && pos % kBlockSize == 0 ? count : (count / kBlockSize + 1) * kBlockSize;
  const int64_t end = pos + count;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t blockStart = start;
  for (; span > 0; span -= kBlockSize, blockStart += kBlockSize) {
    // A connection that ends or fails inside a block ends the read there: the
    // part of a block cannot be decrypted, the whole blocks before it are
    // delivered.
    int filled = 0;
    while (filled < kBlockSize) {
      const int got = avlib::avformat.avio_read_partial(FHandle, FCache + filled, kBlockSize - filled);
      if (got <= 0) break;
      filled += got;
    }
    if (filled < kBlockSize) break;
    avlib::avutil.av_aes_crypt(FPaes, FCache, FCache, kAesBlocksPerBlock, nullptr, 1);
    const int64_t from = std::max(pos, blockStart);
    const int64_t to = std::min(end, blockStart + kBlockSize);
    if (to > from) std::memcpy(out + (from - pos), FCache + (from - blockStart), static_cast<size_t>(to - from));
  }

  const int64_t n = std::min<int64_t>(blockStart - pos, count);
  if (n <= 0) return AVERROR_EOF;
  const int64_t next = avlib::avformat.avio_seek(FHandle, pos + n, SEEK_SET);
  if (next != pos + n) {
    // Handing the bytes over with the connection elsewhere would skip or
    // repeat data at the next read.
    avlib::avutil.av_log(nullptr, AV_LOG_ERROR, "The encrypted stream %s cannot move to byte %lld\n", FUrl.c_str(),
                         static_cast<long long>(pos + n));
    return next < 0 ? static_cast<int32_t>(next) : AVERROR(EIO);
  }
  return static_cast<int32_t>(n);
}

int32_t TAVAESNetStream::Write(const void*, int32_t) { throw platform::Exception("no write support"); }

int64_t TAVAESNetStream::Seek(int64_t offset, platform::TSeekOrigin origin) {
  if (!FHandle) return AVERROR(EINVAL);
  switch (origin) {
    case platform::TSeekOrigin::soBeginning:
      return avlib::avformat.avio_seek(FHandle, offset, SEEK_SET);
    case platform::TSeekOrigin::soCurrent:
      return avlib::avformat.avio_seek(FHandle, offset, SEEK_CUR);
    case platform::TSeekOrigin::soEnd: {
      // A byte connection moves from its start or its position only.
      const int64_t size = avlib::avformat.avio_size(FHandle);
      return size < 0 ? size : avlib::avformat.avio_seek(FHandle, size + offset, SEEK_SET);
    }
  }
  return AVERROR(EINVAL);
}

void TAVAESNetStream::Encrypt() { throw platform::Exception("no encrypt support"); }

}  // namespace protocols
