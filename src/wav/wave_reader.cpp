// TWaveReader: the RIFF/WAVE header and the walk over the chunks.
#include <cctype>

#include "little_endian_reader.h"
#include "messages.h"
#include "platform/platform.h"

namespace wav {

namespace {

// Reads a 4-byte tag and compares its text, which ends early at a zero byte,
// with `expected` without regard to letter case.
bool ReadTagIs(TLittleEndianReader& stream, const char* expected) {
  // Zero-filled so that any of the four bytes that ReadAvailable leaves unfilled compare as zero
  // and end the match as a failure.
  char tag[4] = {};
  stream.ReadAvailable(tag, sizeof tag);
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<unsigned char>(tag[i]);
    // Both sides go through unsigned char before tolower, so bytes above 127 are passed as
    // non-negative values; "riff" matches "RIFF", while "RIF" followed by a zero byte never does.
    if (c == 0 || std::tolower(c) != std::tolower(static_cast<unsigned char>(expected[i]))) return false;
  }
  return true;
}

}  // namespace

void TChunkCollection::Delete(int index) {
  // With an empty collection, Count() is 0, so every index throws.
  if (index < 0 || index >= Count()) throw platform::EAssertionFailed("chunk index out of range");
  chunks_.erase(chunks_.begin() + index);
}

TWaveReader::TWaveReader(const std::string& fileName) : IOStream(std::make_unique<TLittleEndianReader>(fileName)) {
  // Raising from here frees what was built so far and closes the file.
  ReadHeader();
  ReadChunks();
}

TWaveReader::~TWaveReader() = default;

void TWaveReader::ReadHeader() {
  if (!ReadTagIs(*IOStream, "RIFF")) throw platform::Exception(kErrorRiffHeader);
  // A file too short for the size field cannot match any size.
  if (IOStream->FileSize() < 8) throw platform::Exception(kInvalidSize);
  const uint32_t riffSize = IOStream->ReadU32();
  // The size field counts the bytes after the eight of "RIFF" and the field itself, so a 1000-byte
  // file must carry 992.
  if (static_cast<uint32_t>(riffSize + 8) != IOStream->FileSize()) throw platform::Exception(kInvalidSize);
  if (!ReadTagIs(*IOStream, "WAVE")) throw platform::Exception(kErrorWaveHeader);
}

template <class Chunk>
std::unique_ptr<Chunk> TWaveReader::ReadChunk(std::unique_ptr<Chunk> chunk, const char* failure) {
  // A failing Read raises the caller's message, and the Seek to End sets the next chunk's start,
  // however much of the payload Read consumed.
  if (!chunk->Read()) throw platform::Exception(failure);
  IOStream->Seek(chunk->End());
  return chunk;
}

const TFMTChunk& TWaveReader::FormatForData() const {
  // Data and wave-list chunks are built from the format's bits per sample and channel count, so a
  // format chunk must come before them in the file.
  if (!fmtChunk_) throw platform::Exception(kDataBeforeFormat);
  return *fmtChunk_;
}

bool TWaveReader::IsWaveList(TFourCC id) {
  if (id == TFourCC::FromText("wavl")) return true;
  if (!(id == TFourCC::FromText("LIST"))) return false;
  // A "LIST" chunk is a wave list when its payload starts with the list type "wavl".
  const int64_t afterId = IOStream->Position();
  const uint32_t size = IOStream->ReadU32();
  // ReadFourCC runs only when the list's size and the bytes left in the file both allow a 4-byte
  // list type; otherwise the chunk is not a wave list.
  const bool waveList = size >= 4 && IOStream->Left() >= 4 && IOStream->ReadFourCC() == TFourCC::FromText("wavl");
  IOStream->Seek(afterId);
  return waveList;
}

void TWaveReader::ReadChunks() {
  TLittleEndianReader* stream = IOStream.get();
  // Each pass ends at the End of the chunk it read, so the loop stops once the last chunk reaches
  // the file's end.
  while (stream->Position() < stream->FileSize()) {
    // An id and a size need 8 bytes, so, for example, 3 trailing bytes raise kHeaderCutOff instead
    // of being read as a chunk.
    if (stream->FileSize() - stream->Position() < 8) throw platform::Exception(kHeaderCutOff);
    const TFourCC id = stream->ReadFourCC();
    if (id == TFourCC::FromText("cue ")) {
      std::unique_ptr<TCueChunk> cue = ReadChunk(std::make_unique<TCueChunk>(stream), kErrorCueChunk);
      // The pointer is taken before the move; moving the unique_ptr into the collection leaves the
      // cue chunk at the same address.
      cuePoints_ = &cue->CuePointCollection();
      Add(std::move(cue));
    } else if (id == TFourCC::FromText("fmt ")) {
      // A later format chunk replaces an earlier one, and data read after it uses the newest
      // format.
      fmtChunk_.reset();
      fmtChunk_ = ReadChunk(std::make_unique<TFMTChunk>(stream), kErrorMessage);
    } else if (id == TFourCC::FromText("data")) {
      // The format check comes before dataChunk_ is reset, so a data chunk with no format before
      // it raises kDataBeforeFormat and leaves any earlier data chunk in place.
      const TFMTChunk& format = FormatForData();
      dataChunk_.reset();
      dataChunk_ = ReadChunk(std::make_unique<TDataChunk>(stream, format.BitsPerSample(), format.NumberOfChannels()),
                             kErrorMessage);
    } else if (IsWaveList(id)) {
      const TFMTChunk& format = FormatForData();
      Add(ReadChunk(std::make_unique<TWavlChunk>(id, stream, format.BitsPerSample(), format.NumberOfChannels()),
                    kErrorMessage));
    } else if (id == TFourCC::FromText("fact")) {
      Add(ReadChunk(std::make_unique<TFactChunk>(stream), kErrorMessage));
    } else {
      Add(ReadChunk(std::make_unique<TOtherChunks>(id, stream), kErrorMessage));
    }
  }
}

// These accessors return 0 while no format chunk has been read.
uint16_t TWaveReader::BitsPerSample() const { return fmtChunk_ ? fmtChunk_->BitsPerSample() : 0; }
int32_t TWaveReader::NumberOfChannel() const { return fmtChunk_ ? fmtChunk_->NumberOfChannels() : 0; }
uint32_t TWaveReader::SampleRate() const { return fmtChunk_ ? fmtChunk_->SampleRate() : 0; }
uint32_t TWaveReader::AverageSamplePerSecond() const { return fmtChunk_ ? fmtChunk_->AverageSamplePerSecond() : 0; }
uint16_t TWaveReader::BlockAlign() const { return fmtChunk_ ? fmtChunk_->BlockAlign() : 0; }

}  // namespace wav
