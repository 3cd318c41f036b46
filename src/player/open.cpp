// Opening a movie: the container with the player's options and time-out,
// stream selection, the decoders, and the read thread; and releasing all of
// it again.
#include <climits>
#include <cstring>
#include <strings.h>

#include "player/engine.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace player {

namespace {

// A null text never matches; the comparison ignores case.
bool StartsWithNoCase(const char* text, const char* prefix) {
  return text && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

void PlayerEngine::DropSelected(std::vector<int>& list, std::atomic<int>& index) {
  std::lock_guard<std::mutex> lock(listsLock);
  const int position = index.load();
  // An out-of-range index removes nothing, but the selection still becomes −1.
  if (position >= 0 && position < static_cast<int>(list.size())) list.erase(list.begin() + position);
  index = -1;
}

// This is avformat's interrupt callback: returning 1 makes the blocking read in progress give up.
int PlayerEngine::DecodeInterrupt(void* opaque) {
  auto* engine = static_cast<PlayerEngine*>(opaque);
  if (engine->abortRequest.load()) return 1;
  const int64_t started = engine->readTime.load();
  // readTime is non-zero only around the timed steps (open and probe). Example: timeout 5 → more
  // than 5,000,000 µs since readTime sets timeouted and aborts.
  if (started != 0 &&
      avlib::avutil.av_gettime_relative() - started > static_cast<int64_t>(engine->timeout.load()) * 1000000) {
    engine->timeouted = true;
    return 1;
  }
  return 0;
}

bool PlayerEngine::IsRealtime(AVFormatContext* s) {
  const char* name = s->iformat ? s->iformat->name : nullptr;
  // A source is real-time by its demuxer name, or by an rtp:/udp: URL when it has an I/O context.
  if (name && (!strcasecmp(name, "rtp") || !strcasecmp(name, "rtsp") || !strcasecmp(name, "sdp"))) return true;
  return s->pb && (StartsWithNoCase(s->url, "rtp:") || StartsWithNoCase(s->url, "udp:"));
}

void PlayerEngine::ApplyOption(const std::string& name, const std::string& value) {
  constexpr int kSearch = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;
  const AVClass* codecClass = avlib::avcodec.avcodec_get_class();
  const AVClass* formatClass = avlib::avformat.avformat_get_class();
  auto put = [&](const AVOption* option, AVDictionary** dictionary) {
    // Unknown names and options with no flags are skipped. The same name may land in both the
    // codec and the format dictionary.
    if (!option || !option->flags) return;
    // Flag options are appended, not replaced, so repeated flag settings combine.
    avlib::avutil.av_dict_set(dictionary, name.c_str(), value.c_str(),
                              option->type == AV_OPT_TYPE_FLAGS ? AV_DICT_APPEND : 0);
  };
  put(avlib::avutil.av_opt_find(&codecClass, name.c_str(), nullptr, 0, kSearch), &codecOpts);
  put(avlib::avutil.av_opt_find(&formatClass, name.c_str(), nullptr, 0, kSearch), &formatOpts);
}

void PlayerEngine::CreateQueues() {
  videoQ = std::make_unique<avlib::TAVPacketQueue>(eofPkt);
  audioQ = std::make_unique<avlib::TAVPacketQueue>(eofPkt);
  subtitleQ = std::make_unique<avlib::TAVPacketQueue>(eofPkt);
  // Queue sizes: 4 pictures keeping the last shown, 16 subtitles keeping none, 9 audio frames
  // keeping the last. Each frame queue's waits end when its own packet queue is aborted.
  pictq = std::make_unique<TFrameQueue>(videoQ.get(), 4, 1);
  subpq = std::make_unique<TFrameQueue>(subtitleQ.get(), 16, 0);
  sampq = std::make_unique<TFrameQueue>(audioQ.get(), 9, 1);
}

bool PlayerEngine::OpenInput() {
  CreateQueues();
  // The format options are rebuilt from `options` on every open.
  avlib::avutil.av_dict_free(&formatOpts);
  for (int i = 0; i < options.Count(); ++i) ApplyOption(options.Name(i), options.ValueFromIndex(i));

  ic = avlib::avformat.avformat_alloc_context();
  if (!ic) throw platform::Exception(platform::Format("Can not open file %s with error!", movie.c_str()));
  // The callback is installed before opening, so the open itself obeys abort and the time-out.
  ic->interrupt_callback.callback = &PlayerEngine::DecodeInterrupt;
  ic->interrupt_callback.opaque = this;
  bool scanAllPmtsAdded = false;
  // scan_all_pmts is added only when the user did not set it, and removed after the open so that
  // it is not reported as unknown below.
  if (!avlib::avutil.av_dict_get(formatOpts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
    avlib::avutil.av_dict_set(&formatOpts, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    scanAllPmtsAdded = true;
  }
  readTime = avlib::avutil.av_gettime_relative();
  ForceVideoDecoder();
  const int opened = avlib::OpenInput(&ic, movie.c_str(), format, &formatOpts);
  // readTime goes back to 0 so that reads after the open are not timed.
  readTime = 0;
  if (opened != 0) throw platform::Exception(platform::Format("Can not open file %s with error!", movie.c_str()));
  if (scanAllPmtsAdded) avlib::avutil.av_dict_set(&formatOpts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
  // The open consumes the options it knows; any key still left is the first unknown option and
  // fails the open.
  if (const AVDictionaryEntry* left = avlib::avutil.av_dict_get(formatOpts, "", nullptr, AV_DICT_IGNORE_SUFFIX))
    throw platform::Exception(platform::Format("Option %s not found!", left->key));

  avlib::avformat.av_format_inject_global_side_data(ic);
  AVDictionary** streamOpts = nullptr;
  if (avlib::tool.setup_find_stream_info_opts(ic, codecOpts, &streamOpts) < 0)
    throw platform::Exception("Could not prepare the decoder options of the streams");
  // The count is saved before probing, which may add streams, so the option array is freed with
  // its own length.
  const unsigned streamCount = ic->nb_streams;
  // Probing reads the input too: it is bounded by the time-out like the open.
  readTime = avlib::avutil.av_gettime_relative();
  const int found = avlib::avformat.avformat_find_stream_info(ic, streamOpts);
  readTime = 0;
  if (streamOpts) {
    for (unsigned i = 0; i < streamCount; ++i) avlib::avutil.av_dict_free(&streamOpts[i]);
    avlib::avutil.av_freep(&streamOpts);
  }
  // A failed probe returns false, which InternalOpen turns into "Failed to initialize Video!".
  if (found < 0) return false;

  // This clears any end-of-file that probing may have reached before the read thread starts.
  if (ic->pb) ic->pb->eof_reached = 0;
  CopyIcyData();
  maxFrameDuration = 10.0;
  if (const int64_t start = startTime.load(); start != AV_NOPTS_VALUE) {
    // Example: start 10,000,000 with container start 1,400,000 gives a seek to 11,400,000.
    const int64_t target = ic->start_time != AV_NOPTS_VALUE ? start + ic->start_time : start;
    avlib::avformat.avformat_seek_file(ic, -1, INT64_MIN, target, INT64_MAX, 0);
  }
  isRealTime = IsRealtime(ic);
  timeouted = false;

  int videoNo = -1, audioNo = -1, subtitleNo = -1;
  videoDecoder = nullptr;
  if (!disableVideo.load())
    videoNo = avlib::avformat.av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, &videoDecoder, 0);
  if (!disableAudio.load())
    audioNo = avlib::avformat.av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, videoNo, nullptr, 0);
  if (!disableSubtitle.load() && !disableVideo.load())
    subtitleNo = avlib::avformat.av_find_best_stream(ic, AVMEDIA_TYPE_SUBTITLE, -1, audioNo >= 0 ? audioNo : videoNo,
                                                     nullptr, 0);
  BuildStreamLists(videoNo, audioNo, subtitleNo);
  // The stream lists are built first, but at least an audio or a video stream is required.
  if (audioNo < 0 && videoNo < 0) throw platform::Exception("Could not open codecs");

  InitClock(vidclk, videoQ->SerialPtr());
  InitClock(audclk, audioQ->SerialPtr());
  // Pointing the external clock at its own serial means it never looks obsolete.
  InitClock(extclk, &extclk.serial);  // its own serial: never obsolete
  audioClockSerial = -1;
  frameTimer = 0;
  // The streams' opens: one that fails is dropped and the movie plays on
  // without it; subtitles are only played with pictures.
  if (videoNo < 0) {
    videoStreamIndex = -1;
    // Without video, subtitles are cleared as well.
    subtitleStreamIndex = -1;
  } else if (!OpenVideoStream()) {
    DropSelected(videoIdxList, videoStreamIndex);
  }
  if (audioNo < 0) audioStreamIndex = -1;
  else if (!OpenAudioStream()) DropSelected(audioIdxList, audioStreamIndex);
  if (videoNo < 0 || subtitleNo < 0) subtitleStreamIndex = -1;
  else if (!OpenSubtitleStream()) DropSelected(subtitleIdxList, subtitleStreamIndex);
  LoadMetadata();

  // The playable range, before the read thread tests its packets against it.
  const int64_t rangeStart = startTime.load() == AV_NOPTS_VALUE ? 0 : startTime.load();
  // Example: start 10 s, no end, container duration 60,000,000 µs → 50 s.
  const int64_t rangeEnd = endTime.load() == AV_NOPTS_VALUE ? ic->duration : endTime.load();
  infinite = ic->duration == AV_NOPTS_VALUE;
  duration = static_cast<double>(rangeEnd - rangeStart) / 1000000.0;

  running = true;
  containerReady = true;
  // Views first hear the cover's size (0 x 0 without a cover), later the pictures'.
  if (!abortRequest.load()) {
    platform::Synchronize([this] {
      // The abort is tested again on the UI thread, since it may have been set after this call was
      // queued.
      if (abortRequest.load()) return;
      int width, height;
      {
        std::lock_guard<std::mutex> lock(viewsLock);
        width = coverImage.Width();
        height = coverImage.Height();
      }
      TellViewsSize(width, height);
    });
  }
  // Paused before any picture can be shown: the step at the end of the open shows the first.
  if (initPaused.load()) owner->Pause();
  // The refresh thread starts before the read thread.
  refreshThread = std::make_unique<platform::Thread>([this] { RefreshThreadBody(); });
  refreshThread->Start();
  readThread = std::make_unique<platform::Thread>([this] { ReadThreadBody(); });
  readThread->Start();
  return true;
}

void PlayerEngine::InternalOpen() {
  // The last error is cleared so that an earlier failure does not show through.
  SetLastError({});
  try {
    {
      ThreadLoggerScope loggerScope(*this);
      format = nullptr;
      std::string formatName;
      {
        std::lock_guard<std::mutex> lock(settingsLock);
        formatName = platform::Trim(inputFormat);
      }
      // A blank name leaves format null, so the container type is probed.
      if (!formatName.empty()) format = avlib::FindInputFormat(formatName.c_str());
      if (!OpenInput()) throw platform::Exception("Failed to initialize Video!");
      // OnStart is not raised when a close came during the open.
      if (!closed.load())
        platform::Synchronize([this] {
          WaitedCallScope inside(notifyDepth);
          if (owner->OnStart) owner->OnStart(owner);
        });
    }
    // A movie opened paused shows its first picture through one step forward.
    if (initPaused.load()) owner->StepForward();
  } catch (const platform::Exception& e) {
    const std::string reason = e.what();
    // Nothing of a failed open stays behind: no thread, no mixer channel.
    try {
      // A teardown failure is swallowed so that the open's own reason is the one reported.
      Teardown();
    } catch (const platform::Exception&) {
    }
    // With blockOpen set, the caller gets an exception carrying both reasons instead of the
    // OnConnectionError event.
    if (blockOpen.load()) {
      blockOpen = true;
      throw platform::Exception("Failed to open the file:" + reason + " " + LastError());
    }
    // A blank reason becomes the generic "Failed to open the video".
    SetLastError(platform::Trim(reason).empty() ? "Failed to open the video" : reason);
    // A close during the open is the user's doing, not a connection error.
    if (!closed.load())
      platform::Synchronize([this] {
        WaitedCallScope inside(notifyDepth);
        if (owner->OnConnectionError) owner->OnConnectionError(owner, LastError());
      });
  }
  // blockOpen is set after every open that does not throw.
  blockOpen = true;
}

void PlayerEngine::Teardown() {
  containerReady = false;
  // abortRequest makes DecodeInterrupt end pending reads, so both threads can finish.
  abortRequest = true;
  // Waiting on the UI thread serves the calls the refresh thread makes there.
  if (readThread) {
    readThread->WaitFor();
    readThread.reset();
  }
  if (refreshThread) {
    refreshThread->WaitFor();
    refreshThread.reset();
  }
  // The queues are aborted only after both threads have ended.
  for (avlib::TAVPacketQueue* queue : {videoQ.get(), audioQ.get(), subtitleQ.get()})
    if (queue) queue->Abort();
  std::string closeError;
  CloseVideoStream();
  // An audio close error is kept and raised at the end, after everything else is released.
  try {
    CloseAudioStream();
  } catch (const platform::Exception& e) {
    closeError = e.what();
  }
  CloseSubtitleStream();
  avlib::avutil.av_frame_free(&coverFrame);
  // The views hear that no picture follows, on the UI thread.
  bool anyView;
  {
    std::lock_guard<std::mutex> lock(viewsLock);
    anyView = !views.empty();
  }
  if (anyView) {
    const auto tell = [this] { TellViewsSize(0, 0); };
    // On the UI thread the views are told directly; from any other thread through Synchronize.
    if (platform::IsUiThread()) tell();
    else platform::Synchronize(tell);
  }
  // Frame queues hold a pointer to their packet queue; they are released before those packet
  // queues.
  FreeVideoGraph();
  pictq.reset();
  subpq.reset();
  sampq.reset();
  videoQ.reset();
  audioQ.reset();
  subtitleQ.reset();
  {
    std::lock_guard<std::mutex> lock(listsLock);
    videoIdxList.clear();
    audioIdxList.clear();
    subtitleIdxList.clear();
    videoPropList.clear();
    audioPropList.clear();
    subtitlePropList.clear();
    metadatas.Clear();
  }
  {
    std::lock_guard<std::mutex> lock(icyLock);
    icyMetadata.clear();
    icyHeaders.clear();
  }
  videoStreamIndex = -1;
  audioStreamIndex = -1;
  subtitleStreamIndex = -1;
  videoStreamChanged = audioStreamChanged = subtitleStreamChanged = false;
  avlib::avutil.av_dict_free(&formatOpts);
  // The container is closed last, after every stream that read from it.
  if (ic) avlib::CloseInput(&ic);
  step = 0;
  paused = false;
  seekReq = false;
  fps = 0;
  frameNumber = 0;
  videoWidth = 0;
  videoHeight = 0;
  videoFrameRate = 0;
  // The sample aspect ratio goes back to 1 and the other picture values to 0, as before an open.
  sar = 1;
  running = false;
  if (!closeError.empty()) throw platform::Exception(closeError);
}

}  // namespace player
