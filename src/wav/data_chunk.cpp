// "data": interleaved frames split into one buffer per channel, and raw reads
// of the data in place.
#include <algorithm>
#include <cstring>
#include <limits>

#include "little_endian_reader.h"
#include "messages.h"
#include "platform/platform.h"

namespace wav {

namespace {

constexpr int64_t kBlockFrames = 1024;

// Copies `frames` interleaved frames of `channels` samples, `B` bytes each,
// to the channels' buffers from sample `first` on.
template <int B>
void SplitFrames(const uint8_t* block, int64_t frames, std::vector<std::vector<uint8_t>>& channels, int64_t first) {
  const size_t count = channels.size();
  for (int64_t f = 0; f < frames; ++f)
    for (size_t c = 0; c < count; ++c, block += B) std::memcpy(channels[c].data() + (first + f) * B, block, B);
}

void SplitBlock(int sampleBytes, const uint8_t* block, int64_t frames, std::vector<std::vector<uint8_t>>& channels,
                int64_t first) {
  switch (sampleBytes) {
    case 1: return SplitFrames<1>(block, frames, channels, first);
    case 2: return SplitFrames<2>(block, frames, channels, first);
    case 3: return SplitFrames<3>(block, frames, channels, first);
    default: return SplitFrames<4>(block, frames, channels, first);
  }
}

}  // namespace

void TDataChunk::Prepare() {
  if (FBitsPerSample != 8 && FBitsPerSample != 16 && FBitsPerSample != 24 && FBitsPerSample != 32)
    throw platform::Exception(kInvalidBits);
  if (FChannelCount <= 0) throw platform::Exception(kNoChannels);
  FChannelsData.assign(static_cast<size_t>(FChannelCount), {});
  sampleCount_ = 0;
}

bool TDataChunk::Read() {
  TChunk::Read();
  Prepare();
  FDataOffset = IOStream->Position();
  dataSize_ = PayloadLeft(FDataOffset);
  AppendFrames(dataSize_);
  return true;
}

void TDataChunk::AppendFrames(int64_t bytes) {
  const int64_t frameBytes = int64_t{SampleBytes()} * FChannelCount;
  const int64_t frames = std::max<int64_t>(0, bytes) / frameBytes;
  const int64_t start = IOStream->Position();
  for (auto& channel : FChannelsData) channel.resize(static_cast<size_t>((sampleCount_ + frames) * SampleBytes()));
  std::vector<uint8_t> block(static_cast<size_t>(std::min(frames, kBlockFrames) * frameBytes));
  int64_t done = 0;
  while (done < frames) {
    const int64_t wanted = std::min(frames - done, kBlockFrames);
    const int64_t got = static_cast<int64_t>(IOStream->ReadAvailable(block.data(), wanted * frameBytes)) / frameBytes;
    SplitBlock(SampleBytes(), block.data(), got, FChannelsData, sampleCount_ + done);
    done += got;
    if (got < wanted) break;  // the file ended early after all
  }
  sampleCount_ += done;
  for (auto& channel : FChannelsData) channel.resize(static_cast<size_t>(sampleCount_ * SampleBytes()));
  // The stream stands after the last whole frame read.
  IOStream->Seek(start + done * frameBytes);
}

void TDataChunk::AppendSilence(int64_t frames) {
  // Unsigned 8-bit samples are silent at their midpoint; signed ones at zero.
  const uint8_t silence = FBitsPerSample == 8 ? 0x80 : 0x00;
  for (auto& channel : FChannelsData) channel.resize(channel.size() + static_cast<size_t>(frames * SampleBytes()), silence);
  sampleCount_ += frames;
}

const uint8_t* TDataChunk::GetChannelData(int index) const {
  if (index < 0 || index >= static_cast<int>(FChannelsData.size()))
    throw platform::EAssertionFailed("channel index out of range");
  return FChannelsData[static_cast<size_t>(index)].data();
}

uint32_t TDataChunk::ReadData(void* buffer, uint32_t size) {
  if (FDataOffset == 0) return 0;
  const int64_t at = Possition();
  if (at < 0 || at >= dataSize_) return 0;
  return static_cast<uint32_t>(IOStream->ReadAvailable(buffer, static_cast<size_t>(std::min<int64_t>(size, dataSize_ - at))));
}

uint32_t TDataChunk::ReadData(void* buffer, int64_t offset, uint32_t size) {
  if (FDataOffset == 0 || offset < 0 || offset >= dataSize_) return 0;
  SetPossition(offset);
  return ReadData(buffer, size);
}

bool TDataChunk::Eof() const { return IOStream->Position() >= FDataOffset + dataSize_; }

int64_t TDataChunk::Possition() const { return IOStream->Position() - FDataOffset; }

void TDataChunk::SetPossition(int64_t value) {
  // Kept between the start of the file and the largest position, so neither
  // this sum nor Possition's difference can overflow.
  IOStream->Seek(FDataOffset + std::clamp(value, -FDataOffset, std::numeric_limits<int64_t>::max() - FDataOffset));
}

}  // namespace wav
