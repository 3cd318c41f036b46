// libFuzzer target for the WAV reader: any bytes, read as a file, either
// raise the platform's error or give a reader whose every sample, cue point
// and raw data byte can be read without leaving the file or the buffers.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "wav/wav.h"

namespace {

// Reads every byte of every channel, so the sanitizers see any short buffer.
unsigned TouchChannels(const wav::TDataChunk& data) {
  unsigned sum = 0;
  const int64_t bytes = data.SampleCount() * (data.BitsPerSample() / 8);
  for (int c = 0; c < data.NumberOfChannel(); ++c) {
    const uint8_t* p = data.GetChannelData(c);
    for (int64_t i = 0; i < bytes; ++i) sum += p[i];
  }
  return sum;
}

unsigned Walk(wav::TWaveReader& reader) {
  unsigned sum = reader.SampleRate() + reader.BlockAlign() + reader.AverageSamplePerSecond();
  for (const auto& point : reader.CuePoints()) sum += point->Identifier + point->SampleOffset;
  for (int i = 0; i < reader.Count(); ++i)
    if (auto* list = dynamic_cast<wav::TWavlChunk*>(&reader.Items(i))) sum += TouchChannels(list->DataChunk());
  if (wav::TDataChunk* data = reader.DataChunk()) {
    sum += TouchChannels(*data);
    std::vector<uint8_t> buffer(4096);
    data->SetPossition(0);
    while (!data->Eof() && data->ReadData(buffer.data(), static_cast<uint32_t>(buffer.size())) > 0) sum += buffer[0];
    sum += data->ReadData(buffer.data(), data->DataSize() / 2, 100u);
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // The reader opens files by name: the input goes into an in-memory file.
  static const int fd = memfd_create("wav-fuzz", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, bytes, size, 0) != static_cast<ssize_t>(size)) return 0;
  try {
    wav::TWaveReader reader(path);
    volatile unsigned sink = Walk(reader);
    (void)sink;
  } catch (const platform::Exception&) {
    // A malformed file: a clear error is the expected outcome.
  }
  return 0;
}
