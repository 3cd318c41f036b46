// Voice-activity detection: the checks a VAD model and the thresholds pass
// when the component is switched on, and the parameters that turn detection
// on for every run.
#pragma once

#include <string>

#include "speech.h"
#include "whisper_api.h"

namespace speech {

// Raises unless the thresholds are in range and `path` is a Silero VAD model
// file laid out as whisper.cpp's detection expects, which whisper.cpp then
// loads. whisper.cpp's own loader trusts the file it is given (a speech model
// in its place crashes it), so the layout is read here first.
void CheckVadModel(const WhisperApi& api, const TFMXWhisper& settings);

// Turns detection on in `params` with the component's thresholds; `model`,
// which the record points to, must outlive it.
void SetVadParams(whisper_full_params& params, const TFMXWhisper& settings, const std::string& model);

}  // namespace speech
