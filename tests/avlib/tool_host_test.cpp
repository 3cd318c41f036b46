// The tool library as the converter runs it: bound by the loader, which lends
// it the registry. Inputs and outputs at addresses of a scheme registered
// here convert exactly as the same files do, an input and an output format
// registered here are found by "-f", bad addresses fail with a clear error,
// and a stop ends a run whose input read keeps waiting for data.
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "avlib/avlib.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using avlib::URLSchemeContext;

// A read that goes on waiting this long after the stop was asked is cut off
// (so the test ends) and fails the test.
constexpr auto kIgnoredStop = 10s;

// ---- "toolmem:<address>[.ext]": a registered in-memory file ---------------------------

constexpr char kScheme[] = "toolmem";

// Reads, writes and seeks `bytes`. From `waitAfter` bytes on, reads answer
// AVERROR(EAGAIN), as a network scheme does while data has not arrived.
struct MemFile {
  platform::TMemoryStream bytes;
  int64_t waitAfter = -1;  // -1: never
  // Touched by the run's thread only (reads and the stop query run there).
  int waits = 0;
  Clock::time_point stopAskedAt{};
  bool stopIgnored = false;

  std::string Url(const std::string& extension = "") const {
    return std::string(kScheme) + ":" + std::to_string(reinterpret_cast<intptr_t>(this)) + extension;
  }
  std::vector<uint8_t> Content() { return {bytes.Memory(), bytes.Memory() + bytes.Size()}; }
};

MemFile*& FileOf(URLSchemeContext* h) { return *static_cast<MemFile**>(h->priv_data); }

int MemOpen(URLSchemeContext* h, const char* url, int, AVDictionary**) {
  const char* digits = url + std::strlen(kScheme) + 1;
  intptr_t key = 0;
  if (std::from_chars(digits, digits + std::strlen(digits), key).ptr == digits) return AVERROR(EINVAL);
  auto* file = static_cast<MemFile*>(avlib::ResolveUrlObject(key, kScheme));
  if (!file) return AVERROR(EINVAL);
  file->bytes.SetPosition(0);
  FileOf(h) = file;
  return 0;
}

int MemRead(URLSchemeContext* h, unsigned char* buf, int size) {
  MemFile& f = *FileOf(h);
  const int64_t position = f.bytes.Position();
  if (f.waitAfter < 0 || position < f.waitAfter)
    return f.bytes.Read(buf, f.waitAfter < 0 ? size : static_cast<int>(std::min<int64_t>(size, f.waitAfter - position)));
  ++f.waits;
  if (f.stopAskedAt != Clock::time_point{} && Clock::now() - f.stopAskedAt > kIgnoredStop) {
    f.stopIgnored = true;
    return AVERROR_EOF;
  }
  std::this_thread::sleep_for(5ms);  // a while without data
  return AVERROR(EAGAIN);
}

int MemWrite(URLSchemeContext* h, const unsigned char* buf, int size) { return FileOf(h)->bytes.Write(buf, size); }

int64_t MemSeek(URLSchemeContext* h, int64_t pos, int whence) {
  platform::TMemoryStream& bytes = FileOf(h)->bytes;
  platform::TSeekOrigin origin;
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return bytes.Size();
    case SEEK_SET: origin = platform::TSeekOrigin::soBeginning; break;
    case SEEK_CUR: origin = platform::TSeekOrigin::soCurrent; break;
    case SEEK_END: origin = platform::TSeekOrigin::soEnd; break;
    default: return AVERROR(EINVAL);
  }
  const int64_t reached = bytes.Seek(pos, origin);
  return reached < 0 ? AVERROR(EINVAL) : reached;
}

int MemClose(URLSchemeContext*) { return 0; }

const avlib::URLSchemeRecord kMemScheme = {kScheme, MemOpen, MemRead, MemWrite, MemSeek, MemClose, nullptr,
                                           sizeof(MemFile*), nullptr};

// ---- "toolramp" and "toolrecord": an input and an output format of the test's own -----------

// toolramp: 8 kHz mono pcm_s16le, packets of 800 samples counting up by 7.
constexpr int kRampPackets = 10, kRampSamples = 800;

std::vector<uint8_t> RampBytes(int packet) {
  std::vector<uint8_t> bytes;
  for (int i = packet * kRampSamples; i < (packet + 1) * kRampSamples; ++i) {
    const auto sample = static_cast<uint16_t>(i * 7);
    bytes.insert(bytes.end(), {static_cast<uint8_t>(sample), static_cast<uint8_t>(sample >> 8)});
  }
  return bytes;
}

int RampHeader(AVFormatContext* s) {
  AVStream* st = avlib::avformat.avformat_new_stream(s, nullptr);
  if (!st) return AVERROR(ENOMEM);
  st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  st->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
  st->codecpar->sample_rate = 8000;
  avlib::avutil.av_channel_layout_default(&st->codecpar->ch_layout, 1);
  st->time_base = {1, 8000};
  return 0;
}

int RampPacket(AVFormatContext* s, AVPacket* pkt) {
  int& next = *static_cast<int*>(s->priv_data);
  if (next == kRampPackets) return AVERROR_EOF;
  const std::vector<uint8_t> bytes = RampBytes(next);
  if (int ret = avlib::avcodec.av_new_packet(pkt, static_cast<int>(bytes.size())); ret < 0) return ret;
  std::memcpy(pkt->data, bytes.data(), bytes.size());
  pkt->pts = pkt->dts = static_cast<int64_t>(next++) * kRampSamples;
  pkt->duration = kRampSamples;
  return 0;
}

const AVInputFormat kRampFormat = [] {
  AVInputFormat f{};
  f.name = "toolramp";
  f.long_name = "tool host test ramp";
  f.flags = AVFMT_NOFILE;
  f.priv_data_size = sizeof(int);
  f.read_header = RampHeader;
  f.read_packet = RampPacket;
  return f;
}();

// toolrecord: keeps what it is given.
struct Recorded {
  int headers = 0, trailers = 0;
  std::vector<uint8_t> bytes;
};
Recorded recorded;

const AVOutputFormat kRecordFormat = [] {
  AVOutputFormat f{};
  f.name = "toolrecord";
  f.long_name = "tool host test recorder";
  f.flags = AVFMT_NOFILE;
  f.audio_codec = AV_CODEC_ID_PCM_S16LE;
  f.write_header = [](AVFormatContext*) { return ++recorded.headers, 0; };
  f.write_packet = [](AVFormatContext*, AVPacket* pkt) {
    recorded.bytes.insert(recorded.bytes.end(), pkt->data, pkt->data + pkt->size);
    return 0;
  };
  f.write_trailer = [](AVFormatContext*) { return ++recorded.trailers, 0; };
  return f;
}();

// ---- Runs -----------------------------------------------------------------------------

// The error lines the media libraries log on this thread.
struct ErrorLog : avlib::IAVLogger {
  std::mutex mutex;
  std::vector<std::string> lines;  // guarded by mutex
  void DoLog(int, const std::string& text) override {
    std::lock_guard lock(mutex);
    lines.push_back(text);
  }
  int GetAVLogLevel() override { return AV_LOG_ERROR; }
  bool Has(const std::string& text) {
    std::lock_guard lock(mutex);
    for (const std::string& line : lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

// The program asks to stop once the file's reads have waited three times.
int32_t StopWhenWaiting(void* context, int32_t* action) {
  auto* file = static_cast<MemFile*>(context);
  if (file->waits >= 3) {
    if (file->stopAskedAt == Clock::time_point{}) file->stopAskedAt = Clock::now();
    *action = 1;
  }
  return 0;
}

// ffmpeg_main through the loader's slot, on the words of `args`: 0 on success.
int Convert(const std::string& args, QueryStateCallback query = nullptr, void* context = nullptr) {
  std::vector<std::string> words = {"parlivox"};
  std::istringstream in(args);
  for (std::string word; in >> word;) words.push_back(word);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  TConvertCallbacks callbacks{context, 0, 1, query, nullptr, nullptr, nullptr, nullptr, nullptr};
  return avlib::tool.ffmpeg_main(static_cast<int>(words.size()), argv.data(), &callbacks);
}

std::string Replace(std::string text, const std::string& key, const std::string& value) {
  const size_t at = text.find(key);
  return at == std::string::npos ? text : text.replace(at, key.size(), value);
}

std::vector<uint8_t> FileBytes(const std::string& path) {
  const std::vector<char> bytes = testing_support::ReadFile(path);
  return {bytes.begin(), bytes.end()};
}

class ToolHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    avlib::LoadAVLibraries();
    avlib::AddURLScheme(&kMemScheme);
    avlib::AddInputFormat(&kRampFormat);
    avlib::AddOutputFormat(&kRecordFormat);
  }
  static void TearDownTestSuite() {
    avlib::RemoveURLScheme(&kMemScheme);
    avlib::RemoveInputFormat(&kRampFormat);
    avlib::RemoveOutputFormat(&kRecordFormat);
  }
  void SetUp() override {
    dir_ = testing_support::TempDir();
    std::filesystem::create_directories(dir_);
    avlib::RegisterLogger(avlib::CurrentThreadId(), log_);
    recorded = {};
  }
  void TearDown() override {
    avlib::UnregisterLogger(avlib::CurrentThreadId());
    std::filesystem::remove_all(dir_);
  }
  // `file` nameable by its URL while `body` runs.
  template <typename Body>
  static void WithUrl(MemFile& file, Body body) {
    avlib::RegisterUrlObject(&file, kScheme);
    body();
    avlib::UnregisterUrlObject(&file);
  }

  std::string dir_;
  std::shared_ptr<ErrorLog> log_ = std::make_shared<ErrorLog>();
};

TEST_F(ToolHostTest, SchemeAddressesConvertAsTheSameFilesDo) {
  struct Case {
    const char* name;
    const char* args;  // {in} and {out} are replaced
    const char* extension;
    bool inputByScheme, outputByScheme;
  };
  const Case cases[] = {
      {"a decoded input (the demuxer seeks to the index at the end)", "-i {in} -ac 1 -ar 16000 {out}", ".wav", true,
       false},
      {"a copied output (the muxer seeks back to finish)", "-i {in} -c copy {out}", ".mp4", false, true},
      {"both, encoded", "-i {in} -c:a aac -b:a 64k {out}", ".m4a", true, true},
  };
  const std::string source = testing_support::fixtures::StereoAac();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = dir_ + "/plain" + c.extension;
    ASSERT_EQ(Convert(Replace(Replace(c.args, "{in}", source), "{out}", plain)), 0);
    const std::vector<uint8_t> expected = FileBytes(plain);
    ASSERT_GT(expected.size(), 1000u);

    MemFile input, output;
    input.bytes.LoadFromFile(source);
    const std::string viaScheme = dir_ + "/scheme" + c.extension;
    WithUrl(input, [&] {
      WithUrl(output, [&] {
        EXPECT_EQ(Convert(Replace(Replace(c.args, "{in}", c.inputByScheme ? input.Url() : source), "{out}",
                                  c.outputByScheme ? output.Url(c.extension) : viaScheme)),
                  0);
      });
    });
    EXPECT_EQ(c.outputByScheme ? output.Content() : FileBytes(viaScheme), expected);
  }
}

TEST_F(ToolHostTest, RegisteredFormatsAreFoundByName) {
  ASSERT_EQ(Convert("-f toolramp -i anything -c:a pcm_s16le -f toolrecord anywhere"), 0);
  std::vector<uint8_t> ramp;
  for (int packet = 0; packet < kRampPackets; ++packet) {
    const std::vector<uint8_t> bytes = RampBytes(packet);
    ramp.insert(ramp.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(recorded.bytes, ramp);
  EXPECT_EQ(recorded.headers, 1);
  EXPECT_EQ(recorded.trailers, 1);
}

TEST_F(ToolHostTest, BadAddressesAndNamesFailWithAClearError) {
  struct Case {
    const char* args;  // {wav} and {dir} are replaced
    const char* error;
  };
  const Case cases[] = {
      {"-i nosuchscheme:media -f null -", "Failed to open input 'nosuchscheme:media': Protocol not found"},
      {"-i toolmem:16 -f null -", "Failed to open input 'toolmem:16': Invalid argument"},  // not registered
      {"-i {wav} nosuchscheme:out.wav", "Failed to open output 'nosuchscheme:out.wav': Protocol not found"},
      {"-f nosuchformat -i {wav} -f null -", "Unknown input format 'nosuchformat'"},
      {"-i {wav} -f nosuchformat {dir}/out", "Could not choose an output format for"},
  };
  const std::string wav = testing_support::fixtures::SpeechWav();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Convert(Replace(Replace(c.args, "{wav}", wav), "{dir}", dir_)), 1);
    EXPECT_TRUE(log_->Has(c.error));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/out"));
}

TEST_F(ToolHostTest, AStopEndsARunWhoseInputKeepsWaiting) {
  struct Case {
    const char* name;
    const char* input;  // the input's options and -i
    int64_t waitAfter;  // bytes served before the reads wait
    bool outputMade;
  };
  // The test speech, raw: 16 kHz mono 16-bit, 32000 bytes a second. Reading
  // the stream information takes its first 2 s.
  const Case cases[] = {
      {"while the format is probed", "-i", 0, false},
      {"after 3 s of sound", "-f s16le -sample_rate 16000 -i", 3 * 32000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemFile input;
    input.bytes.LoadFromFile(testing_support::TestDataPath("speech.raw"));
    input.waitAfter = c.waitAfter;
    const std::string out = dir_ + "/stopped.wav";
    std::filesystem::remove(out);
    WithUrl(input, [&] {
      EXPECT_EQ(Convert(std::string(c.input) + " " + input.Url() + " " + out, StopWhenWaiting, &input), 0);
    });
    EXPECT_GE(input.waits, 3);
    EXPECT_FALSE(input.stopIgnored) << "the read went on waiting after the stop";
    ASSERT_EQ(std::filesystem::exists(out), c.outputMade);
    // What arrived before the wait was converted and the output finished.
    if (c.outputMade) {
      EXPECT_EQ(testing_support::CommandOutput(std::string(FFPROBE_PROGRAM) +
                                               " -v error -show_entries format=duration -of csv=p=0 " + out),
                "3.000000\n");
    }
  }
}

}  // namespace
