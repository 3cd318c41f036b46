// Builds small RIFF/WAVE files byte by byte, so a test can show exactly the
// layout it is about.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "test_support.h"

namespace testing_support {

using Bytes = std::vector<uint8_t>;

inline void PutU16(Bytes& b, uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
inline void PutU32(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
inline void PutTag(Bytes& b, const std::string& tag) { b.insert(b.end(), tag.begin(), tag.begin() + 4); }

// A chunk: ID, the declared size (the payload's own by default), the payload
// and, after an odd size, the pad byte.
inline Bytes Chunk(const std::string& id, const Bytes& payload, int64_t declaredSize = -1, bool pad = true) {
  Bytes b;
  PutTag(b, id);
  PutU32(b, static_cast<uint32_t>(declaredSize < 0 ? payload.size() : declaredSize));
  b.insert(b.end(), payload.begin(), payload.end());
  if (pad && payload.size() % 2) b.push_back(0);
  return b;
}

// The 16 bytes of a format chunk's payload.
inline Bytes FmtPayload(uint16_t channels, uint32_t rate, uint16_t bits, uint16_t code = 1) {
  Bytes b;
  PutU16(b, code);
  PutU16(b, channels);
  PutU32(b, rate);
  PutU32(b, rate * channels * (bits / 8));
  PutU16(b, static_cast<uint16_t>(channels * (bits / 8)));
  PutU16(b, bits);
  return b;
}

inline Bytes Pcm16(std::initializer_list<int16_t> samples) {
  Bytes b;
  for (int16_t s : samples) PutU16(b, static_cast<uint16_t>(s));
  return b;
}

// A whole file: "RIFF", the size that makes it consistent, "WAVE", the chunks.
inline Bytes RiffFile(std::initializer_list<Bytes> chunks, const std::string& riff = "RIFF",
                      const std::string& wave = "WAVE") {
  Bytes b;
  PutTag(b, riff);
  PutU32(b, 0);
  PutTag(b, wave);
  for (const Bytes& c : chunks) b.insert(b.end(), c.begin(), c.end());
  const uint32_t size = static_cast<uint32_t>(b.size() - 8);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(size >> (8 * i));
  return b;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Writes `bytes` to a fresh file and returns its path.
inline std::string WriteTemp(const Bytes& bytes) {
  const std::string path = TempDir() + ".wav";
  WriteFile(path, std::vector<char>(bytes.begin(), bytes.end()));
  return path;
}

}  // namespace testing_support
