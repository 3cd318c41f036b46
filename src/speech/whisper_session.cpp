// Opening a whisper context and preparing the decoding parameters.
#include "whisper_session.h"

#include <QString>

#include "platform/platform.h"
#include "vad_model.h"
#include "whisper_bridges.h"

namespace speech {

// A session whose setup threw before the model loaded still has a null context, so nothing is
// freed. Copying is deleted, so each context belongs to exactly one session object.
WhisperSession::~WhisperSession() {
  if (context) api->whisper_free(context);
}

// The name goes through QString so that non-ASCII letters are lower-cased as well, e.g. "EN"
// becomes "en". Both the "auto" test and whisper_lang_id compare against this form.
std::string LowerLanguage(const std::string& language) {
  return QString::fromUtf8(language).toLower().toStdString();
}

// The record keeps raw c_str pointers into `language` and `prompt`. OpenSession therefore passes
// the session's own members, which live exactly as long as the record does.
whisper_full_params BuildFullParams(const WhisperApi& api, const TFMXWhisper& s,
                                    const std::string& language, const std::string& prompt,
                                    void* bridgeData) {
  whisper_full_params p = api.whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  // A BeamSize of 5 selects beam search with beam_size 5. A BeamSize of 0 or 1 keeps greedy
  // sampling.
  p.strategy = s.BeamSize > 1 ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY;
  p.n_threads = s.Threads;
  // A negative MaxContextToken keeps the library's default text context.
  if (s.MaxContextToken >= 0) p.n_max_text_ctx = s.MaxContextToken;
  p.offset_ms = s.TimeOffsetMS;
  p.duration_ms = s.AudioDurationMS;
  p.translate = s.Translate;
  p.no_timestamps = false;
  p.print_special = false;
  p.print_progress = true;
  p.print_realtime = false;
  p.print_timestamps = true;
  p.token_timestamps = s.MaxSegmentLength > 0;
  p.thold_pt = s.WordTSProbTH;
  p.max_len = s.MaxContextToken == 0 ? 60 : s.MaxContextToken;
  p.split_on_word = s.SplitOnWord;
  p.debug_mode = false;
  p.audio_ctx = s.AudioContext;
  p.tdrz_enable = s.TinyDiarize;
  p.initial_prompt = prompt.c_str();
  p.language = language.c_str();
  p.detect_language = false;
  p.temperature = s.Temperature;
  // With NoFallback the temperature never rises, so a failed decode is not retried at a higher
  // temperature.
  p.temperature_inc = s.NoFallback ? 0.0f : s.TemperatureInc;
  p.entropy_thold = s.EntropyTH;
  p.logprob_thold = s.LogProbTH;
  // A zero setting falls back to the library's own default for that sampling strategy.
  p.greedy.best_of = s.BestCandidates != 0
                         ? s.BestCandidates
                         : api.whisper_full_default_params(WHISPER_SAMPLING_GREEDY).greedy.best_of;
  p.beam_search.beam_size =
      s.BeamSize != 0 ? s.BeamSize
                      : api.whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH).beam_search.beam_size;
  // All four bridges receive the same `bridgeData`.
  p.new_segment_callback = SegmentBridge;
  p.new_segment_callback_user_data = bridgeData;
  p.progress_callback = ProgressBridge;
  p.progress_callback_user_data = bridgeData;
  p.encoder_begin_callback = EncoderBeginBridge;
  p.encoder_begin_callback_user_data = bridgeData;
  p.abort_callback = AbortBridge;
  p.abort_callback_user_data = bridgeData;
  return p;
}

// Every check runs before the model is loaded, so bad settings fail cheaply. If a later step
// throws, dropping the shared pointer frees any context already created.
std::shared_ptr<WhisperSession> OpenSession(const TFMXWhisper& s, void* bridgeData) {
  const WhisperApi& api = BindWhisperLibrary();

  auto session = std::make_shared<WhisperSession>();
  session->api = &api;
  session->language = LowerLanguage(s.Language);
  // "auto" skips the lookup. Any other name must be one whisper_lang_id knows, since it returns -1
  // otherwise.
  if (session->language != "auto" && api.whisper_lang_id(session->language.c_str()) == -1)
    throw platform::Exception("unknown language " + session->language);

  if (s.Diarize && s.TinyDiarize) throw platform::Exception("cannot use both diarize and tinydiarize");

  if (!platform::FileExists(s.Model)) throw platform::Exception("No model file specified");
  if (!s.VadModel.empty()) CheckVadModel(api, s);

  whisper_context_params cparams = api.whisper_context_default_params();
  cparams.use_gpu = s.UseGPU;
  cparams.flash_attn = s.FlashAttention;
  session->context = api.whisper_init_from_file_with_params(s.Model.c_str(), cparams);
  if (!session->context) throw platform::Exception("failed to initialize whisper context");

  api.whisper_ctx_init_openvino_encoder(session->context, nullptr, s.OpenvinoEncodeDevice.c_str(), nullptr);

  // An English-only model can only decode English: detecting the language
  // would cost an extra encoder pass per batch and report a wrong language.
  if (session->language == "auto" && !api.whisper_is_multilingual(session->context)) session->language = "en";

  // The prompt must be stored in the session before BuildFullParams runs, because the record
  // points into this copy.
  session->prompt = s.Prompt;
  session->params = BuildFullParams(api, s, session->language, session->prompt, bridgeData);
  // The path is copied into the session first, so the pointer SetVadParams stores stays valid for
  // as long as the parameters do.
  if (!s.VadModel.empty()) {
    session->vadModel = s.VadModel;
    SetVadParams(session->params, s, session->vadModel);
  }
  return session;
}

}  // namespace speech
