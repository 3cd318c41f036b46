/*
 * Builds the encrypted bytes the tests serve: Encrypt zero-pads, takes the stream's derived key
 * and encrypts with FFmpeg's AES, and FileBytes reads a file into a string.
 */
#include "aes_media.h"

#include <stdexcept>

#include "avlib/avlib.h"
#include "protocols/protocols.h"
#include "support/test_support.h"

namespace aes_media {

std::string Encrypt(const std::string& plain, const std::string& key) {
  avlib::LoadAVLibraries();
  std::string bytes = plain;
  // Rounds up to whole 256-byte blocks: 1000 bytes become 1024, and an empty input stays empty.
  bytes.resize((bytes.size() + kBlockSize - 1) / kBlockSize * kBlockSize, '\0');
  const std::array<uint8_t, 16> aesKey = protocols::TAVAESNetStream::DeriveKey(key);
  AVAES* aes = avlib::avutil.av_aes_alloc();
  if (!aes) throw std::runtime_error("no memory for AES");
  avlib::avutil.av_aes_init(aes, aesKey.data(), 128, 0);
  auto* data = reinterpret_cast<uint8_t*>(bytes.data());
  // Encrypts in place as size/16 AES blocks with a null IV, so 1024 bytes are 64 blocks.
  avlib::avutil.av_aes_crypt(aes, data, data, static_cast<int>(bytes.size() / 16), nullptr, 0);
  avlib::avutil.av_free(aes);
  return bytes;
}

std::string FileBytes(const std::string& path) {
  const std::vector<char> bytes = testing_support::ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace aes_media
