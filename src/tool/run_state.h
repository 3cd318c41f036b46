// The state of one conversion run: its callbacks, inputs, outputs and the
// stream paths and filter graphs between them. Every run owns its own Run
// object, so runs on several threads never share anything.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "avlib/tool_interface.h"
#include "tool/job.h"

namespace tool {

class Run;
struct OutputFile;

// The text of an AVERROR code (av_err2str cannot be used from C++).
inline std::string ErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

// An input's own io_open, in front of FFmpeg's. Every address the demuxer
// opens (FFmpeg routes the nested opens of HLS, playlists and segments,
// through it) first checks for a stop, so a stop also ends a busy playlist
// load at once. While the input is being opened it refuses to load again a
// playlist that names other playlists (an HLS master): a master that names
// itself would otherwise be loaded again and again without end.
class InputIo {
 public:
  // Installs itself on `ctx` (as its io_open and opaque).
  InputIo(Run& run, AVFormatContext* ctx);
  InputIo(const InputIo&) = delete;
  InputIo& operator=(const InputIo&) = delete;
  // The input is open (its stream information read): from now on opens
  // only check for a stop.
  void Opened() { opening_ = false; }

 private:
  static int Open(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options);

  Run& run_;
  bool opening_ = true;
  std::set<std::string> masters_;  // addresses loaded as master playlists while opening
};

// Where a stream of an input is, in AV_TIME_BASE units on the output's clock.
struct StreamTimes {
  int64_t dts = AV_NOPTS_VALUE;      // of the last packet read
  int64_t nextDts = AV_NOPTS_VALUE;  // expected of the next one
};

struct InputFile {
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  InputArgs* args = nullptr;
  AVFormatContext* ctx = nullptr;
  void (*close)(AVFormatContext**) = avformat_close_input;  // the pair of the call that opened ctx
  std::unique_ptr<InputIo> io;            // serves ctx's opens, so it outlives ctx
  std::vector<AVCodecContext*> decoders;  // per stream, null when unused
  int64_t tsOffset = 0;                   // added to timestamps, in AV_TIME_BASE units
  std::vector<StreamTimes> times;         // per stream
  int64_t lastTs = AV_NOPTS_VALUE;        // decode time of the last packet read, any stream
  uint64_t decodedFrames = 0;             // frames and subtitles decoded
  uint64_t decodeErrors = 0;              // decodes that failed
  std::vector<int64_t> nextFrame;         // -r before -i: the next picture's number, per stream
  bool eof = false;
};

// The clock and shape of frames entering a filter graph.
struct FrameSource {
  AVMediaType kind = AVMEDIA_TYPE_UNKNOWN;
  AVRational timeBase{1, 1};
  AVRational frameRate{0, 1};
  AVRational aspect{0, 1};  // the input stream's own aspect, overriding the frames'
};

// A simple filter graph: one buffer source, the filters, one buffer sink.
// It is built for the shape of the frames it receives (the source's
// arguments) and rebuilt when that shape changes.
struct FilterChain {
  FilterChain() = default;
  FilterChain(const FilterChain&) = delete;
  FilterChain& operator=(const FilterChain&) = delete;
  ~FilterChain();

  AVFilterGraph* graph = nullptr;
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
  std::string sourceArgs;  // what the graph was built for
};

// One output stream and what feeds it. A decoded path takes frames (from an
// input stream's decoder or from an output of a -filter_complex graph)
// through its filter chain to the callbacks and the encoder; a copy path
// takes the input stream's packets as they are. Both end in the optional
// bitstream filters and the muxer.
struct StreamPath {
  StreamPath() = default;
  StreamPath(const StreamPath&) = delete;
  StreamPath& operator=(const StreamPath&) = delete;
  ~StreamPath();

  AVMediaType kind = AVMEDIA_TYPE_UNKNOWN;
  int inputIndex = -1;   // the input stream, -1 when a filter graph feeds the path
  int streamIndex = -1;
  const OutputArgs* output = nullptr;  // the options of the output file

  FrameSource source;  // what the frames arriving in the chain carry
  std::string filters;      // the user's -af / -vf
  std::string inputTrim;    // trim for the input's -ss / -t, empty when none
  std::string outputTrim;   // trim for the output's -ss and -t, empty when none
  FilterChain chain;

  AVFormatContext* mux = nullptr;  // the output file this path writes to
  OutputFile* file = nullptr;      // and what the run keeps of it
  AVStream* stream = nullptr;
  AVCodecContext* encoder = nullptr;
  AVBSFContext* bsf = nullptr;     // -bsf, null when none
  AVRational packetTimeBase{1, 1}; // of the packets the encoder or the copied input gives

  int64_t nextPts = 0;  // audio: the next sample's time; video: the next frame slot
  // Video: frame slots follow the rate; constant-rate muxers get repeated
  // or dropped pictures, variable-rate ones only dropped ones, and muxers
  // that keep no times every picture as it comes.
  enum class Sync { kConstant, kVariable, kPassthrough } sync = Sync::kVariable;
  struct SwsContext* toBgra = nullptr;    // for the video callback, made on first use
  struct SwsContext* fromBgra = nullptr;
  // Subtitles: the input's or output's -t, whichever is shorter; subtitles
  // starting later are dropped.
  int64_t limitUs = kNoTime;

  // Stream copy: no decoder, encoder or filters.
  bool copy = false;
  int64_t copyLimitUs = kNoTime;  // the input's or output's -t, whichever is shorter
  bool copyStarted = false;       // a packet was written

  int64_t lastMuxDts = AV_NOPTS_VALUE;  // of the last packet written, in the stream's time base
  double writtenSeconds = 0;      // end of the last packet written
  bool done = false;              // flushed, nothing more to write
};

// A -filter_complex graph: buffer sources fed by input streams' decoders,
// buffer sinks feeding output paths.
struct ComplexInput {
  int input = 0;
  int stream = 0;
  FrameSource clock;
  AVFilterContext* source = nullptr;
  bool closed = false;
};

struct ComplexOutput {
  std::string label;  // empty when unlabelled
  AVMediaType kind = AVMEDIA_TYPE_UNKNOWN;
  AVFilterContext* pad = nullptr;  // the filter whose output this is
  unsigned padIndex = 0;
  AVFilterContext* sink = nullptr;  // made when an output takes it
  StreamPath* path = nullptr;  // bound when an output takes it
  bool ended = false;
};

struct ComplexGraph {
  ComplexGraph() = default;
  ComplexGraph(const ComplexGraph&) = delete;
  ComplexGraph& operator=(const ComplexGraph&) = delete;
  ~ComplexGraph() { avfilter_graph_free(&graph); }

  AVFilterGraph* graph = nullptr;
  std::string description;
  std::vector<ComplexInput> inputs;
  std::vector<ComplexOutput> outputs;
};

struct OutputFile {
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  OutputArgs* args = nullptr;
  AVFormatContext* ctx = nullptr;
  int (*closeIO)(AVIOContext**) = avio_closep;  // the pair of the call that opened ctx->pb
  std::vector<std::unique_ptr<StreamPath>> paths;
  bool headerWritten = false;
  // Packets made before the header could be written (an encoder opens on
  // its first picture or samples), in the time base they came in.
  struct Waiting {
    StreamPath* path;
    AVPacket* packet;
    AVRational timeBase;
  };
  std::vector<Waiting> waiting;
  size_t waitingBytes = 0;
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
  bool wantsPictures() const { return cb_.videoBuffer != nullptr; }
  // Hands a BGRA picture to the video callback; true when it was changed.
  bool Picture(AVFrame* frame, double seconds);
  void Complete();
  void Error();

  AVIOInterruptCB interruptCallback();
  // Closes outputs, then inputs, releasing everything the run opened.
  void Release();

  // The calls that open inputs and outputs and find formats by name, as the
  // host lent them when the run started (FFmpeg's own where it lent none).
  const TToolHost host;
  Job job;
  std::vector<std::unique_ptr<InputFile>> inputs;
  std::vector<std::unique_ptr<OutputFile>> outputs;
  std::vector<std::unique_ptr<ComplexGraph>> graphs;
  double totalSeconds = 0;

 private:
  TConvertCallbacks cb_{};
  bool stopRequested_ = false;  // set on this run's thread only (the interrupt runs on it too)
  std::chrono::steady_clock::time_point lastInterruptQuery_{};
  std::chrono::steady_clock::time_point lastProgress_{};
};

// host.cpp
// The host's calls in effect now, every slot filled: FFmpeg's own calls
// stand in for what the host does not lend (all of them without a host).
TToolHost CurrentHost();

// input.cpp
int OpenInput(Run& run, InputArgs& args, InputFile& in);
int OpenDecoder(InputFile& in, int streamIndex);
// True when -an, -vn or -sn before -i ruled the stream out.
bool StreamDisabled(const InputFile& in, int streamIndex);
// Formats whose times may jump (MPEG-TS) start at the earliest stream the
// run reads, not the earliest stream in the file (when no -ss was given).
void CorrectStartTime(InputFile& in);
// Sends a packet (null to flush) to the stream's decoder and hands every
// decoded frame, timestamps shifted by the input's offset, to `onFrame`.
int DecodePacket(InputFile& in, int streamIndex, const AVPacket* packet,
                 const std::function<int(AVFrame*)>& onFrame);
// Decodes a subtitle packet; `onSubtitle` gets each subtitle, its pts in
// AV_TIME_BASE units on the output's clock.
int DecodeSubtitle(InputFile& in, int streamIndex, const AVPacket* packet,
                   const std::function<int(AVSubtitle*)>& onSubtitle);
// The time base and frame rate the decoded frames of a stream carry.
AVRational FrameTimeBase(const InputFile& in, int streamIndex);
AVRational FrameRate(const InputFile& in, int streamIndex);
FrameSource SourceOf(const InputFile& in, int streamIndex);
// The trim ("trim=start=0:end=...") an input's -ss and -t ask for, empty when none.
std::string InputTrim(const InputArgs& args);
// A frame without data describing the stream's decoded frames.
int DescribeStream(const InputFile& in, int streamIndex, AVFrame* shape);

// stream_path.cpp
// The output's -ss in `timeBase`, 0 when none: output times start there.
int64_t OutputStart(const StreamPath& path, AVRational timeBase);
// Filters one decoded frame into the path; the filtered frames go on to the
// writer of its kind. Null closes the path's input: chain and encoder drain.
int FeedPath(Run& run, StreamPath& path, const AVFrame* frame);
// The source arguments of a buffer/abuffer filter for frames like `frame`.
std::string SourceArgs(const FrameSource& source, const AVFrame* frame);
// Builds the path's chain for frames like `frame` (from the first frame,
// whose shape the encoder then takes, or from a stream's parameters).
int BuildPathChain(StreamPath& path, const AVFrame* frame);
// Makes the chain deliver what the open encoder takes (audio frame sizes).
void FitChainToEncoder(StreamPath& path);

// filter_chain.cpp
// Builds source -> description -> sink; `description` may be empty.
int BuildChain(FilterChain& chain, AVMediaType kind, const std::string& sourceArgs, const std::string& description);
void FreeChain(FilterChain& chain);

// audio_path.cpp
std::string AudioChain(const StreamPath& path);
// The aformat filter that gives the encoder what it accepts.
std::string AudioFormat(const StreamPath& path);
// Hands a filtered frame to the audio callback and the encoder.
int WriteAudio(Run& run, StreamPath& path, AVFrame* frame);

// video_path.cpp
std::string VideoChain(const StreamPath& path);
// The scale (for -s) and format filters that give the encoder what it accepts.
std::string VideoFormat(const StreamPath& path);
// Hands a filtered picture to the video callback and, in its frame slots,
// to the encoder.
int WriteVideo(Run& run, StreamPath& path, AVFrame* frame);
// picture_callback.cpp
// Shows the picture to the video callback as BGRA; when the callback
// changed it, `frame` is replaced by the changed picture in its own format.
int ShowPicture(Run& run, StreamPath& path, AVFrame* frame);

// subtitle_path.cpp
// Encodes one decoded subtitle (null: the input ended) and writes it out.
int WriteSubtitle(StreamPath& path, const AVSubtitle* subtitle);

// timestamps.cpp
// Moves a packet just read to the output's clock (the input's offset) and,
// on inputs whose times may jump, across a discontinuity by moving the
// offset; on other inputs drops times that are far off.
void AdjustInputTimestamps(InputFile& in, AVPacket* packet);
// Makes a packet's decode time follow the stream's last one before it is
// muxed (in the stream's time base), as the ffmpeg program does.
void FixMuxTimestamps(StreamPath& path, AVPacket* packet);

// encode.cpp
// Sends a frame (null flushes) to the encoder and writes its packets out.
int EncodeFrame(StreamPath& path, const AVFrame* frame);
// Writes an encoded or copied packet through the bitstream filters (null
// drains them) to the muxer; the packet is in the stream's time base.
int WritePacket(StreamPath& path, AVPacket* packet);
// Writes the packets that waited for the output's header.
int WriteWaitingPackets(OutputFile& out);
// Sets up the path's -bsf and gives the output stream its parameters.
int OpenBitstreamFilters(StreamPath& path, const std::string& names, const AVCodecParameters* par,
                         AVRational timeBase);

// encoders.cpp
// Opens the path's encoder (allocated for its codec) for what its chain
// delivers, and the bitstream filters after it.
int OpenEncoder(const Run& run, StreamPath& path);
const AVCodec* ChooseEncoder(const OutputArgs& args, AVMediaType kind, const AVOutputFormat* format);

// stream_copy.cpp
int AddCopyPath(Run& run, OutputFile& out, StreamPath& path);
// Ends a copy path at the end of its input (null) or hands it a packet.
// Writes an input packet of a copy path out unchanged, time stamps moved to
// the output's clock; stops at -t.
int CopyPacket(const Run& run, StreamPath& path, const AVPacket* packet);

// stream_select.cpp
struct StreamRef {
  int input;
  int stream;
};
// The input streams an output takes without -map, as the ffmpeg program
// chooses them: the best video, the best audio, the first fitting subtitle.
std::vector<StreamRef> DefaultStreams(const Run& run, const OutputArgs& args, const AVOutputFormat* format,
                                      const std::vector<AVMediaType>& taken);
// The input streams a -map names ("1", "0:v", "0:a:1"...).
int MappedStreams(const Run& run, const std::string& map, std::vector<StreamRef>& refs);

// filter_complex.cpp
// Reads the -filter_complex graphs and connects their inputs; their outputs
// wait until output streams take them.
int OpenComplexGraphs(Run& run);
// The graph output a "[label]" names, or, with an empty label, the next
// unlabelled one; null when there is none.
ComplexOutput* FindComplexOutput(Run& run, const std::string& label);
// Ends a graph output in `description` (what the path's encoder accepts)
// and a sink, for the path.
int BindComplexOutput(ComplexOutput& output, StreamPath& path, const std::string& description);
// Configures the graphs once every output is taken (failing, with a log
// line, when one is not) and finishes the paths they feed.
int ConfigureComplexGraphs(Run& run);
// Hands a decoded frame (null at the end) to every graph input fed by this
// input stream, then moves what the graphs output to their paths.
int FeedComplexGraphs(Run& run, int input, int stream, const AVFrame* frame);
// True while a graph fed by this input stream still has paths to fill.
bool ComplexGraphsWant(const Run& run, int input, int stream);

// output.cpp
// Creates the output's streams and paths; paths fed by graphs are finished
// once the graphs are configured.
int OpenOutput(Run& run, OutputArgs& args, OutputFile& out);
// Opens the encoder of a path whose chain will receive frames like `shape`.
int FinishEncodedPath(const Run& run, StreamPath& path, const AVFrame* shape);
// Opens the encoder of a path fed by an input stream that ended before any
// frame reached it, from what the stream's parameters say.
int FinishPathFromStream(const Run& run, StreamPath& path);
// Writes the output's metadata and header once every stream's encoder is
// open, then the packets that waited for it.
int StartOutputWhenReady(const Run& run, OutputFile& out);
int FinishOutput(OutputFile& out);

}  // namespace tool
