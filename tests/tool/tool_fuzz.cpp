// libFuzzer target for the tool library's argument parsing and option
// handling. An input is an argument vector, each word ended by a NUL byte
// (the last one may lack it); the program's name is put in front, as the
// converter does. Every vector is parsed, and the codec options it gives are
// sorted onto the streams of a fixture file, for demuxing and for muxing, as
// the engine does when it opens inputs and encoders. A vector that does not
// parse goes through ffmpeg_main too, which must report the failure. One that
// parses runs end to end through ffmpeg_main when it stays in the scratch
// folder and bounded (RunsEndToEnd); the callbacks check what they get.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/time.h>
}

#include "avlib/tool_interface.h"
#include "tool/job.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxWords = 64;
// What one end-to-end run may ask for: each output ends within a second, and
// rates and sizes stay small, so a run over the tiny fixtures stays fast.
constexpr int64_t kMaxOutputUs = 1000000;
constexpr double kMaxFrameRate = 100;
constexpr int64_t kMaxPixels = 640 * 480;
constexpr int kMaxSampleRate = 192000;
constexpr int kMaxChannels = 8;
// A run still going after this long is asked to stop (reads that wait, such
// as a followed file or a listening socket).
constexpr double kRunSeconds = 2;
// No single allocation of the media libraries may exceed this: a fuzzed size
// or length then fails cleanly instead of exhausting memory.
constexpr size_t kMaxAllocation = 64 << 20;

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "tool fuzz: %s\n", what);
  std::abort();
}

// Log lines are formatted (so their arguments are read) and dropped.
void QuietLog(void* avcl, int level, const char* format, va_list args) {
  if (level > AV_LOG_WARNING) return;
  char line[1024];
  int prefix = 1;
  av_log_format_line2(avcl, level, format, args, line, sizeof line, &prefix);
}

// The scratch folder, the working directory while an input is tried (not
// between inputs, so libFuzzer's own relative paths keep their meaning): it
// holds the fixtures, and runs write their outputs there.
struct Fixtures {
  std::string dir;
  int home = -1;  // the working directory the process started in
  std::set<std::string> files;
  AVFormatContext* demux = nullptr;  // av.mkv, opened once
  AVFormatContext* mux = nullptr;    // a Matroska muxer with av.mkv's streams
};
Fixtures g_fixtures;

void RemoveScratch() {
  std::error_code ignored;
  fs::remove_all(g_fixtures.dir, ignored);
}

void MakeFixture(const std::string& name, const std::string& args) {
  const std::string command = std::string(FFMPEG_PROGRAM) + " -nostdin -v error -y " + args + " " + name;
  Check(std::system(command.c_str()) == 0, ("cannot make fixture " + name).c_str());
  g_fixtures.files.insert(name);
}

void OpenFixtureContexts() {
  Check(avformat_open_input(&g_fixtures.demux, "av.mkv", nullptr, nullptr) >= 0 &&
            avformat_find_stream_info(g_fixtures.demux, nullptr) >= 0,
        "cannot open av.mkv");
  Check(avformat_alloc_output_context2(&g_fixtures.mux, nullptr, "matroska", "out.mkv") >= 0, "no Matroska muxer");
  for (unsigned i = 0; i < g_fixtures.demux->nb_streams; ++i) {
    AVStream* st = avformat_new_stream(g_fixtures.mux, nullptr);
    Check(st && avcodec_parameters_copy(st->codecpar, g_fixtures.demux->streams[i]->codecpar) >= 0, "cannot add a stream");
  }
}

// Sorts an input's or output's codec options onto every stream of `ctx`.
void ApplyCodecOptions(AVFormatContext* ctx, const tool::OptionSets& opts) {
  AVDictionary** perStream = nullptr;
  if (setup_find_stream_info_opts(ctx, opts.codecOpts.get(), &perStream) >= 0 && perStream) {
    for (unsigned i = 0; i < ctx->nb_streams; ++i) av_dict_free(&perStream[i]);
    av_freep(&perStream);
  }
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    AVDictionary* dst = nullptr;
    filter_codec_opts(opts.codecOpts.get(), ctx->streams[i]->codecpar->codec_id, ctx, ctx->streams[i], nullptr, &dst);
    av_dict_free(&dst);
  }
}

// Whether a parsed vector may run here: no word names another folder or a
// pipe (so every file it reads or writes is in the scratch folder, and it
// never reads standard input), "-" is only an output of the null muxer, and
// every output is short and small.
bool RunsEndToEnd(const std::vector<std::string>& words, const tool::Job& job) {
  for (const std::string& word : words)
    if (word.find('/') != std::string::npos || word.find("pipe:") != std::string::npos) return false;
  for (const tool::InputArgs& in : job.inputs)
    if (in.url == "-") return false;
  for (const tool::OutputArgs& out : job.outputs) {
    if (out.url == "-" && out.format != "null") return false;
    if (out.durationUs == tool::kNoTime || out.durationUs > kMaxOutputUs) return false;
    if (out.frameRate.num > 0 && av_q2d(out.frameRate) > kMaxFrameRate) return false;
    if (int64_t{out.width} * out.height > kMaxPixels || out.width > kMaxPixels || out.height > kMaxPixels) return false;
    if (out.sampleRate > kMaxSampleRate || out.channels > kMaxChannels) return false;
  }
  return true;
}

// What ffmpeg_main hands the callbacks during one run.
struct RunWatch {
  double deadline = 0;
  int completes = 0, errors = 0;
  unsigned pictures = 0;
  unsigned sink = 0;
};

double Now() { return static_cast<double>(av_gettime_relative()) / 1e6; }

void OnAudio(void* context, AVFrame* frame) {
  auto& watch = *static_cast<RunWatch*>(context);
  Check(frame && frame->nb_samples > 0 && frame->ch_layout.nb_channels > 0, "empty audio frame");
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const int planar = av_sample_fmt_is_planar(format);
  const int planes = planar ? frame->ch_layout.nb_channels : 1;
  const size_t bytes = static_cast<size_t>(frame->nb_samples) * av_get_bytes_per_sample(format) *
                       (planar ? 1 : frame->ch_layout.nb_channels);
  for (int p = 0; p < planes; ++p)
    for (size_t i = 0; i < bytes; ++i) watch.sink += frame->extended_data[p][i];
}

// Reads the whole BGRA picture and changes every other one, so the changed
// picture is converted back as the program's drawing would be.
void OnPicture(void* context, AVFrame* frame, double, int32_t* modified) {
  auto& watch = *static_cast<RunWatch*>(context);
  Check(frame && frame->format == AV_PIX_FMT_BGRA && frame->linesize[0] == frame->width * 4, "picture not packed BGRA");
  const size_t bytes = static_cast<size_t>(frame->width) * 4 * frame->height;
  uint8_t* pixels = frame->data[0];
  for (size_t i = 0; i < bytes; ++i) watch.sink += pixels[i];
  if (++watch.pictures % 2 == 0) {
    for (size_t i = 0; i < bytes; ++i) pixels[i] = static_cast<uint8_t>(~pixels[i]);
    *modified = 1;
  }
}

int32_t OnQuery(void* context, int32_t* action) {
  if (Now() > static_cast<RunWatch*>(context)->deadline) *action = 1;
  return 0;
}

// Runs ffmpeg_main; exactly one of the complete and error callbacks fires,
// and it agrees with the result.
int RunTool(std::vector<char*>& argv) {
  RunWatch watch;
  watch.deadline = Now() + kRunSeconds;
  TConvertCallbacks cb{&watch,
                       0,
                       1,
                       OnQuery,
                       [](void*, double, double) {},
                       OnPicture,
                       OnAudio,
                       [](void* c) { ++static_cast<RunWatch*>(c)->completes; },
                       [](void* c) { ++static_cast<RunWatch*>(c)->errors; }};
  const int ret = ffmpeg_main(static_cast<int>(argv.size()) - 1, argv.data(), &cb);
  Check(watch.completes + watch.errors == 1, "not exactly one of complete and error");
  Check((ret == 0) == (watch.completes == 1), "result disagrees with the callback");
  return ret;
}

// Enters the scratch folder for its lifetime.
class InScratch {
 public:
  InScratch() { Check(chdir(g_fixtures.dir.c_str()) == 0, "cannot enter the scratch folder"); }
  ~InScratch() { Check(fchdir(g_fixtures.home) == 0, "cannot leave the scratch folder"); }
  InScratch(const InScratch&) = delete;
  InScratch& operator=(const InScratch&) = delete;
};

// Removes what a run wrote, keeping the fixtures.
void ClearOutputs() {
  std::error_code ignored;
  for (const fs::directory_entry& entry : fs::directory_iterator(".", ignored))
    if (!g_fixtures.files.count(entry.path().filename().string())) fs::remove_all(entry.path(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/tool-fuzz-XXXXXX";
  Check(mkdtemp(pattern) != nullptr, "cannot make the scratch folder");
  g_fixtures.dir = pattern;
  g_fixtures.home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Check(g_fixtures.home >= 0, "cannot open the working directory");
  std::atexit(RemoveScratch);
  InScratch scratch;
  FILE* subtitles = std::fopen("subs.srt", "w");
  Check(subtitles != nullptr, "cannot write subs.srt");
  std::fputs("1\n00:00:00,000 --> 00:00:00,200\nHello\n\n2\n00:00:00,200 --> 00:00:00,300\n<i>again</i>\n", subtitles);
  std::fclose(subtitles);
  g_fixtures.files.insert("subs.srt");
  MakeFixture("a.wav", "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.2 -c:a pcm_s16le");
  MakeFixture("av.mkv",
              "-f lavfi -i testsrc=size=32x24:rate=10:duration=0.3 -f lavfi -i sine=sample_rate=16000:duration=0.3 "
              "-i subs.srt -map 0 -map 1 -map 2 -c:v mpeg4 -c:a mp2 -c:s srt");
  OpenFixtureContexts();
  av_log_set_callback(QuietLog);
  av_max_alloc(kMaxAllocation);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::vector<std::string> words = {"Dezurido.exe"};
  for (size_t start = 0; start < size && words.size() <= kMaxWords;) {
    const void* nul = std::memchr(bytes + start, 0, size - start);
    const size_t end = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - bytes) : size;
    words.emplace_back(reinterpret_cast<const char*>(bytes) + start, end - start);
    start = end + 1;
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  InScratch scratch;
  tool::Job job;
  const int parsed = tool::ParseArguments(static_cast<int>(words.size()), argv.data(), job);
  for (const tool::InputArgs& in : job.inputs) ApplyCodecOptions(g_fixtures.demux, in.opts);
  for (const tool::OutputArgs& out : job.outputs) ApplyCodecOptions(g_fixtures.mux, out.opts);
  if (parsed < 0) {
    Check(RunTool(argv) != 0, "ffmpeg_main accepted a vector that does not parse");
  } else if (RunsEndToEnd(words, job)) {
    RunTool(argv);
    ClearOutputs();
  }
  return 0;
}
