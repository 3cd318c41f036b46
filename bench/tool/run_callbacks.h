// The callbacks the tool library's benchmark programs give a conversion run:
// each audio frame is counted and copied into a reusable buffer (the
// program's converter copies every buffer it receives, so the copy belongs in
// the time), and the run's end is recorded.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "avlib/tool_interface.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace bench {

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

  TConvertCallbacks Callbacks() { return {this, 0, 1, Query, Progress, nullptr, Audio, Complete, Error}; }
  // Prints the counts; the process's exit status: 0 when the run completed.
  int Report(int ret) const {
    std::printf("frames %lld samples %lld ret %d complete %d error %d\n", frames, samples, ret, completes, errors);
    return completes > 0 && errors == 0 ? 0 : 1;
  }
};

// Runs `words` (the program name first) through `main`, the tool library's
// entry point, with a Run's callbacks; the process's exit status as Report gives it.
inline int RunWords(std::vector<std::string> words, int (*main)(int, char**, TConvertCallbacks*)) {
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  Run run;
  TConvertCallbacks callbacks = run.Callbacks();
  return run.Report(main(static_cast<int>(words.size()), args.data(), &callbacks));
}

}  // namespace bench
