// bench_transcribe_file MODEL AUDIO.raw THREADS [LANGUAGE]
//
// Transcribes a whole file with speech::TFMXWhisper, as one buffer, and prints
// the segments, their count and the time taken (stderr) before exiting. AUDIO
// is raw signed 16-bit little-endian, 16 kHz, mono. The process is timed end
// to end against whisper-cli by speech_vs_whisper_cli.sh.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "speech/speech.h"
#include "speech/whisper_component.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<float> ReadRawS16(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw platform::Exception("cannot open " + path);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<float> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto lo = static_cast<uint8_t>(bytes[2 * i]);
    const auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
    samples[i] = static_cast<int16_t>(lo | (hi << 8)) / 32768.0f;
  }
  return samples;
}

bool PendingEmpty(speech::TFMXWhisper::Impl& d) {
  std::lock_guard<std::mutex> lock(d.pendingLock);
  return d.pending.empty();
}

int Run(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: %s MODEL AUDIO.raw THREADS [LANGUAGE]\n", argv[0]);
    return 2;
  }
  platform::MaskFpuExceptions();
  speech::WhisperLibPath = "../lib/";
  const std::vector<float> samples = ReadRawS16(argv[2]);

  int segments = 0;
  {
    speech::TFMXWhisper whisper;
    whisper.Model = argv[1];
    whisper.Threads = std::stoi(argv[3]);
    if (argc == 5) whisper.Language = argv[4];
    whisper.OnSegment = [&](speech::TFMXWhisper*, speech::TTime, speech::TTime, const std::string& lang,
                            const std::string& text) {
      ++segments;
      std::printf("[%s] %s\n", lang.c_str(), text.c_str());
    };

    const Clock::time_point loadStart = Clock::now();
    whisper.SetActive(true);
    const double loadMs = MsSince(loadStart);

    // The worker takes the pending samples while holding runLock and keeps it
    // until whisper.cpp returns, so getting runLock with nothing pending means
    // the run is over. A helper thread blocks on the lock for that: polling
    // from here would take CPU time from whisper's threads. Waiting for the
    // helper serves the segment calls the worker makes to this (the UI) thread.
    speech::TFMXWhisper::Impl& d = speech::ImplOf(whisper);
    platform::Thread waiter([&d] {
      for (;;) {
        {
          std::lock_guard<std::mutex> running(d.runLock);
          if (PendingEmpty(d)) return;
        }
        // The worker has not taken the samples yet: it starts within a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const Clock::time_point runStart = Clock::now();
    whisper.TranscribeBuffer(samples);
    waiter.Start();
    waiter.WaitFor();
    whisper.StopTranscribeBuffer();
    const double runMs = MsSince(runStart);

    std::fprintf(stderr, "bench: %.2f s of audio, model load %.1f ms, transcription %.1f ms\n",
                 samples.size() / 16000.0, loadMs, runMs);
    // Destroying the component ends the worker's 100 ms pause at once.
  }
  std::printf("segments: %d\n", segments);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
