/*
 * Gives the tests their shared plumbing: paths into the generated test data, whole-file reads and
 * writes, fresh temporary paths, shell command helpers, a loop that pumps Qt events until a
 * condition holds, and small checks such as thread counts and UTF-8 validity. SpeechSamples and
 * MakeSpeechWav both read the same raw speech file, the first into floats and the second through
 * the ffmpeg program.
 */
#include "test_support.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/platform.h"

namespace testing_support {

std::string TestDataPath(const std::string& name) { return std::string(PARLIVOX_TESTDATA) + "/" + name; }

std::string ModelPath() { return TestDataPath("tiny-random.bin"); }

std::vector<char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<float> SpeechSamples() {
  const std::vector<char> raw = ReadFile(TestDataPath("speech.raw"));
  // Little-endian 16-bit samples are scaled to floats in [-1, 1); an odd trailing byte is ignored.
  std::vector<float> samples(raw.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto lo = static_cast<unsigned char>(raw[2 * i]);
    const auto hi = static_cast<unsigned char>(raw[2 * i + 1]);
    samples[i] = static_cast<int16_t>(lo | (hi << 8)) / 32768.0f;
  }
  return samples;
}

std::string MakeSpeechWav(const std::string& path, int repeats) {
  // -stream_loop counts extra plays, so repeats 1 gives 0 and plays once, while repeats 3 gives 2
  // and writes three copies.
  const std::string command = std::string(FFMPEG_PROGRAM) + " -nostdin -v error -y -stream_loop " +
                              std::to_string(repeats - 1) + " -f s16le -ar 16000 -ac 1 -i '" +
                              TestDataPath("speech.raw") + "' '" + path + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot write " + path);
  return path;
}

std::string TempDir() {
  static int counter = 0;
  // Auto-removal is off so the directory outlives this object. The returned path inside it is not
  // created; callers create it or use it as a file prefix, and the counter keeps paths from one
  // process distinct.
  QTemporaryDir dir;
  dir.setAutoRemove(false);
  return dir.path().toStdString() + "/" + std::to_string(counter++);
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents();
    platform::CheckSynchronize(5);
  }
  return true;
}

void PumpFor(std::chrono::milliseconds duration) {
  PumpUntil([] { return false; }, duration);
}

int ThreadCount(const std::string& name) {
  int n = 0;
  // Each entry of /proc/self/task is a thread of this process, and its comm file holds that
  // thread's name.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (name.empty() || comm == name) ++n;
  }
  return n;
}

bool IsValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the number of continuation bytes: 0xxxxxxx gives 0, 110xxxxx
    // gives 1, 1110xxxx gives 2 and 11110xxx gives 3. Any other lead byte, such as a stray
    // 10xxxxxx, is invalid.
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    // A sequence that would run past the end fails: for a lone 0xc3 byte, i 0 plus 1 is not below
    // the size of 1.
    if (extra < 0 || i + extra >= text.size()) return false;
    for (int k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return false;
    i += extra + 1;
  }
  return true;
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  // Each single quote closes the quoting, adds an escaped quote and reopens it, so it's becomes
  // 'it'\''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string CommandOutput(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string output;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // A command that exits nonzero also throws, after its output has been read.
  if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  return output;
}

}  // namespace testing_support
