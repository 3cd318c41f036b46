// Recognition runs and whisper.cpp's callbacks into the component.
#include "whisper_bridges.h"

namespace speech {

Q_LOGGING_CATEGORY(lcSpeech, "parlivox.speech")

namespace {

// Runs an event on the UI thread and waits. A handler that raises aborts the
// recognition instead of unwinding through the library.
void DeliverToUi(WhisperRun& run, const std::function<void()>& call) {
  try {
    platform::Synchronize([&] {
      if (!run.impl->closing) call();
    });
  } catch (const std::exception& e) {
    qCWarning(lcSpeech, "event handler failed: %s", e.what());
    run.handlerFailed = true;
  } catch (...) {
    run.handlerFailed = true;
  }
}

bool AskAbort(WhisperRun& run) {
  if (run.handlerFailed || run.impl->closing) return true;
  TFMXWhisper* owner = run.impl->owner;
  bool abort = false;
  if (owner->OnAbort) {
    try {
      owner->OnAbort(owner, abort);
    } catch (const std::exception& e) {
      qCWarning(lcSpeech, "abort handler failed: %s", e.what());
      run.handlerFailed = true;
      return true;
    }
  }
  return abort;
}

}  // namespace

TTime SegmentTimeToTime(int64_t t) {
  const int64_t ms = t * 10;
  const int64_t hours = ms / 3600000;
  int64_t r = ms % 3600000;
  const int64_t minutes = r / 60000;
  r %= 60000;
  const int64_t seconds = r / 1000;
  const int64_t milliseconds = r % 1000;
  // Past 24 hours the value keeps counting days rather than wrapping.
  return static_cast<double>(((hours * 60 + minutes) * 60 + seconds) * 1000 + milliseconds) / 86400000.0;
}

bool RunWhisper(TFMXWhisper::Impl& impl, const WhisperSession& session, const std::vector<float>& samples,
                int64_t sampleOffset) {
  const WhisperApi& api = *session.api;
  WhisperRun run{&impl, &session, sampleOffset};
  // whisper.cpp takes the record by value: this run's copy points the
  // callbacks at the run.
  whisper_full_params params = session.params;
  params.new_segment_callback_user_data = &run;
  params.progress_callback_user_data = &run;
  params.encoder_begin_callback_user_data = &run;
  params.abort_callback_user_data = &run;
  const int count = static_cast<int>(samples.size());
  if (params.vad) {
    // whisper.cpp detects voice only in whisper_full, on the context's own
    // state; the segment times read from that state are mapped back onto
    // `samples`. Detection cannot be aborted, so a closing component skips it.
    std::lock_guard<std::mutex> lock(session.contextStateLock);
    if (!impl.closing) api.whisper_full(session.context, params, samples.data(), count);
  } else if (whisper_state* state = api.whisper_init_state(session.context)) {
    api.whisper_full_with_state(session.context, state, params, samples.data(), count);
    api.whisper_free_state(state);
  }
  return !run.handlerFailed;
}

void SegmentBridge(whisper_context*, whisper_state* state, int nNew, void* userData) {
  WhisperRun& run = *static_cast<WhisperRun*>(userData);
  const WhisperApi& api = *run.session->api;
  TFMXWhisper* owner = run.impl->owner;
  const int n = api.whisper_full_n_segments_from_state(state);
  for (int i = n - nNew; i < n; ++i) {
    if (run.handlerFailed || run.impl->closing) return;
    const TTime fromTime = SegmentTimeToTime(api.whisper_full_get_segment_t0_from_state(state, i));
    const TTime toTime = SegmentTimeToTime(api.whisper_full_get_segment_t1_from_state(state, i));
    const char* lang = api.whisper_lang_str_full(api.whisper_full_lang_id_from_state(state));
    const char* text = api.whisper_full_get_segment_text_from_state(state, i);
    const std::string langText = lang ? lang : "";
    const std::string segmentText = text ? text : "";
    if (owner->OnSegment)
      DeliverToUi(run, [&] {
        run.impl->reportingOffset = run.sampleOffset;
        owner->OnSegment(owner, fromTime, toTime, langText, segmentText);
      });
  }
}

void ProgressBridge(whisper_context*, whisper_state*, int progress, void* userData) {
  WhisperRun& run = *static_cast<WhisperRun*>(userData);
  TFMXWhisper* owner = run.impl->owner;
  if (owner->OnProgress && !run.handlerFailed) DeliverToUi(run, [&] { owner->OnProgress(owner, progress); });
}

bool EncoderBeginBridge(whisper_context*, whisper_state*, void* userData) {
  return !AskAbort(*static_cast<WhisperRun*>(userData));
}

bool AbortBridge(void* userData) { return AskAbort(*static_cast<WhisperRun*>(userData)); }

}  // namespace speech
