// The player's engine: everything behind TAVPlayer's public face. Fields are
// grouped by the thread that owns them or the lock that guards them.
//
// Threads: the UI thread (public calls, timers, OnStart, OnConnectionError,
// OnPlaybackFinished, the views); the open thread (an asynchronous open); the
// read thread (the only user of the container after the open); the audio,
// video and subtitle decoding threads; the refresh thread (display timing);
// SDL_mixer's thread (FillAudio, under MixerMutex). Only the UI thread waits
// for threads (CloseMovie, serving the calls they make to it), and none of the
// workers waits for the UI thread except the open thread (its events) and the
// refresh thread (handing pictures to the views).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "avlib/avlib.h"
#include "player/clock.h"
#include "player/decoder.h"
#include "player/frame_queue.h"
#include "player/keep_awake.h"
#include "player/mixer.h"
#include "player/player.h"

class QTimer;

namespace player {

// An audio format: rate, layout, sample format, bytes of one sample in all
// channels, bytes per second.
struct TAudioParams {
  int freq = 0;
  AVChannelLayout ch_layout{};
  AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
  int frame_size = 0;
  int bytes_per_sec = 0;
};

// Counts the UI thread's depth inside a call that a worker waits for (a view,
// OnVideoDisplay, OnStart, OnConnectionError): CloseMovie there must not join
// that worker, and OpenMovie there is refused.
struct WaitedCallScope {
  int& depth;
  explicit WaitedCallScope(int& d) : depth(d) { ++depth; }
  ~WaitedCallScope() { --depth; }
  WaitedCallScope(const WaitedCallScope&) = delete;
  WaitedCallScope& operator=(const WaitedCallScope&) = delete;
};

struct PlayerEngine {
  explicit PlayerEngine(TAVPlayer* owner);
  ~PlayerEngine();

  TAVPlayer* const owner;
  // The registry's reference to the owner as the logger of the player's
  // threads; it does not own it (threads end before the owner does).
  std::shared_ptr<avlib::IAVLogger> logger;

  // ---- Settings: written by the UI thread; workers read the atomics, and the
  // strings under settingsLock.
  mutable std::mutex settingsLock;
  std::string inputFormat, videoFilters, audioFilters, videoDecoderName;
  platform::StringList options;  // read by the opener; changed while closed
  std::atomic<int> threadCount{1};
  std::atomic<bool> frameDrop{true}, disableVideo{false}, disableAudio{false}, disableSubtitle{false};
  std::atomic<bool> rgbMode{true}, hardwareAccelerated{false}, loop{false}, forceYv12{false};
  std::atomic<double> volume{1.0};
  std::atomic<int> logLevel{avlib::llWarning};
  std::atomic<int> clockType{clAudio};
  std::atomic<int> timeout{30};
  std::atomic<int> audioDevice{-1};
  std::atomic<int> audioChannel{Stero};
  std::atomic<int> seekMode{smKeyFrame}, seekPositionMode{spDefault};
  std::atomic<int64_t> startTime{AV_NOPTS_VALUE}, endTime{AV_NOPTS_VALUE};
  std::atomic<double> duration{0};
  platform::Bitmap coverImage;        // UI thread; under viewsLock (the refresh thread reads its size)
  platform::StringList audioDevices;  // filled by the constructor

  // ---- Control flags: written by the UI thread (and by the workers where
  // noted), polled by the workers.
  std::atomic<bool> abortRequest{false};
  std::atomic<bool> paused{false};  // also toggled by the mixer thread at the end of a step
  std::atomic<bool> closed{true};
  std::atomic<bool> initPaused{false};
  std::atomic<bool> blockOpen{true};
  std::atomic<bool> playbackFinished{false};  // set by the decoding threads
  std::atomic<int> step{0};                   // 1: audio, 2: video still to deliver a frame
  std::atomic<bool> audioFiltersChanged{false}, videoFiltersChanged{false};
  std::atomic<bool> videoStreamChanged{false}, audioStreamChanged{false}, subtitleStreamChanged{false};
  std::atomic<int> videoStreamIndex{-1}, audioStreamIndex{-1}, subtitleStreamIndex{-1};
  // A pending seek: posted by the UI thread (or the read thread), taken by the
  // read thread. seekPos/seekRel are written before seekReq is raised.
  std::atomic<bool> seekReq{false};
  std::atomic<int64_t> seekPos{0}, seekRel{0};

  // ---- Guarded by errorLock.
  mutable std::mutex errorLock;
  std::string lastErrorMessage;

  // ---- The movie. `movie` is set by OpenMovie while no thread runs.
  std::string movie;
  // True from a successful open until the teardown: the UI thread reads the
  // container, the lists and the decoders only while it is set.
  std::atomic<bool> containerReady{false};
  // True while the engine has threads or decoders of a movie (Playing).
  std::atomic<bool> running{false};

  // ---- The container: the opener's, then the read thread's.
  AVFormatContext* ic = nullptr;
  const AVInputFormat* format = nullptr;
  AVDictionary* formatOpts = nullptr;
  AVDictionary* codecOpts = nullptr;  // never emptied: options pile up over opens
  std::atomic<int64_t> readTime{0};   // start of the blocking call in progress, 0 when none
  std::atomic<bool> timeouted{false};
  bool isRealTime = false;
  std::atomic<bool> infinite{false};
  bool lastPaused = false;
  std::atomic<int> readPauseReturn{0};
  double maxFrameDuration = 10.0;
  // Wakes the read thread early (a seek, a decoder that found its queue empty).
  std::mutex continueReadLock;
  std::condition_variable continueReadThread;

  // ---- Queues: made by the opener, freed by the teardown. The packet queues
  // are kept across stream changes, so clocks and frame queues never point at
  // a freed queue.
  AVPacket* eofPkt = nullptr;  // the end-of-stream marker; its data is kEofMarker
  std::unique_ptr<avlib::TAVPacketQueue> videoQ, audioQ, subtitleQ;
  std::unique_ptr<TFrameQueue> pictq, subpq, sampq;

  // ---- The ICY (shoutcast) data of an internet radio, copied from the
  // protocol by the thread that reads the input (the protocol rewrites it while
  // reading, so no other thread may look at it). Guarded by icyLock.
  mutable std::mutex icyLock;
  std::string icyMetadata, icyHeaders;
  int64_t icyPolled = 0;  // the reading thread's own: when it last copied them
  void CopyIcyData();

  // ---- Stream lists: filled by the opener; entries are dropped by the read
  // thread when a stream fails to reopen; all guarded by listsLock.
  mutable std::mutex listsLock;
  std::vector<int> videoIdxList, audioIdxList, subtitleIdxList;
  TAVStreamPropertiesList videoPropList, audioPropList, subtitlePropList;
  platform::StringList metadatas;

  // ---- The audio stream: opened and closed by the opener or the read thread.
  // hasAudio/hasVideo say whether a stream of that kind is open, for the
  // other threads.
  std::atomic<bool> hasAudio{false}, hasVideo{false};
  AVStream* audioStream = nullptr;
  std::atomic<AVCodecContext*> audioCodecCtx{nullptr};  // owned by auddec
  std::unique_ptr<TDecoder> auddec;
  // The audio filter graph: the audio thread's while it runs.
  AVFilterGraph* agraph = nullptr;
  AVFilterContext* inAudioFilter = nullptr;
  AVFilterContext* outAudioFilter = nullptr;
  TAudioParams audioFilterSrc;

  // ---- Audio output. audioTgt and outputReady are set under MixerMutex once
  // the channel is open; the rest belongs to the mixer's thread (FillAudio)
  // and is reset while the channel is closed.
  std::mutex mixerChannelLock;  // held while the channel opens, closes or pans
  MixerChannel mixer;
  bool outputReady = false;
  TAudioParams audioSrc, audioTgt;
  SwrContext* swrCtx = nullptr;
  uint8_t* audioBuf = nullptr;
  uint8_t* audioBuf1 = nullptr;
  unsigned audioBuf1Size = 0;
  uint8_t silenceBuf[1024] = {};
  int audioBufSize = 0;
  int audioBufIndex = 0;
  int audioHwBufSize = 0;
  double audioClock = 0;
  int audioClockSerial = -1;
  std::atomic<int> audioWriteBufSize{0};
  // The serial at which the audio decoder met the end-of-stream marker; the
  // end of playback is reported when the sound queued before it has gone to
  // the device, so nothing of the end is lost (a loop starts after it).
  std::atomic<int> audioEndSerial{-1};
  // Set by the audio thread when new filters apply: the mixer's thread drops
  // the samples queued before them.
  std::atomic<bool> dropQueuedSamples{false};
  std::atomic<int64_t> audioCallbackTime{0};

  // ---- Synchronisation. The clocks lock themselves; the averages belong to
  // the mixer's thread.
  TClock audclk, vidclk, extclk;
  std::atomic<double> frameTimer{0};
  double audioDiffCum = 0;
  double audioDiffAvgCoef = 0;
  double audioDiffThreshold = 0;
  int audioDiffAvgCount = 0;

  // ---- Video-facing state, read by the UI thread. videoWidth/videoHeight:
  // the size of the pictures the graph makes (the decoder's before the first
  // build), written by the opener and the video thread.
  std::atomic<double> fps{0};
  std::atomic<int> videoWidth{0}, videoHeight{0};
  std::atomic<double> videoFrameRate{0};
  std::atomic<uint64_t> sar{1};  // the last queued picture's: numerator << 32 | denominator

  // ---- The video stream (video_decoder.cpp): opened and closed by the opener
  // or the read thread; the decoding thread fills pictq. A pictq entry's
  // `bmp` is the entry's own `frame` (BGRA or YUV 4:2:0, AlignVideoWidth wide,
  // rows top to bottom, `width` x `height`) until it is shown or dropped; the
  // display releases it after the views had it (av_frame_unref when it is the
  // entry's frame, av_frame_free otherwise: PresentSubtitle may put a frame of
  // its own there).
  AVStream* videoStream = nullptr;
  std::atomic<AVCodecContext*> videoCodecCtx{nullptr};  // owned by viddec
  const AVCodec* videoDecoder = nullptr;  // the best-stream search's (or the forced) decoder
  std::unique_ptr<TDecoder> viddec;
  std::atomic<bool> queueAttachmentsReq{false};  // the read thread queues the attached picture
  std::atomic<double> savedPosition{0};
  // The video decoding thread's own: hardware frames, the filter graph, timing.
  AVPixelFormat hwFormat = AV_PIX_FMT_NONE;
  AVBufferRef* hwDeviceCtx = nullptr;
  AVFrame* swFrame = nullptr;
  AVFilterGraph* videoGraph = nullptr;
  AVFilterContext* filtSrc = nullptr;
  AVFilterContext* filtOut = nullptr;
  double frameLastReturnedTime = 0;
  double frameLastFilterDelay = 0;
  // The filters' generation: raised by the video thread when VideoFilters
  // changed; pictures carry the generation they were made with (in their
  // frame's `opaque`), and the refresh thread skips older ones.
  std::atomic<intptr_t> pictureGeneration{0};
  // The serial at which the video decoder met the end-of-stream marker in a
  // movie without sound, and the serial at which it had drained its last
  // pictures: the refresh thread reports the end of playback once both are
  // the queue's and every picture has been shown.
  std::atomic<int> videoEndSerial{-1};
  std::atomic<int> videoDrainedSerial{-1};

  // ---- Views: registered by the host (UI thread); viewsLock guards the list
  // and the cover image.
  std::mutex viewsLock;
  std::vector<IAVView*> views;
  // The UI thread's own: the size each view was told last, so a view hears
  // SetFrameSize and Clear before the first picture of a new size.
  std::vector<std::pair<IAVView*, std::pair<int, int>>> toldSizes;
  // ---- Display: the refresh thread's, and the UI thread's inside the waited
  // calls the refresh thread makes.
  AVFrame* coverFrame = nullptr;  // a copy of the cover image shown on the views
  int frameNumber = 0;            // pictures shown since the open
  int notifyDepth = 0;            // UI thread: inside a call a worker waits for (views, events)
  int movieGeneration = 0;        // UI thread: counts OpenMovie calls
  int64_t fpsTime = 0;            // microseconds (monotonic) of the first picture

  // ---- The subtitle stream (subtitles.cpp): opened and closed by the opener
  // or the read thread (the teardown closes it last); the subtitle thread
  // fills subpq, the refresh thread expires and presents its entries.
  // hasSubtitle says whether a stream is open, for the refresh thread.
  AVStream* subtitleStream = nullptr;
  std::unique_ptr<TDecoder> subdec;
  std::atomic<bool> hasSubtitle{false};
  // Guards the reader's side of subpq: the refresh thread's expiry and
  // presentation, and the closer, which passes the entries left in it.
  std::mutex subpqReaderLock;

  // ---- Threads, owned by the thread that starts them and joined by CloseMovie.
  std::unique_ptr<platform::Thread> openThread;  // UI thread
  std::unique_ptr<platform::Thread> readThread;  // the opener
  std::unique_ptr<platform::Thread> refreshThread;  // the opener; shows pictures through the views
  std::unique_ptr<QTimer> stateTimer;            // 50 ms: reports the end of playback
  std::unique_ptr<QTimer> keepAwakeTimer;        // 30 s: keeps the screen awake while playing
  KeepAwake keepAwake;

  // ---- Opening (open.cpp).
  void InternalOpen();
  bool OpenInput();
  void ApplyOption(const std::string& name, const std::string& value);
  static int DecodeInterrupt(void* opaque);
  static bool IsRealtime(AVFormatContext* s);
  void CreateQueues();
  // Removes the selected entry from a kind's index list (its description
  // stays) and selects nothing of that kind.
  void DropSelected(std::vector<int>& list, std::atomic<int>& index);
  // Releases whatever an open made (threads, streams, queues, container).
  void Teardown();

  // ---- Read thread (read_thread.cpp).
  void ReadThreadBody();
  void StreamSeek(int64_t pos, int64_t rel);
  void PutEofMarker(int& lastPktType);
  void ChangeAudioStream();
  void WaitForReadThreadWake();

  // ---- Clocks (master_clock.cpp).
  int GetMasterSyncType() const;
  double GetMasterClock() const;
  void CheckExternalClockSpeed();
  int SynchronizeAudio(int nb_samples);
  void TogglePause();
  void StepDone(bool isVideo);

  // ---- Audio decoding (audio_decoder.cpp).
  bool OpenAudioStream();
  void CloseAudioStream();
  int ConfigureAudioFilters(bool forceOutputFormat);
  void FreeAudioGraph();
  void AudioThreadBody();

  // ---- Audio output (audio_output.cpp).
  void AudioOpen(const AVChannelLayout& wantedLayout);
  void CloseMixerChannel();
  void ApplyPanning();
  static void FillAudioCallback(void* engine, uint8_t* stream, int len);
  void FillAudio(uint8_t* stream, int len);
  int AudioDecodeFrame();
  void FreeResampler();

  // ---- Video decoding (video_decoder.cpp).
  // Before the container opens: installs VideoDecoderName's decoder as the
  // forced video codec (a name that matches none is logged and ignored).
  void ForceVideoDecoder();
  bool OpenVideoStream();
  bool PrepareHardwareDecoding(AVCodecContext* avctx, const AVCodec* codec);
  void CloseVideoStream();
  void ChangeVideoStream();  // read thread: applies a new VideoStreamIndex
  void VideoThreadBody();
  int GetVideoFrame(AVFrame* frame);
  // Moves `src` into the picture queue; 0, or -1 when the queue is aborted.
  int QueuePicture(AVFrame* src, double pts, double duration, int64_t pos, int serial);
  static AVPixelFormat SelectHWFormat(AVCodecContext* avctx, const AVPixelFormat* formats);

  // ---- The video filter graph (video_filters.cpp), built on the video thread.
  void ConfigureVideoFilters(AVFrame* frame);  // raises the build's messages
  // Builds source -> user filters -> orientation -> [scale to scaleW x scaleH] -> sink.
  void BuildVideoGraph(AVFrame* frame, const std::string& filters, int scaleW, int scaleH);
  AVFilterContext* InsertFilter(const char* name, const char* args, AVFilterContext* last);  // raises
  void FlushPictures();
  void FreeVideoGraph();

  // ---- Refresh and display (refresh.cpp): the refresh thread, and the
  // waited calls it makes to the UI thread to hand pictures to the views.
  void RefreshThreadBody();
  void VideoRefresh();
  void VideoDisplay();
  void CoverDisplay();
  double ComputeTargetDelay(double delay) const;
  double FrameDuration(const TVideoFrame* vp, const TVideoFrame* next) const;
  void UpdateVideoPts(double pts, int serial);
  // UI thread: hands `picture` (width x height) to every view, telling a view
  // the size first when it was told another; raises OnVideoDisplay; counts FPS.
  void NotifyViews(AVFrame* picture, int width, int height);
  // UI thread: SetFrameSize(width, height) on every view.
  void TellViewsSize(int width, int height);
  // UI thread: calls `call` with each view still registered and the size it
  // was told last (which the call updates).
  void ForEachRegisteredView(const std::function<void(IAVView*, std::pair<int, int>&)>& call);

  // ---- Decoder contexts (decoder_context.cpp), for the stream opens.
  // An open decoder context for `stream` with `codec`: the stream's
  // parameters and time base, ThreadCount, and the player's codec options
  // that apply (threads "auto" unless given). `prepare` may adjust the context
  // before it opens; false gives up. Null when the decoder cannot be opened;
  // raises "Option %s not found!" when an option is left unused.
  AVCodecContext* OpenDecoderContext(AVStream* stream, const AVCodec* codec,
                                     const std::function<bool(AVCodecContext*, const AVCodec*)>& prepare = {});

  // ---- Subtitles (subtitles.cpp).
  bool OpenSubtitleStream();
  void CloseSubtitleStream();
  void ChangeSubtitleStream();  // read thread: applies a new SubtitleStreamIndex
  void SubtitleThreadBody();
  void ExpireSubtitles();                     // refresh thread, in each refresh pass
  void PresentSubtitle(TVideoFrame* lastvp);  // refresh thread, before the views get lastvp

  // ---- Streams, programs and metadata (stream_properties.cpp).
  int GetAudioStreamNo() const;
  int GetVideoStreamNo() const;
  int GetSubtitleStreamNo() const;
  void LoadMetadata();
  void BuildStreamLists(int videoNo, int audioNo, int subtitleNo);

  // ---- Logging and events.
  void RegisterThreadLogger();
  void UnregisterThreadLogger();
  std::string LastError() const;
  void SetLastError(const std::string& text);
  void OnStateTimer();
  void OnKeepAwakeTimer();
};

// The bytes every end-of-stream marker packet points at.
extern const uint8_t kEofMarker[4];

// Registers the engine's owner as the calling thread's logger for the scope.
class ThreadLoggerScope {
 public:
  explicit ThreadLoggerScope(PlayerEngine& engine) : engine_(engine) { engine_.RegisterThreadLogger(); }
  ~ThreadLoggerScope() { engine_.UnregisterThreadLogger(); }

 private:
  PlayerEngine& engine_;
};

}  // namespace player
