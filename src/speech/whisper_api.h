// The speech library's entry points, bound once per process at run time.
#pragma once

#include <whisper.h>

namespace speech {

#define PARLIVOX_WHISPER_ENTRY_POINTS(X)  \
  X(whisper_init_from_file_with_params)   \
  X(whisper_init_from_buffer_with_params) \
  X(whisper_init_state)                   \
  X(whisper_ctx_init_openvino_encoder)    \
  X(whisper_free)                         \
  X(whisper_print_timings)                \
  X(whisper_lang_id)                      \
  X(whisper_full_default_params)          \
  X(whisper_context_default_params)       \
  X(whisper_full_parallel)                \
  X(whisper_full_n_segments)              \
  X(whisper_full_get_segment_t0)          \
  X(whisper_full_get_segment_t1)          \
  X(whisper_full_get_segment_text)        \
  X(whisper_full_lang_id_from_state)      \
  X(whisper_lang_str_full)                \
  X(whisper_full_n_segments_from_state)   \
  X(whisper_full_get_segment_t0_from_state) \
  X(whisper_full_get_segment_t1_from_state) \
  X(whisper_full_get_segment_text_from_state) \
  X(whisper_full_with_state)              \
  X(whisper_free_state)                   \
  X(whisper_is_multilingual)              \
  X(whisper_full)                         \
  X(whisper_vad_default_context_params)   \
  X(whisper_vad_init_from_file_with_params) \
  X(whisper_vad_free)

// One slot per entry point, typed from the library's own declarations.
struct WhisperApi {
#define PARLIVOX_WHISPER_SLOT(name) decltype(&::name) name = nullptr;
  PARLIVOX_WHISPER_ENTRY_POINTS(PARLIVOX_WHISPER_SLOT)
#undef PARLIVOX_WHISPER_SLOT
};

// Loads and binds the speech library on first use and returns its entry points,
// which stay valid for the life of the process. Raises "Can not load %s" or
// "Load %s failed!"; a failed binding leaves nothing loaded, so a later call
// tries again. Safe to call from several threads.
const WhisperApi& BindWhisperLibrary();

// Frees the library and clears every slot (at program end, with no run active).
void UnbindWhisperLibrary();

}  // namespace speech
