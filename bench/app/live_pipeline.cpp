// The whole live pipeline through the real window: a live HLS stream of
// speech over HTTP on 127.0.0.1 -> converter -> window -> whisper -> list,
// while the window's player plays the same stream (on whatever SDL audio
// driver the environment names; live_pipeline.sh sets the disk driver).
// Prints how long a sample takes from entering the window to its batch's
// segments reaching the list, how long recognising a batch takes, how much
// of the stream the player played, and the share of a core the window (the
// whole process) and its player's threads use while keeping up with the
// stream.
//
//   bench_live_pipeline SECONDS MODEL SPEECH_WAV
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/form_main.h"
#include "avlib/avlib.h"
#include "platform/platform.h"
#include "player/mixer.h"
#include "support/http_server.h"
#include "support/test_support.h"

using Clock = std::chrono::steady_clock;

namespace {

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU time of this process's threads whose names begin with one of
// `prefixes` (threads that have ended are not counted).
double ThreadsCpuSeconds(std::initializer_list<std::string_view> prefixes) {
  double ticks = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (std::none_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); }))
      continue;
    std::string stat;
    std::getline(std::ifstream(task.path() / "stat"), stat);
    // Fields after the name, which is in parentheses: utime and stime are the 12th and 13th.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 11; ++i) rest >> field;
    double user = 0, system = 0;
    rest >> user >> system;
    ticks += user + system;
  }
  return ticks / sysconf(_SC_CLK_TCK);
}

// The player's threads: reading, decoding, and SDL's audio thread, which runs
// the mixer and the player's fill.
double PlayerCpuSeconds() { return ThreadsCpuSeconds({"plv-", "SDLAudio"}); }

// CPU time the whole machine spent busy, all cores together.
double MachineBusySeconds() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  return (user + nice + system + irq + softirq + steal) / sysconf(_SC_CLK_TCK);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void PrintStats(const char* what, std::vector<double> values) {
  if (values.empty()) {
    std::printf("%-44s no batch finished\n", what);
    return;
  }
  std::sort(values.begin(), values.end());
  std::printf("%-44s median %8.1f ms   max %8.1f ms   (%zu batches)\n", what, values[values.size() / 2],
              values.back(), values.size());
}

struct Batch {
  Clock::time_point firstSample;  // the buffer that began it entered the window
  Clock::time_point lastSample;   // the buffer that completed it entered the window
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SECONDS MODEL SPEECH_WAV\n", argv[0]);
    return 2;
  }
  const int seconds = std::atoi(argv[1]);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  platform::MaskFpuExceptions();
  speech::WhisperLibPath = "../lib/";
  avlib::ToolLibraryName = platform::ProgramDir() + "../lib/libfftools.so";
  QApplication app(argc, argv);

  const std::string dir = testing_support::TempDir();
  std::filesystem::create_directories(dir);
  // 2 s segments, all but the first three published in real time.
  testing_support::GrowingHls live(argv[3], dir, 2, 3);
  if (live.SegmentCount() * 2 < seconds + 10) {
    std::fprintf(stderr, "%s lasts less than %d s\n", argv[3], seconds + 10);
    return 2;
  }

  TFormMain form;
  form.edtUrl->setText(QString::fromStdString(live.Url()));
  form.edtModel->setText(argv[2]);

  std::vector<Batch> batches;
  Clock::time_point batchStart{};
  int64_t samplesIn = 0;
  form.converter.OnAudioBuffer = [&](convert::TAVConverter* sender, void* data, int size) {
    const auto now = Clock::now();
    if (form.samples.empty()) batchStart = now;
    samplesIn += size / 2;
    form.converterAudioBuffer(sender, data, size);
    if (form.samples.empty()) batches.push_back({batchStart, now});
  };
  // A whisper run's segment times start again from 0: a segment not later than
  // the one before begins the next batch's segments.
  size_t delivered = 0;  // batches whose first segment reached the list
  speech::TTime previousFrom = -1;
  std::vector<double> fromLastSample, fromFirstSample;
  form.wis.OnSegment = [&](speech::TFMXWhisper* sender, speech::TTime from, speech::TTime to,
                           const std::string& lang, const std::string& text) {
    form.wisSegment(sender, from, to, lang, text);
    const auto now = Clock::now();
    if (from <= previousFrom || delivered == 0) {
      if (delivered < batches.size()) {
        fromLastSample.push_back(Ms(now - batches[delivered].lastSample));
        fromFirstSample.push_back(Ms(now - batches[delivered].firstSample));
      }
      ++delivered;
    }
    previousFrom = from;
  };

  // whisper.cpp reports progress before each 30 s window of a run and once
  // more when the run is done, so a report not above the one before begins a
  // run. A run's first report to its last is its recognition: the encoder, the
  // decoding and the delivery of its segments (the state and the spectrogram
  // before it take a few tens of milliseconds). The last run may be cut short
  // by the end of the benchmark and is left out.
  std::vector<double> recognition;
  Clock::time_point runFirst{}, runLast{};
  int previousProgress = std::numeric_limits<int>::max();
  form.wis.OnProgress = [&](speech::TFMXWhisper*, int32_t progress) {
    const auto now = Clock::now();
    if (progress <= previousProgress) {
      if (runLast > runFirst) recognition.push_back(Ms(runLast - runFirst));
      runFirst = now;
    }
    runLast = now;
    previousProgress = progress;
  };

  // Decoded audio the player hands to the device (the mixer's thread).
  std::atomic<int64_t> playedBytes{0};
  form.plyAudio.OnAudioBuffer = [&](player::TAVPlayer*, void*, int size) { playedBytes += size; };

  form.btnPlay->click();
  if (!form.wis.Active()) {
    std::fprintf(stderr, "the model could not be loaded\n");
    return 1;
  }
  if (!form.plyAudio.Playing() || form.plyAudio.AudioStreamIndex() < 0) {
    std::fprintf(stderr, "the window's player does not play the stream's sound\n");
    return 1;
  }
  const int64_t playedStart = playedBytes;
  const auto start = Clock::now();
  const double cpuStart = CpuSeconds();
  const double playerStart = PlayerCpuSeconds();
  const double machineStart = MachineBusySeconds();
  testing_support::PumpFor(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpuStart;
  const double playerCpu = PlayerCpuSeconds() - playerStart;
  const double otherCpu = MachineBusySeconds() - machineStart - cpu;
  // Stereo signed 16-bit at the device's rate.
  const double played = static_cast<double>(playedBytes - playedStart) / (4.0 * player::MixerChannel::DeviceRate());
  const bool playing = form.plyAudio.Playing();
  form.btnPlay->click();

  std::printf("live run of %.0f s: %.1f s of audio entered the window, %zu batches, %d segments\n", wall,
              samplesIn / 16000.0, batches.size(), form.lstSegment->count());
  PrintStats("last sample of a batch -> its segments:", fromLastSample);
  PrintStats("first sample of a batch -> its segments:", fromFirstSample);
  PrintStats("recognition of a batch:", recognition);
  std::printf("%-44s %.1f s of sound in %.1f s\n", "the window's player played:", played, wall);
  std::printf("%-44s %.1f %% of one core (%.1f s CPU in %.1f s)\n", "the window, whole pipeline:", 100 * cpu / wall,
              cpu, wall);
  std::printf("%-44s %.1f %% of one core\n", "of which the player's threads:", 100 * playerCpu / wall);
  std::printf("%-44s %.2f of the %u cores busy\n", "other work on the machine meanwhile:", otherCpu / wall,
              std::thread::hardware_concurrency());
  // The player may start a little later in the stream than the converter;
  // both must have gone on to the end.
  const bool keptUp = samplesIn / 16000.0 > wall - 12 && delivered + 1 >= batches.size() && playing &&
                      played > wall - 12;
  std::printf("kept up with the stream: %s\n", keptUp ? "yes" : "no");
  std::filesystem::remove_all(dir);
  return keptUp ? 0 : 1;
}
