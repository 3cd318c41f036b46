// Chunks whose payload is kept whole ("fact") or skipped (any other).
#include "little_endian_reader.h"

namespace wav {

bool TFactChunk::Read() {
  TChunk::Read();
  bytesInChunk_.resize(static_cast<size_t>(PayloadLeft(IOStream->Position())));
  bytesInChunk_.resize(IOStream->ReadAvailable(bytesInChunk_.data(), bytesInChunk_.size()));
  return true;
}

bool TOtherChunks::Read() { return TChunk::Read(); }

}  // namespace wav
