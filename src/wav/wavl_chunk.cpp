// Wave lists: runs of data and of silence joined into one data chunk.
#include <cstdio>

#include "little_endian_reader.h"
#include "messages.h"
#include "platform/platform.h"

namespace wav {

bool TSlntChunk::Read() {
  TChunk::Read();
  if (PayloadLeft(IOStream->Position()) < 4) throw platform::Exception(kSubChunkTooShort);
  length_ = IOStream->ReadU32();
  return true;
}

TWavlChunk::TWavlChunk(TFourCC identify, TLittleEndianReader* ioStream, int32_t bitsPerSample, int32_t channelCount)
    : TChunk(identify, ioStream),
      FBitsPerSample(bitsPerSample),
      FChannelCount(channelCount),
      dataChunk_(std::make_unique<TDataChunk>(ioStream, bitsPerSample, channelCount)) {}

bool TWavlChunk::Read() {
  TChunk::Read();
  dataChunk_->Prepare();
  int64_t position = IOStream->Position();
  if (Identify() == TFourCC::FromText("LIST")) position += 4;  // the list type, "wavl"
  // Sub-chunks follow each other up to the end of the list; fewer than a
  // header's 8 bytes left over end the walk.
  while (PayloadEnd() - position >= 8) {
    IOStream->Seek(position);
    const TFourCC id = IOStream->ReadFourCC();
    if (id == TFourCC::FromText("slnt")) {
      TSlntChunk silence(IOStream);
      silence.SetOwner(this);
      silence.Read();
      AddSilence(silence.Length());
      position = silence.End();
    } else {
      TOtherChunks sub(id, IOStream);
      sub.SetOwner(this);
      sub.Read();
      if (id == TFourCC::FromText("data")) dataChunk_->AppendFrames(sub.PayloadEnd() - IOStream->Position());
      position = sub.End();
    }
  }
  dataChunk_->SetSize(dataChunk_->SampleCount() * (FBitsPerSample / 8) * FChannelCount);
  return true;
}

void TWavlChunk::AddSilence(uint32_t frames) {
  std::puts(kWavlNotice);
  // Silence is made, not read: a few bytes could ask for gigabytes, so a list
  // holds no more silence than the file has bytes.
  const int64_t bytes = int64_t{frames} * (FBitsPerSample / 8) * FChannelCount;
  if (bytes > IOStream->FileSize() - silentBytes_) throw platform::Exception(kSilenceTooLong);
  silentBytes_ += bytes;
  dataChunk_->AppendSilence(frames);
}

}  // namespace wav
