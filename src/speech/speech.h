// TFMXWhisper: speech recognition on whisper.cpp, loaded at run time.
//
// Switching `Active` on loads the model into a context and prepares the
// decoding parameters from the properties; buffer runs then transcribe the
// float samples handed to TranscribeBuffer on a worker thread, or a 16 kHz
// 16-bit WAV file with Transcribe, and report each recognised segment through
// OnSegment on the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace speech {

// Directory prefix tried for the speech library when no file of its bare name
// is in the current directory. A relative prefix counts from the program's
// directory; empty leaves the search to the system.
extern std::string WhisperLibPath;
inline constexpr const char* WhisperLibName = "libwhisper.so.1";

// A time of day as a fraction of a day.
using TTime = double;

class TFMXWhisper;
using TWhisperSegmentEvent = std::function<void(TFMXWhisper* sender, TTime fromTime, TTime toTime,
                                                const std::string& lang, const std::string& text)>;
using TWhisperProgressEvent = std::function<void(TFMXWhisper* sender, int32_t progress)>;
using TWhisperAbortEvent = std::function<void(TFMXWhisper* sender, bool& abort)>;
using TWhisperNotifyEvent = std::function<void(TFMXWhisper* sender)>;

class TFMXWhisper {
 public:
  TFMXWhisper();
  ~TFMXWhisper();
  TFMXWhisper(const TFMXWhisper&) = delete;
  TFMXWhisper& operator=(const TFMXWhisper&) = delete;

  // Switching on loads `Model` and prepares the parameters; it raises on failure
  // and the component stays inactive. Switching off releases the context once
  // no recognition uses it any more; it never waits for a worker.
  bool Active() const;
  void SetActive(bool value);

  // Settings, read when the component is switched on.
  int32_t Threads = 4;
  int32_t Processors = 1;          // stored only
  int32_t TimeOffsetMS = 0;
  int32_t SegmentIndexOffset = 0;  // stored only
  int32_t AudioDurationMS = 0;
  int32_t MaxContextToken = -1;
  int32_t MaxSegmentLength = 0;
  bool SplitOnWord = false;
  int32_t BestCandidates = 0;
  int32_t BeamSize = 0;
  float WordTSProbTH = 0.01f;
  float EntropyTH = 2.4f;
  float LogProbTH = -1.0f;
  bool Translate = false;
  bool Diarize = false;
  bool TinyDiarize = false;
  bool NoFallback = false;
  std::string Language = "auto";
  std::string Prompt;
  std::string Model;
  std::string InputAudio;
  bool UseGPU = false;
  bool FlashAttention = false;
  std::string OpenvinoEncodeDevice = "CPU";
  int32_t AudioContext = 0;
  float Temperature = 0.0f;
  float TemperatureInc = 0.2f;

  // Voice-activity detection, on when VadModel names a Silero VAD model file
  // for whisper.cpp (checked when the component is switched on): runs then
  // pass only the stretches the model takes for speech to recognition, and
  // segment times stay those of the samples handed in. Empty leaves it off.
  // The thresholds default to whisper.cpp's.
  std::string VadModel;
  float VadThreshold = 0.5f;      // speech probability from which a 32 ms frame counts as speech
  int32_t VadMinSpeechMS = 250;   // shorter speech is dropped
  int32_t VadMinSilenceMS = 100;  // a shorter pause does not end speech
  int32_t VadSpeechPadMS = 30;    // kept before and after each stretch of speech

  // OnSegment and OnProgress run on the UI thread while the worker waits;
  // OnAbort, and OnFinish at the end of each file run, run on the worker thread.
  TWhisperProgressEvent OnProgress;
  TWhisperAbortEvent OnAbort;
  TWhisperSegmentEvent OnSegment;
  TWhisperNotifyEvent OnFinish;

  // Appends a copy of `audio` (16 kHz mono floats) to the pending samples and
  // makes sure the buffer worker runs. Returns at once; callable from any thread.
  void TranscribeBuffer(const std::vector<float>& audio);
  // Asks the buffer worker to stop after its current cycle; pending samples stay.
  void StopTranscribeBuffer();
  // Where the buffer run whose segment OnSegment is reporting begins: the
  // number of samples that earlier buffer runs took, counted since the
  // component was made. A caller that counts what it hands to TranscribeBuffer
  // places each segment in its stream with it, however many hand-overs one
  // run holds. 0 while a file run reports. Read it inside OnSegment.
  int64_t RunSampleOffset() const;
  bool DetectVoice(const std::vector<float>& audio);

  // Reads the mono or stereo 16 kHz 16-bit WAV file named by InputAudio, mixes
  // it down to mono and transcribes it once on a worker thread of its own,
  // which raises OnFinish when done. The file's checks raise here, before any
  // worker starts; the component must be active.
  void Transcribe();

  struct Impl;

 private:
  friend Impl& ImplOf(TFMXWhisper& component);
  std::unique_ptr<Impl> d_;
};

// Converts a whisper.cpp segment time (10 ms units) to a time of day. Times of
// 24 hours or more keep counting past one day instead of wrapping.
TTime SegmentTimeToTime(int64_t t);

}  // namespace speech
