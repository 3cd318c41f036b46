// The file under a wave reader: little-endian values read at a position the
// reader keeps itself, never past the end of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wav.h"

namespace wav {

class TLittleEndianReader {
 public:
  // Opens the file for reading; raises the file-open error when it cannot.
  explicit TLittleEndianReader(const std::string& fileName);
  ~TLittleEndianReader();
  TLittleEndianReader(const TLittleEndianReader&) = delete;
  TLittleEndianReader& operator=(const TLittleEndianReader&) = delete;

  int64_t FileSize() const { return size_; }
  int64_t Position() const { return position_; }
  // Any position may be set; reads outside the file give nothing.
  void Seek(int64_t position) { position_ = position; }
  int64_t Left() const;  // bytes between the position and the end of the file

  // Reads up to `count` bytes and moves on by what was read; returns that count.
  size_t ReadAvailable(void* buffer, size_t count);
  // These raise "Unexpected end of file" when the file ends first.
  uint16_t ReadU16();
  uint32_t ReadU32();
  int32_t ReadI32() { return static_cast<int32_t>(ReadU32()); }
  TFourCC ReadFourCC() { return {ReadU32()}; }

 private:
  void ReadExactly(void* buffer, size_t count);

  int fd_ = -1;
  int64_t size_ = 0;
  int64_t position_ = 0;
};

}  // namespace wav
