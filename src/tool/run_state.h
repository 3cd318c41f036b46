// The state of one conversion run: its callbacks, inputs, outputs and the
// audio paths between them. Every run owns its own Run object, so runs on
// several threads never share anything.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "avlib/tool_interface.h"
#include "tool/job.h"

namespace tool {

class Run;

// The text of an AVERROR code (av_err2str cannot be used from C++).
inline std::string ErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

struct InputFile {
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  InputArgs* args = nullptr;
  AVFormatContext* ctx = nullptr;
  std::vector<AVCodecContext*> decoders;  // per stream, null when unused
  int64_t tsOffset = 0;                   // added to timestamps, in AV_TIME_BASE units
  bool eof = false;
};

// One output audio stream fed by one input stream, either decoded
// (decoder frames -> filter graph -> audio callback -> encoder -> muxer) or,
// with -c:a copy, copied (input packets -> muxer, nothing decoded).
struct AudioPath {
  AudioPath() = default;
  AudioPath(const AudioPath&) = delete;
  AudioPath& operator=(const AudioPath&) = delete;
  ~AudioPath();

  int inputIndex = 0;
  int streamIndex = 0;
  std::string filters;      // the user's -af
  std::string inputTrim;    // atrim for the input's -ss / -t, empty when none
  int64_t limitSamples = -1;  // the output's -t in samples, -1 for no limit

  AVFormatContext* mux = nullptr;  // the output file this path writes to
  AVStream* stream = nullptr;
  AVCodecContext* encoder = nullptr;

  // The filter graph, built for the format of the frames it receives and
  // rebuilt when that format changes.
  AVFilterGraph* graph = nullptr;
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
  int graphRate = 0;
  int graphFormat = -1;
  AVChannelLayout graphLayout{};

  int64_t nextPts = 0;  // samples sent to the encoder so far
  // Stream copy: no encoder, graph or audio callback.
  bool copy = false;
  int64_t copyLimitUs = kNoTime;  // the input's or output's -t, whichever is shorter
  bool copyStarted = false;       // a packet was written
  double copiedSeconds = 0;       // end of the last written packet
  bool done = false;    // encoder flushed, nothing more to write
};

struct OutputFile {
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  OutputArgs* args = nullptr;
  AVFormatContext* ctx = nullptr;
  std::vector<std::unique_ptr<AudioPath>> paths;
  bool headerWritten = false;
};

class Run {
 public:
  explicit Run(const TConvertCallbacks* callbacks);
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Asks the program what to do: 0 go on, 1 stop, 2 pause.
  int32_t Query();
  // Asked from inside blocking reads and writes: true once a stop was asked.
  bool InterruptRequested();
  bool stopRequested() const { return stopRequested_; }
  void Progress(double converted, double total, bool force);
  void Audio(AVFrame* frame);
  void Complete();
  void Error();

  AVIOInterruptCB interruptCallback();
  // Closes outputs, then inputs, releasing everything the run opened.
  void Release();

  Job job;
  std::vector<std::unique_ptr<InputFile>> inputs;
  std::vector<std::unique_ptr<OutputFile>> outputs;
  double totalSeconds = 0;

 private:
  TConvertCallbacks cb_{};
  bool stopRequested_ = false;  // set on this run's thread only (the interrupt runs on it too)
  std::chrono::steady_clock::time_point lastInterruptQuery_{};
  std::chrono::steady_clock::time_point lastProgress_{};
};

// input.cpp
int OpenInput(Run& run, InputArgs& args, InputFile& in);
int OpenDecoder(InputFile& in, int streamIndex);
// Sends a packet (null to flush) to the stream's decoder and hands every
// decoded frame, timestamps shifted by the input's offset, to `onFrame`.
int DecodePacket(InputFile& in, int streamIndex, const AVPacket* packet,
                 const std::function<int(AVFrame*)>& onFrame);

// audio_path.cpp
// Filters one decoded frame into the path; the filtered frames go on to
// WriteAudio. Null closes the path's input: the graph and encoder are drained.
int FeedAudio(Run& run, AudioPath& path, const AVFrame* frame);

// output.cpp
int OpenOutput(Run& run, OutputArgs& args, OutputFile& out);
// Hands a filtered frame to the audio callback and the encoder (null flushes
// the encoder) and writes the packets out.
int WriteAudio(Run& run, AudioPath& path, AVFrame* frame);
int FinishOutput(OutputFile& out);
// Writes an input packet of a copy path out unchanged, time stamps moved to
// the output's clock; stops at -t.
int CopyPacket(Run& run, AudioPath& path, const AVPacket* packet);

}  // namespace tool
