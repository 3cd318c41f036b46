// One whisper.cpp recognition and the callbacks it makes on the worker thread.
#pragma once

#include <QLoggingCategory>
#include <vector>

#include "whisper_component.h"

namespace speech {

Q_DECLARE_LOGGING_CATEGORY(lcSpeech)

// What the callbacks of one recognition share.
struct WhisperRun {
  TFMXWhisper::Impl* impl;
  const WhisperSession* session;
  int64_t sampleOffset;        // samples taken by buffer runs before this one; 0 for a file run
  bool handlerFailed = false;  // an event handler raised: abort and end the worker
};

// Recognises `samples` with a fresh state. Returns false when an event handler
// raised, which ends the calling worker.
bool RunWhisper(TFMXWhisper::Impl& impl, const WhisperSession& session, const std::vector<float>& samples,
                int64_t sampleOffset);

void SegmentBridge(whisper_context* ctx, whisper_state* state, int nNew, void* userData);
void ProgressBridge(whisper_context* ctx, whisper_state* state, int progress, void* userData);
bool EncoderBeginBridge(whisper_context* ctx, whisper_state* state, void* userData);
bool AbortBridge(void* userData);

}  // namespace speech
