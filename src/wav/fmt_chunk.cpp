// "fmt ": the sample layout.
#include "little_endian_reader.h"
#include "messages.h"
#include "platform/platform.h"

namespace wav {

bool TFMTChunk::Read() {
  TChunk::Read();
  // The six fields must stand inside the chunk, not in what follows it.
  if (PayloadLeft(IOStream->Position()) < 16) throw platform::Exception(kFormatTooShort);
  FCompressionCode = IOStream->ReadU16();
  numberOfChannels_ = IOStream->ReadU16();
  sampleRate_ = IOStream->ReadU32();
  averageSamplePerSecond_ = IOStream->ReadU32();
  blockAlign_ = IOStream->ReadU16();
  bitsPerSample_ = IOStream->ReadU16();
  if (bitsPerSample_ != 8 && bitsPerSample_ != 16 && bitsPerSample_ != 24 && bitsPerSample_ != 32)
    throw platform::Exception(kInvalidBits);
  // The extension itself is dropped: the chunk ends at its declared size.
  if (FCompressionCode != 1 && PayloadLeft(IOStream->Position()) >= 2) FExtraBytes = IOStream->ReadU16();
  return true;
}

}  // namespace wav
