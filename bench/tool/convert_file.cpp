// Runs one conversion through the tool library, as the program's converter
// does, for timing by tool_vs_ffmpeg.sh:
//   bench_tool_convert ARGS...
// ARGS are ffmpeg-style options; the program name "Dezurido.exe" goes first.
// Each audio frame is counted and copied into a reusable buffer (the program's
// converter copies every buffer it receives, so the copy belongs in the time).
// Exits 0 when the run completes, 1 when it reports an error.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "avlib/tool_interface.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace {

struct Run {
  long long frames = 0;
  long long samples = 0;
  std::vector<unsigned char> copy;  // grows to the largest frame, then reused
  int completes = 0;
  int errors = 0;

  static int32_t Query(void*, int32_t* action) {
    *action = 0;
    return 0;  // running
  }
  static void Progress(void*, double, double) {}
  static void Audio(void* c, AVFrame* f) {
    auto* r = static_cast<Run*>(c);
    ++r->frames;
    r->samples += f->nb_samples;
    const auto format = static_cast<AVSampleFormat>(f->format);
    const int channels = f->ch_layout.nb_channels;
    const bool planar = av_sample_fmt_is_planar(format);
    const size_t plane = static_cast<size_t>(f->nb_samples) * av_get_bytes_per_sample(format) *
                         (planar ? 1 : channels);
    const int planes = planar ? channels : 1;
    if (r->copy.size() < plane * planes) r->copy.resize(plane * planes);
    for (int p = 0; p < planes; ++p) std::memcpy(r->copy.data() + p * plane, f->extended_data[p], plane);
  }
  static void Complete(void* c) { ++static_cast<Run*>(c)->completes; }
  static void Error(void* c) { ++static_cast<Run*>(c)->errors; }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words{"Dezurido.exe"};
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);

  Run run;
  TConvertCallbacks callbacks{&run, 0, 1, Run::Query, Run::Progress, nullptr, Run::Audio, Run::Complete, Run::Error};
  const int ret = ffmpeg_main(static_cast<int>(words.size()), args.data(), &callbacks);
  std::printf("frames %lld samples %lld ret %d complete %d error %d\n", run.frames, run.samples, ret, run.completes,
              run.errors);
  return run.completes > 0 && run.errors == 0 ? 0 : 1;
}
