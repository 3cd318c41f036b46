// "cue ": cue points of 24 bytes each.
#include "little_endian_reader.h"

namespace wav {

namespace {
constexpr int64_t kCuePointBytes = 24;
}

void TCuePoint::Read() {
  Identifier = IOStream->ReadU32();
  Position = IOStream->ReadU32();
  DataChunkID = IOStream->ReadU32();
  ChunkStart = IOStream->ReadU32();
  BlockStart = IOStream->ReadU32();
  SampleOffset = IOStream->ReadU32();
}

bool TCueChunk::Read() {
  TChunk::Read();
  const int64_t left = PayloadLeft(IOStream->Position());
  if (left < 4) return false;
  const int32_t count = IOStream->ReadI32();
  // A count the chunk cannot hold is a broken chunk, not a reason to allocate.
  if (count > (left - 4) / kCuePointBytes) return false;
  for (int32_t i = 0; i < count; ++i) {
    auto point = std::make_unique<TCuePoint>(IOStream);
    point->Read();
    cuePoints_.push_back(std::move(point));
  }
  return true;
}

}  // namespace wav
