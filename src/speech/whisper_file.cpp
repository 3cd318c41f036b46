// File runs: a 16 kHz 16-bit WAV file, mixed down to mono floats on the
// caller's thread and transcribed once on a worker of its own.
#include <algorithm>

#include "wav/wav.h"
#include "whisper_bridges.h"

namespace speech {

namespace {

bool IsBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

// One float per frame: the channels' 16-bit values summed, then divided by
// 32678 (the live path's divisor) and by the channel count, in double precision.
std::vector<float> MixDown(const wav::TDataChunk& data) {
  const int channels = data.NumberOfChannel();
  std::vector<const uint8_t*> channelData;
  for (int c = 0; c < channels; ++c) channelData.push_back(data.GetChannelData(c));
  std::vector<float> samples(static_cast<size_t>(data.SampleCount()), 0.0f);
  for (size_t i = 0; i < samples.size(); ++i) {
    for (const uint8_t* channel : channelData) {
      const auto value = static_cast<int16_t>(channel[2 * i] | channel[2 * i + 1] << 8);
      samples[i] = static_cast<float>(static_cast<double>(samples[i]) + value);
    }
    samples[i] = static_cast<float>(static_cast<double>(samples[i]) / 32678.0 / channels);
  }
  return samples;
}

// Reads `path` and checks that it is what a file run takes; the reader, and
// with it the file, is freed before this returns, also when a check raises.
std::vector<float> ReadSpeechFile(const std::string& path, bool diarize) {
  wav::TWaveReader reader(path);
  const int channels = reader.NumberOfChannel();
  if (channels != 1 && channels != 2) throw platform::Exception("WAV file must be mono or stereo");
  if (diarize && channels != 2) throw platform::Exception("WAV file must be stereo for diarization");
  if (reader.SampleRate() != 16000) throw platform::Exception(platform::Format("WAV file must be %d Hz", 16000));
  if (reader.BitsPerSample() != 16) throw platform::Exception("WAV file must be 16-bit");
  const wav::TDataChunk* data = reader.DataChunk();
  if (!data) throw platform::Exception("WAV file has no data chunk");
  // A format chunk after the data changes what the reader reports, not how the data was split.
  if (data->NumberOfChannel() != channels || data->BitsPerSample() != 16)
    throw platform::Exception("WAV data does not match its format");
  return MixDown(*data);
}

}  // namespace

void TFMXWhisper::Transcribe() {
  if (IsBlank(InputAudio)) throw platform::Exception("No Input Audio file specified");
  std::vector<float> samples = ReadSpeechFile(InputAudio, Diarize);
  std::shared_ptr<WhisperSession> session = d_->AcquireSession();
  if (!session || d_->closing) throw platform::Exception("Whisper is not active");

  // Each run keeps its own samples, so a later Transcribe cannot pull them
  // away from a run still working.
  auto runSamples = std::make_shared<const std::vector<float>>(std::move(samples));
  {
    std::lock_guard<std::mutex> lock(d_->fileLock);
    d_->fileSamples = runSamples;
  }
  d_->workers.Enter();
  Impl* d = d_.get();
  platform::Thread::StartDetached([d, session, runSamples]() mutable {
    d->RunTranscribe(std::move(session), std::move(runSamples));
  });
}

// Body of a file worker.
void TFMXWhisper::Impl::RunTranscribe(std::shared_ptr<WhisperSession> session,
                                      std::shared_ptr<const std::vector<float>> samples) {
  platform::SetThreadName("whisper-file");
  RunWhisper(*this, *session, *samples, 0);
  // Released here, before the component may go: the context is freed now if
  // the component was switched off during the run.
  session.reset();
  samples.reset();
  // A failed or aborted run finishes too; a component being destroyed delivers nothing more.
  if (!closing && owner->OnFinish) {
    try {
      owner->OnFinish(owner);
    } catch (const std::exception& e) {
      qCWarning(lcSpeech, "finish handler failed: %s", e.what());
    }
  }
  workers.Leave();
}

}  // namespace speech
