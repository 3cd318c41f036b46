// TWaveReader: reads a RIFF/WAVE file into chunk objects and splits its
// interleaved sample data into one buffer per channel.
//
// The reader does all its work in its constructor and raises on a malformed
// file. It never reads past the end of the file: a chunk whose declared size
// runs past the end holds what the file really has. Every chunk ends where its
// declared size (plus the pad byte of an odd size) says, whatever its reading
// consumed, so leftover bytes and pad bytes are never taken for the next chunk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wav {

class TLittleEndianReader;

// A chunk identity: four bytes in file order, seen as one 32-bit value.
struct TFourCC {
  uint32_t value = 0;

  static constexpr TFourCC FromText(const char (&text)[5]) {
    return {static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
            static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
            static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
            static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24};
  }
  std::string Text() const;  // the four bytes as characters
  friend constexpr bool operator==(TFourCC a, TFourCC b) { return a.value == b.value; }
};

// The common part of every chunk: where it is, what it is and its declared size.
class THeaderChunk {
 public:
  THeaderChunk(TFourCC identify, TLittleEndianReader* ioStream) : IOStream(ioStream), identify_(identify) {}
  virtual ~THeaderChunk() = default;
  THeaderChunk(const THeaderChunk&) = delete;
  THeaderChunk& operator=(const THeaderChunk&) = delete;

  // Reads the chunk from the stream. With an identity set, the stream stands
  // just after the ID the caller has read; without one, at the ID.
  virtual bool Read();

  int64_t Offset() const { return offset_; }  // stream position of the chunk's ID
  TFourCC Identify() const { return identify_; }
  int64_t Size() const { return size_; }  // declared payload size
  void SetSize(int64_t value) { size_ = value; }
  // Where the next chunk starts: after the payload and the pad byte of an odd size.
  int64_t End() const { return offset_ + 8 + size_ + (size_ & 1); }

 protected:
  TLittleEndianReader* const IOStream;  // shared, not owned

 private:
  int64_t offset_ = 0;
  TFourCC identify_;
  int64_t size_ = 0;
};

class TChunk : public THeaderChunk {
 public:
  TChunk(TChunk* owner, TLittleEndianReader* ioStream) : THeaderChunk({}, ioStream), owner_(owner) {}
  TChunk(TFourCC identify, TLittleEndianReader* ioStream) : THeaderChunk(identify, ioStream) {}

  TChunk* Owner() const { return owner_; }
  void SetOwner(TChunk* owner) { owner_ = owner; }

  // Where the payload really ends: at its declared end, cut at the end of the
  // file and at the end of the owner's payload.
  int64_t PayloadEnd() const;

 protected:
  // Payload bytes left from `position` on.
  int64_t PayloadLeft(int64_t position) const;

 private:
  TChunk* owner_ = nullptr;
};

// "fmt ": how the samples are stored.
class TFMTChunk : public TChunk {
 public:
  explicit TFMTChunk(TLittleEndianReader* ioStream) : TChunk(TFourCC::FromText("fmt "), ioStream) {}
  bool Read() override;

  uint16_t CompressionCode() const { return FCompressionCode; }  // 1: plain PCM
  uint16_t NumberOfChannels() const { return numberOfChannels_; }
  uint32_t SampleRate() const { return sampleRate_; }
  uint32_t AverageSamplePerSecond() const { return averageSamplePerSecond_; }  // bytes per second
  uint16_t BlockAlign() const { return blockAlign_; }
  uint16_t BitsPerSample() const { return bitsPerSample_; }
  uint16_t ExtraBytes() const { return FExtraBytes; }  // size of the format extension

 private:
  uint16_t FCompressionCode = 0;
  uint16_t numberOfChannels_ = 0;
  uint32_t sampleRate_ = 0;
  uint32_t averageSamplePerSecond_ = 0;
  uint16_t blockAlign_ = 0;
  uint16_t bitsPerSample_ = 0;
  uint16_t FExtraBytes = 0;
};

// "fact": its payload, kept as it is.
class TFactChunk : public TChunk {
 public:
  explicit TFactChunk(TLittleEndianReader* ioStream) : TChunk(TFourCC::FromText("fact"), ioStream) {}
  bool Read() override;
  const std::vector<uint8_t>& BytesInChunk() const { return bytesInChunk_; }

 private:
  std::vector<uint8_t> bytesInChunk_;
};

// "data": the samples, split into one buffer per channel.
class TDataChunk : public TChunk {
 public:
  TDataChunk(TLittleEndianReader* ioStream, int32_t bitsPerSample, int32_t channelCount)
      : TChunk(TFourCC::FromText("data"), ioStream), FBitsPerSample(bitsPerSample), FChannelCount(channelCount) {}
  bool Read() override;

  int32_t BitsPerSample() const { return FBitsPerSample; }
  int32_t NumberOfChannel() const { return FChannelCount; }
  int64_t SampleCount() const { return sampleCount_; }  // whole frames
  // Channel `index`'s samples (0-based, below the channel count): SampleCount
  // samples of BitsPerSample / 8 bytes each, in file byte order.
  const uint8_t* GetChannelData(int index) const;
  // Bytes of sample data the file really holds: the declared size, cut at the end of the file.
  int64_t DataSize() const { return dataSize_; }

  // Raw bytes from the current stream position, at most up to the end of the
  // data; 0 for an unread chunk or a position outside the data.
  uint32_t ReadData(void* buffer, uint32_t size);
  // Raw bytes from `offset` within the data on, at most up to its end.
  uint32_t ReadData(void* buffer, int64_t offset, uint32_t size);
  bool Eof() const;
  int64_t Possition() const;  // stream position relative to the first data byte
  void SetPossition(int64_t value);  // a position before the file stands at its start

 private:
  friend class TWavlChunk;
  // Checks that frames can be split and starts with empty channels.
  void Prepare();
  // Reads the whole frames in `bytes` from the stream and appends them to the channels.
  void AppendFrames(int64_t bytes);
  void AppendSilence(int64_t frames);
  int SampleBytes() const { return FBitsPerSample / 8; }

  int32_t FBitsPerSample;
  int32_t FChannelCount;
  std::vector<std::vector<uint8_t>> FChannelsData;
  int64_t FDataOffset = 0;  // 0 until read
  int64_t dataSize_ = 0;
  int64_t sampleCount_ = 0;
};

// "slnt" inside a wave list: a run of silent samples.
class TSlntChunk : public TChunk {
 public:
  explicit TSlntChunk(TLittleEndianReader* ioStream) : TChunk(TFourCC::FromText("slnt"), ioStream) {}
  bool Read() override;
  uint32_t Length() const { return length_; }

 private:
  uint32_t length_ = 0;
};

// A wave list: a "LIST" chunk of list type "wavl" (or a bare "wavl" chunk)
// whose "data" and "slnt" sub-chunks are joined, in file order, into the
// list's own data chunk. That chunk stands in no one place of the file: its
// samples are reached through GetChannelData, and ReadData gives nothing.
class TWavlChunk : public TChunk {
 public:
  TWavlChunk(TFourCC identify, TLittleEndianReader* ioStream, int32_t bitsPerSample, int32_t channelCount);
  bool Read() override;

  int32_t BitsPerSample() const { return FBitsPerSample; }
  int32_t ChannelCount() const { return FChannelCount; }
  const TDataChunk& DataChunk() const { return *dataChunk_; }

 private:
  int32_t FBitsPerSample;
  int32_t FChannelCount;
  void AddSilence(uint32_t frames);

  std::unique_ptr<TDataChunk> dataChunk_;
  int64_t silentBytes_ = 0;  // silence added so far, bounded by the file size
};

class TCuePoint {
 public:
  explicit TCuePoint(TLittleEndianReader* ioStream) : IOStream(ioStream) {}
  void Read();

  uint32_t Identifier = 0;
  uint32_t Position = 0;
  uint32_t DataChunkID = 0;
  uint32_t ChunkStart = 0;
  uint32_t BlockStart = 0;
  uint32_t SampleOffset = 0;

 private:
  TLittleEndianReader* IOStream;
};

using TCuePointList = std::vector<std::unique_ptr<TCuePoint>>;

// "cue ": a list of cue points.
class TCueChunk : public TChunk {
 public:
  explicit TCueChunk(TLittleEndianReader* ioStream) : TChunk(TFourCC::FromText("cue "), ioStream) {}
  // False when the chunk, or the file, cannot hold the points it counts.
  bool Read() override;
  const TCuePointList& CuePointCollection() const { return cuePoints_; }

 private:
  TCuePointList cuePoints_;
};

// Any other chunk: its identity is the ID found in the file; its payload is skipped.
class TOtherChunks : public TChunk {
 public:
  TOtherChunks(TFourCC identify, TLittleEndianReader* ioStream) : TChunk(identify, ioStream) {}
  bool Read() override;
};

// An owning list of chunks.
class TChunkCollection {
 public:
  virtual ~TChunkCollection() = default;
  int Count() const { return static_cast<int>(chunks_.size()); }
  TChunk& Items(int index) const { return *chunks_.at(index); }
  void Add(std::unique_ptr<TChunk> chunk) { chunks_.push_back(std::move(chunk)); }
  void Delete(int index);  // frees the chunk

 private:
  std::vector<std::unique_ptr<TChunk>> chunks_;
};

// The reader. Its list holds the cue, fact, wave-list and other chunks in file
// order; the last format and data chunks are held apart.
class TWaveReader : public TChunkCollection {
 public:
  // Opens and reads the whole file; raises on a malformed file and closes it again.
  explicit TWaveReader(const std::string& fileName);
  ~TWaveReader() override;
  TWaveReader(const TWaveReader&) = delete;
  TWaveReader& operator=(const TWaveReader&) = delete;

  // The last cue chunk's points, or an empty list.
  const TCuePointList& CuePoints() const { return *cuePoints_; }
  TDataChunk* DataChunk() const { return dataChunk_.get(); }  // null without a "data" chunk
  TFMTChunk* FMTChunk() const { return fmtChunk_.get(); }     // null without a "fmt " chunk

  // The format chunk's values; 0 without a format chunk.
  uint16_t BitsPerSample() const;
  int32_t NumberOfChannel() const;
  uint32_t SampleRate() const;
  uint32_t AverageSamplePerSecond() const;
  uint16_t BlockAlign() const;

 private:
  void ReadHeader();
  void ReadChunks();
  // Reads a chunk whose ID has just been read and moves on to the next one.
  template <class Chunk>
  std::unique_ptr<Chunk> ReadChunk(std::unique_ptr<Chunk> chunk, const char* failure);
  // The format a data chunk or wave list is split by; raises without one.
  const TFMTChunk& FormatForData() const;
  bool IsWaveList(TFourCC id);

  std::unique_ptr<TLittleEndianReader> IOStream;
  TCuePointList emptyCuePoints_;
  const TCuePointList* cuePoints_ = &emptyCuePoints_;
  std::unique_ptr<TDataChunk> dataChunk_;
  std::unique_ptr<TFMTChunk> fmtChunk_;
};

}  // namespace wav
