// What an activation of the component prepares: a whisper context and the
// decoding parameters, with the texts the parameters point to.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "speech.h"
#include "whisper_api.h"

namespace speech {

// Shared by the component and every run that uses it: switching the component
// off drops its reference, and the context is freed when the last run holding
// it has returned from whisper.cpp.
struct WhisperSession {
  const WhisperApi* api = nullptr;
  whisper_context* context = nullptr;
  std::string language;  // lower-cased, what `params.language` points to
  std::string prompt;    // what `params.initial_prompt` points to
  std::string vadModel;  // what `params.vad_model_path` points to; empty without detection
  whisper_full_params params{};

  // whisper.cpp detects voice only in runs on the context's own state, which
  // those runs take in turns under this lock.
  mutable std::mutex contextStateLock;

  WhisperSession() = default;
  WhisperSession(const WhisperSession&) = delete;
  WhisperSession& operator=(const WhisperSession&) = delete;
  ~WhisperSession();
};

// Runs the activation checks in order, loads the model and prepares the
// parameters. `bridgeData` is handed to the four callbacks. Raises the
// component's messages on failure.
std::shared_ptr<WhisperSession> OpenSession(const TFMXWhisper& settings, void* bridgeData);

// Fills the parameter record from the settings, starting from the library's
// greedy defaults; `language` and `prompt` must outlive the record.
whisper_full_params BuildFullParams(const WhisperApi& api, const TFMXWhisper& settings,
                                    const std::string& language, const std::string& prompt,
                                    void* bridgeData);

// Lower-cases a language name for whisper.cpp.
std::string LowerLanguage(const std::string& language);

}  // namespace speech
