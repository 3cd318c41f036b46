// The chunk header every chunk starts with, and where a chunk's payload ends.
#include <algorithm>

#include "little_endian_reader.h"
#include "messages.h"
#include "platform/platform.h"

namespace wav {

std::string TFourCC::Text() const {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>(value >> (8 * i));
  return text;
}

bool THeaderChunk::Read() {
  if (identify_.value == 0) {
    offset_ = IOStream->Position();
  } else {
    // The caller has read the ID already: read it again as part of this chunk.
    offset_ = IOStream->Position() - 4;
    IOStream->Seek(offset_);
  }
  if (offset_ < 0 || IOStream->FileSize() - offset_ < 8) throw platform::Exception(kHeaderCutOff);
  const TFourCC id = IOStream->ReadFourCC();
  if (identify_.value == 0) identify_ = id;
  else if (!(id == identify_)) throw platform::Exception(kErrorMessage);
  size_ = IOStream->ReadU32();
  return true;
}

int64_t TChunk::PayloadEnd() const {
  int64_t end = std::min(Offset() + 8 + Size(), IOStream->FileSize());
  if (owner_) end = std::min(end, owner_->PayloadEnd());
  return end;
}

int64_t TChunk::PayloadLeft(int64_t position) const { return std::max<int64_t>(0, PayloadEnd() - position); }

}  // namespace wav
