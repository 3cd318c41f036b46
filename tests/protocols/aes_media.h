// Encrypted resources as a server keeps them for TAVAESNetStream: the plain
// bytes, zero-padded to whole 256-byte blocks, encrypted with FFmpeg's AES
// (ECB, no IV) under the key the stream derives from the same key text.
#pragma once

#include <string>

namespace aes_media {

constexpr int kBlockSize = 256;
constexpr char kKey[] = "Schlüssel-42abcd";  // 16 characters, one of them beyond ASCII

// `plain` encrypted for the key text `key`, padded to whole blocks.
std::string Encrypt(const std::string& plain, const std::string& key = kKey);
// The bytes of a file.
std::string FileBytes(const std::string& path);

}  // namespace aes_media
