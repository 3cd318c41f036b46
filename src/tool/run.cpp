// ffmpeg_main: one conversion run, from the argument vector to finished
// outputs, steered by the program's callbacks.
#include <algorithm>
#include <cinttypes>
#include <thread>

#pragma GCC visibility push(default)
#include "avlib/tool_interface.h"
#pragma GCC visibility pop

extern "C" {
#include <libavutil/error.h>
}

#include "tool/run_state.h"

namespace tool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kActionStop = 1;
constexpr int32_t kActionPause = 2;
// A blocked read asks whether to stop at most this often.
constexpr auto kInterruptQueryInterval = std::chrono::milliseconds(20);
constexpr auto kPauseSleep = std::chrono::milliseconds(15);
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

int InterruptCallback(void* opaque) { return static_cast<Run*>(opaque)->InterruptRequested() ? 1 : 0; }

// Seconds the run will convert, 0 when unknown or unlimited.
double ExpectedSeconds(const Job& job, const std::vector<std::unique_ptr<InputFile>>& inputs) {
  if (inputs.empty()) return 0;
  const InputFile& in = *inputs.front();
  double total = in.ctx->duration != AV_NOPTS_VALUE && in.ctx->duration > 0 ? in.ctx->duration / 1e6 : 0;
  if (total > 0 && in.args->seekUs != kNoTime) total = std::max(0.0, total - in.args->seekUs / 1e6);
  auto cap = [&](int64_t us) {
    if (us != kNoTime && (total == 0 || us / 1e6 < total)) total = us / 1e6;
  };
  cap(in.args->durationUs);
  if (!job.outputs.empty()) cap(job.outputs.front().durationUs);
  return total;
}

double ConvertedSeconds(const Run& run) {
  double seconds = 0;
  for (const auto& out : run.outputs)
    for (const auto& path : out->paths) seconds = std::max(seconds, path->writtenSeconds);
  return seconds;
}

bool FedBy(const StreamPath& path, int input, int stream) {
  return path.inputIndex == input && path.streamIndex == stream;
}

// Hands a decoded frame (null at the end) to every path and graph that
// takes this input stream.
int ForwardFrame(Run& run, int input, int stream, const AVFrame* frame) {
  for (const auto& out : run.outputs)
    for (const auto& path : out->paths)
      if (!path->copy && FedBy(*path, input, stream))
        if (int ret = FeedPath(run, *path, frame); ret < 0) return ret;
  return FeedComplexGraphs(run, input, stream, frame);
}

int ForwardSubtitle(Run& run, int input, int stream, const AVSubtitle* subtitle) {
  for (const auto& out : run.outputs)
    for (const auto& path : out->paths)
      if (!path->copy && FedBy(*path, input, stream))
        if (int ret = WriteSubtitle(*path, subtitle); ret < 0) return ret;
  return 0;
}

// Hands a read packet (null at the end) to every copy path that takes this
// input stream.
int ForwardPacket(Run& run, int input, int stream, const AVPacket* packet) {
  for (const auto& out : run.outputs)
    for (const auto& path : out->paths)
      if (path->copy && FedBy(*path, input, stream))
        if (int ret = CopyPacket(run, *path, packet); ret < 0) return ret;
  return 0;
}

bool StreamCopied(const Run& run, int input, int stream) {
  for (const auto& out : run.outputs)
    for (const auto& path : out->paths)
      if (path->copy && FedBy(*path, input, stream)) return true;
  return false;
}

bool InputActive(const Run& run, int input) {
  const InputFile& in = *run.inputs[input];
  if (in.eof) return false;
  for (const auto& out : run.outputs)
    for (const auto& path : out->paths)
      if (path->inputIndex == input && !path->done) return true;
  for (unsigned s = 0; s < in.ctx->nb_streams; ++s)
    if (ComplexGraphsWant(run, input, static_cast<int>(s))) return true;
  return false;
}

// Decodes (null: flushes) one packet of a stream and forwards what comes out.
int Decode(Run& run, int input, int stream, const AVPacket* packet) {
  InputFile& in = *run.inputs[input];
  if (in.decoders[stream]->codec_type == AVMEDIA_TYPE_SUBTITLE)
    return packet ? DecodeSubtitle(in, stream, packet, [&](AVSubtitle* s) { return ForwardSubtitle(run, input, stream, s); })
                  : 0;
  return DecodePacket(in, stream, packet, [&](AVFrame* f) { return ForwardFrame(run, input, stream, f); });
}

// Ends an input: flushes its decoders (unless the run was stopped) and
// closes the paths it feeds.
int EndInput(Run& run, int input, bool flushDecoders) {
  InputFile& in = *run.inputs[input];
  in.eof = true;
  for (unsigned s = 0; s < in.ctx->nb_streams; ++s) {
    const int stream = static_cast<int>(s);
    int ret = ForwardPacket(run, input, stream, nullptr);
    if (ret >= 0 && in.decoders[s] && flushDecoders) ret = Decode(run, input, stream, nullptr);
    if (ret >= 0 && in.decoders[s])
      ret = in.decoders[s]->codec_type == AVMEDIA_TYPE_SUBTITLE ? ForwardSubtitle(run, input, stream, nullptr)
                                                               : ForwardFrame(run, input, stream, nullptr);
    if (ret < 0) return ret;
  }
  return 0;
}

// Waits while the program asks for a pause. Returns the action that ended it.
int32_t WaitWhilePaused(Run& run) {
  int32_t action = run.Query();
  while (action == kActionPause) {
    std::this_thread::sleep_for(kPauseSleep);
    action = run.Query();
  }
  return action;
}

// The read loop: one packet per step, taking the inputs in turn.
int Convert(Run& run) {
  AVPacket* packet = av_packet_alloc();
  if (!packet) return AVERROR(ENOMEM);
  int ret = 0;
  size_t next = 0;
  while (ret >= 0) {
    if (WaitWhilePaused(run) == kActionStop || run.stopRequested()) break;
    int input = -1;
    for (size_t k = 0; k < run.inputs.size() && input < 0; ++k) {
      const int candidate = static_cast<int>((next + k) % run.inputs.size());
      if (InputActive(run, candidate)) input = candidate;
    }
    if (input < 0) break;
    next = input + 1;
    InputFile& in = *run.inputs[input];
    ret = av_read_frame(in.ctx, packet);
    if (ret == AVERROR(EAGAIN)) {
      ret = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (ret < 0 && run.stopRequested()) {
      ret = 0;
      break;
    }
    if (ret < 0) {
      // As in the ffmpeg program, a read error ends that input, not the
      // run: what was read is converted and the outputs are finished.
      if (ret != AVERROR_EOF)
        av_log(nullptr, AV_LOG_ERROR, "Error reading input '%s': %s\n", in.args->url.c_str(), ErrorText(ret).c_str());
      ret = EndInput(run, input, true);
      continue;
    }
    const int stream = packet->stream_index;
    AdjustInputTimestamps(in, packet);
    ret = ForwardPacket(run, input, stream, packet);
    if (ret >= 0 && stream < static_cast<int>(in.decoders.size()) && in.decoders[stream])
      ret = Decode(run, input, stream, packet);
    av_packet_unref(packet);
    if (ret < 0)
      av_log(nullptr, AV_LOG_ERROR, "Failed to convert input '%s': %s\n", in.args->url.c_str(), ErrorText(ret).c_str());
    run.Progress(ConvertedSeconds(run), run.totalSeconds, false);
  }
  av_packet_free(&packet);
  return ret;
}

// Finalises every output, also after a stop or a failed read, so that what
// was written stays readable. Returns the first failure.
int FinishAll(Run& run, int ret) {
  for (size_t i = 0; i < run.inputs.size(); ++i)
    if (!run.inputs[i]->eof) {
      const int r = EndInput(run, static_cast<int>(i), false);
      if (ret >= 0) ret = r;
    }
  for (const auto& out : run.outputs) {
    const int r = FinishOutput(*out);
    if (ret >= 0) ret = r;
  }
  return ret;
}

// Fails the run when more decodes failed than -max_error_rate allows: it
// made no usable output, even if every step after decoding succeeded.
int CheckErrorRate(const Run& run) {
  uint64_t decoded = 0, failed = 0;
  for (const auto& in : run.inputs) {
    decoded += in->decodedFrames;
    failed += in->decodeErrors;
  }
  if (static_cast<double>(decoded + failed) * run.job.maxErrorRate >= static_cast<double>(failed)) return 0;
  av_log(nullptr, AV_LOG_ERROR,
         "%" PRIu64 " frames successfully decoded, %" PRIu64 " decoding errors: more than -max_error_rate %g allows\n",
         decoded, failed, run.job.maxErrorRate);
  return AVERROR_INVALIDDATA;
}

int Execute(Run& run, int argc, char** argv) {
  int ret = ParseArguments(argc, argv, run.job);
  if (ret < 0) return ret;
  for (InputArgs& args : run.job.inputs) {
    run.inputs.push_back(std::make_unique<InputFile>());
    if ((ret = OpenInput(run, args, *run.inputs.back())) < 0) return ret;
  }
  if ((ret = OpenComplexGraphs(run)) < 0) return ret;
  for (OutputArgs& args : run.job.outputs) {
    run.outputs.push_back(std::make_unique<OutputFile>());
    if ((ret = OpenOutput(run, args, *run.outputs.back())) < 0) return ret;
  }
  if ((ret = ConfigureComplexGraphs(run)) < 0) return ret;
  for (const auto& out : run.outputs)
    if ((ret = StartOutputWhenReady(run, *out)) < 0) return ret;
  // Streams nobody decodes or copies are not read (an HLS input then fetches less).
  for (size_t i = 0; i < run.inputs.size(); ++i) {
    InputFile& in = *run.inputs[i];
    for (unsigned s = 0; s < in.ctx->nb_streams; ++s)
      if (!in.decoders[s] && !StreamCopied(run, static_cast<int>(i), static_cast<int>(s)))
        in.ctx->streams[s]->discard = AVDISCARD_ALL;
    CorrectStartTime(in);
  }
  run.totalSeconds = ExpectedSeconds(run.job, run.inputs);
  run.Progress(0, run.totalSeconds, true);
  ret = FinishAll(run, Convert(run));
  if (ret >= 0) ret = CheckErrorRate(run);
  run.Progress(ConvertedSeconds(run), run.totalSeconds, true);
  return ret;
}

}  // namespace

Run::Run(const TConvertCallbacks* callbacks) : host(CurrentHost()) {
  if (callbacks) cb_ = *callbacks;
}

int32_t Run::Query() {
  int32_t action = 0;
  if (cb_.queryState) cb_.queryState(cb_.context, &action);
  if (action == kActionStop) stopRequested_ = true;
  return action;
}

bool Run::InterruptRequested() {
  if (stopRequested()) return true;
  const auto now = Clock::now();
  if (now - lastInterruptQuery_ >= kInterruptQueryInterval) {
    lastInterruptQuery_ = now;
    Query();  // a pause is not honoured inside a read; the read loop holds it
  }
  return stopRequested();
}

void Run::Progress(double converted, double total, bool force) {
  const auto now = Clock::now();
  if (!force && now - lastProgress_ < kProgressInterval) return;
  lastProgress_ = now;
  if (cb_.progress) cb_.progress(cb_.context, converted, total);
}

void Run::Audio(AVFrame* frame) {
  if (cb_.audioBuffer) cb_.audioBuffer(cb_.context, frame);
}

bool Run::Picture(AVFrame* frame, double seconds) {
  int32_t modified = 0;
  if (cb_.videoBuffer) cb_.videoBuffer(cb_.context, frame, seconds, &modified);
  return modified == 1;
}

void Run::Complete() {
  if (cb_.complete) cb_.complete(cb_.context);
}

void Run::Error() {
  if (cb_.error) cb_.error(cb_.context);
}

AVIOInterruptCB Run::interruptCallback() { return AVIOInterruptCB{InterruptCallback, this}; }

void Run::Release() {
  outputs.clear();
  graphs.clear();
  inputs.clear();
}

}  // namespace tool

extern "C" {

// One run: all its state lives in the Run object on this stack frame, so
// runs on several threads at once do not touch each other.
int ffmpeg_main(int argc, char** argv, TConvertCallbacks* callbacks) {
  tool::Run run(callbacks);
  int ret = argc > 0 && argv ? tool::Execute(run, argc, argv) : AVERROR(EINVAL);
  // A stop that interrupted opening an input ends the run as asked, like
  // any other stop: no output was created yet.
  if (ret == AVERROR_EXIT && run.stopRequested()) ret = 0;
  // Files are closed and everything freed before the program hears the outcome.
  run.Release();
  if (ret < 0) {
    if (argc <= 0 || !argv) av_log(nullptr, AV_LOG_ERROR, "No arguments given\n");
    run.Error();
    return 1;
  }
  // A stopped run reports complete as well: it ended as asked and its
  // outputs were finalised (trailers written), so they are usable.
  run.Complete();
  return 0;
}

// The library keeps no global state (each run owns everything it uses and
// frees it before ffmpeg_main returns), so there is nothing to release.
void ffmpeg_cleanup(int ret) { (void)ret; }

}  // extern "C"
