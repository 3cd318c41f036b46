// Voice-activity detection in the whisper component, with the real speech
// library and the generated speech model: the VAD model and thresholds are
// checked when the component is switched on, and with the trained Silero
// model (named by PARLIVOX_VAD_MODEL) only speech reaches recognition, at the
// times it has in the input.
#include <gtest/gtest.h>

#include <QDir>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>

#include "activation_error.h"
#include "platform/platform.h"
#include "speech/speech.h"
#include "speech/whisper_component.h"
#include "support/speech_amid_noise.h"
#include "support/test_support.h"

using speech::TFMXWhisper;
using namespace testing_support;

namespace {

constexpr double kDay = 86400.0;

// One tensor of a model file: its element type (0 f32, 1 f16) and dimensions.
struct Tensor {
  std::string name;
  int32_t type;
  std::vector<int32_t> dims;
};

// The Silero v6 network as whisper.cpp's VAD model files hold it.
std::vector<int32_t> SileroSizes() {
  return {6, 2, 0,                                            // version
          512, 64,                                            // window, context
          4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3,  // encoder layers: in, out, kernel
          128, 128, 128, 1};                                  // LSTM input, hidden; final conv in, out
}
std::vector<Tensor> SileroTensors() {
  std::vector<Tensor> tensors;
  const int32_t channels[][2] = {{129, 128}, {128, 64}, {64, 64}, {64, 128}};
  for (int i = 0; i < 4; ++i) {
    const std::string prefix = "_model.encoder." + std::to_string(i) + ".reparam_conv.";
    tensors.push_back({prefix + "weight", 1, {3, channels[i][0], channels[i][1]}});
    tensors.push_back({prefix + "bias", 0, {channels[i][1]}});
  }
  for (const char* kind : {"ih", "hh"})
    tensors.push_back({std::string("_model.decoder.rnn.weight_") + kind, 0, {128, 512}});
  for (const char* kind : {"ih", "hh"}) tensors.push_back({std::string("_model.decoder.rnn.bias_") + kind, 0, {512}});
  tensors.push_back({"_model.decoder.decoder.2.weight", 1, {128}});
  tensors.push_back({"_model.decoder.decoder.2.bias", 0, {}});
  tensors.push_back({"_model.stft.forward_basis_buffer", 1, {256, 1, 258}});
  return tensors;
}

void PutInt(std::vector<char>& bytes, int32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(static_cast<uint32_t>(value) >> shift));
}

// A model file of that layout whose weights are all zero.
std::vector<char> ModelFile(const std::vector<int32_t>& sizes, const std::vector<Tensor>& tensors) {
  std::vector<char> bytes;
  auto put = [&](int32_t value) { PutInt(bytes, value); };
  auto text = [&](const std::string& s) { bytes.insert(bytes.end(), s.begin(), s.end()); };
  put(0x67676d6c);
  put(10);
  text("silero-16k");
  for (int32_t size : sizes) put(size);
  for (const Tensor& t : tensors) {
    put(static_cast<int32_t>(t.dims.size()));
    put(static_cast<int32_t>(t.name.size()));
    put(t.type);
    size_t elements = 1;
    for (int32_t d : t.dims) {
      put(d);
      elements *= static_cast<size_t>(std::max(d, 0));
    }
    text(t.name);
    bytes.resize(bytes.size() + elements * (t.type == 0 ? 4 : 2), 0);
  }
  return bytes;
}

// A component with the test model that collects its segments (in seconds).
struct Recognition {
  TFMXWhisper w;
  std::vector<TStretch> segments;
  std::atomic<int> finishes{0};

  explicit Recognition(const std::string& vadModel) {
    w.Model = ModelPath();
    w.VadModel = vadModel;
    w.Threads = 1;  // no compute threads of whisper.cpp's own, which ThreadSanitizer cannot follow
    w.OnSegment = [this](TFMXWhisper*, double from, double to, const std::string&, const std::string&) {
      segments.push_back({from * kDay, to * kDay});
    };
    w.OnFinish = [this](TFMXWhisper*) { ++finishes; };
    w.SetActive(true);
  }
  ~Recognition() { w.StopTranscribeBuffer(); }

  // Hands `samples` to a buffer run and serves the UI until it has been recognised.
  void RecogniseBatch(const std::vector<float>& samples) {
    auto& d = speech::ImplOf(w);
    w.TranscribeBuffer(samples);
    ASSERT_TRUE(PumpUntil([&] {
      std::lock_guard<std::mutex> lock(d.pendingLock);
      return d.pending.empty();
    }));
    w.StopTranscribeBuffer();  // the worker ends after this batch
    ASSERT_TRUE(PumpUntil([&] { return d.workers.Count() == 0; }, std::chrono::minutes(5)));
  }
};

}  // namespace

TEST(WhisperVad, ModelAndThresholdsAreCheckedWhenSwitchedOn) {
  const std::string dir = TempDir();
  QDir().mkpath(QString::fromStdString(dir));
  const std::vector<char> silero = ModelFile(SileroSizes(), SileroTensors());
  auto write = [&](const std::string& name, const std::vector<char>& bytes) {
    WriteFile(dir + "/" + name, bytes);
    return dir + "/" + name;
  };
  const std::string good = write("zero-weights.bin", silero);

  std::vector<int32_t> threeLayers = SileroSizes();
  threeLayers[5] = 3;
  std::vector<int32_t> widerLayer = SileroSizes();
  widerLayer[7] = 256;
  std::vector<Tensor> missing = SileroTensors(), twice = SileroTensors(), reshaped = SileroTensors(),
                      retyped = SileroTensors(), fiveDims = SileroTensors(), unknown = SileroTensors();
  missing.erase(missing.begin() + 13);
  twice.push_back(twice[0]);
  reshaped[8].dims = {512, 128};
  retyped[0].type = 0;
  fiveDims[1].dims = {128, 1, 1, 1, 1};
  unknown[2].name = "_model.encoder.1.conv.weight";
  std::vector<char> trailing = silero;
  trailing.resize(trailing.size() + 5, 1);
  std::vector<char> negativeName = ModelFile(SileroSizes(), {});
  for (int32_t value : {1, -5, 0}) PutInt(negativeName, value);  // dimensions, name length, type

  const std::string bad = "Not a Silero VAD model: ";
  struct Case {
    const char* what;
    std::string model, vad;
    std::string message;  // the VAD model's path follows the prefix `bad`
  } cases[] = {
      {"the speech model is checked first", "/nonexistent/model.bin", dir + "/missing.bin", "No model file specified"},
      {"missing file", ModelPath(), dir + "/missing.bin", "VAD model not found: " + dir + "/missing.bin"},
      {"a directory", ModelPath(), dir, "VAD model not found: " + dir},
      {"empty file", ModelPath(), write("empty.bin", {}), "(the file ends inside the magic number)"},
      {"a speech model", ModelPath(), ModelPath(), "(no model type name)"},
      {"three encoder layers", ModelPath(), write("layers.bin", ModelFile(threeLayers, SileroTensors())),
       "(the encoder layer count is not that of the Silero network)"},
      {"a wider layer", ModelPath(), write("wider.bin", ModelFile(widerLayer, SileroTensors())),
       "(an encoder layer size is not that of the Silero network)"},
      {"cut inside a tensor", ModelPath(), write("cut.bin", std::vector<char>(silero.begin(), silero.end() - 100)),
       "(the file ends inside the tensor _model.stft.forward_basis_buffer)"},
      {"bytes after the last tensor", ModelPath(), write("trailing.bin", trailing),
       "(the file ends inside a tensor header)"},
      {"a tensor missing", ModelPath(), write("missing-tensor.bin", ModelFile(SileroSizes(), missing)),
       "(no tensor _model.decoder.decoder.2.bias)"},
      {"a tensor twice", ModelPath(), write("twice.bin", ModelFile(SileroSizes(), twice)),
       "(the tensor _model.encoder.0.reparam_conv.weight twice)"},
      {"a tensor of another shape", ModelPath(), write("reshaped.bin", ModelFile(SileroSizes(), reshaped)),
       "(the tensor _model.decoder.rnn.weight_ih of another type or shape)"},
      {"a tensor of another type", ModelPath(), write("retyped.bin", ModelFile(SileroSizes(), retyped)),
       "(the tensor _model.encoder.0.reparam_conv.weight of another type or shape)"},
      {"five dimensions", ModelPath(), write("five.bin", ModelFile(SileroSizes(), fiveDims)),
       "(a damaged tensor header)"},
      {"a negative name length", ModelPath(), write("negative.bin", negativeName), "(a damaged tensor header)"},
      {"an unknown tensor", ModelPath(), write("unknown.bin", ModelFile(SileroSizes(), unknown)),
       "(an unknown tensor _model.encoder.1.conv.weight)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TFMXWhisper w;
    w.Model = c.model;
    w.VadModel = c.vad;
    const std::string expected = c.message[0] == '(' ? bad + c.vad + " " + c.message : c.message;
    EXPECT_EQ(ActivationError(w), expected);
  }

  struct Threshold {
    const char* what;
    std::function<void(TFMXWhisper&)> set;
    std::string message;
  } thresholds[] = {
      {"threshold above 1", [](TFMXWhisper& w) { w.VadThreshold = 1.5f; }, "VadThreshold must lie between 0 and 1"},
      {"threshold not a number", [](TFMXWhisper& w) { w.VadThreshold = std::nanf(""); },
       "VadThreshold must lie between 0 and 1"},
      {"negative minimum speech", [](TFMXWhisper& w) { w.VadMinSpeechMS = -1; },
       "VadMinSpeechMS must lie between 0 and 60000"},
      {"minimum silence too long", [](TFMXWhisper& w) { w.VadMinSilenceMS = 60001; },
       "VadMinSilenceMS must lie between 0 and 60000"},
      {"negative padding", [](TFMXWhisper& w) { w.VadSpeechPadMS = -30; },
       "VadSpeechPadMS must lie between 0 and 60000"},
  };
  for (const Threshold& t : thresholds) {
    SCOPED_TRACE(t.what);
    TFMXWhisper w;
    w.Model = ModelPath();
    w.VadModel = good;
    t.set(w);
    EXPECT_EQ(ActivationError(w), t.message);
  }
  std::filesystem::remove_all(dir);
}

TEST(WhisperVad, ParameterRecordCarriesTheVadSettings) {
  const speech::WhisperApi& api = speech::BindWhisperLibrary();
  const whisper_full_params defaults = api.whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  const std::string dir = TempDir();
  QDir().mkpath(QString::fromStdString(dir));
  const std::string model = dir + "/zero-weights.bin";
  WriteFile(model, ModelFile(SileroSizes(), SileroTensors()));
  {  // Off by default: the record is the one without detection.
    TFMXWhisper w;
    w.Model = ModelPath();
    w.SetActive(true);
    const whisper_full_params& p = speech::ImplOf(w).AcquireSession()->params;
    EXPECT_FALSE(p.vad);
    EXPECT_EQ(p.vad_model_path, nullptr);
  }
  {  // The defaults are whisper.cpp's.
    TFMXWhisper w;
    w.Model = ModelPath();
    w.VadModel = model;
    w.SetActive(true);
    const whisper_full_params& p = speech::ImplOf(w).AcquireSession()->params;
    EXPECT_TRUE(p.vad);
    EXPECT_STREQ(p.vad_model_path, model.c_str());
    EXPECT_FLOAT_EQ(p.vad_params.threshold, defaults.vad_params.threshold);
    EXPECT_EQ(p.vad_params.min_speech_duration_ms, defaults.vad_params.min_speech_duration_ms);
    EXPECT_EQ(p.vad_params.min_silence_duration_ms, defaults.vad_params.min_silence_duration_ms);
    EXPECT_EQ(p.vad_params.speech_pad_ms, defaults.vad_params.speech_pad_ms);
    EXPECT_EQ(p.vad_params.max_speech_duration_s, defaults.vad_params.max_speech_duration_s);
    EXPECT_FLOAT_EQ(p.vad_params.samples_overlap, defaults.vad_params.samples_overlap);
  }
  {  // Every threshold changed.
    TFMXWhisper w;
    w.Model = ModelPath();
    w.VadModel = model;
    w.VadThreshold = 0.7f;
    w.VadMinSpeechMS = 400;
    w.VadMinSilenceMS = 300;
    w.VadSpeechPadMS = 0;
    w.SetActive(true);
    const whisper_full_params& p = speech::ImplOf(w).AcquireSession()->params;
    EXPECT_FLOAT_EQ(p.vad_params.threshold, 0.7f);
    EXPECT_EQ(p.vad_params.min_speech_duration_ms, 400);
    EXPECT_EQ(p.vad_params.min_silence_duration_ms, 300);
    EXPECT_EQ(p.vad_params.speech_pad_ms, 0);
  }
  std::filesystem::remove_all(dir);
}

// A file of speech between pink noise and chords: segments come only where
// the speech is, from both of its stretches; two overlapping runs take turns
// on the context and give the same segments. Without detection the noise gets
// text as well.
TEST(WhisperVad, FileRunGivesSegmentsOnlyWhereTheSpeechIs) {
  if (VadModelPath().empty()) GTEST_SKIP() << kNoVadModel;
  const TSpeechAmidNoise& signal = SpeechAmidNoise();
  Recognition r(VadModelPath());
  r.w.InputAudio = signal.wav;
  r.w.Transcribe();
  r.w.Transcribe();
  ASSERT_TRUE(PumpUntil([&] { return r.finishes == 2; }, std::chrono::minutes(5)));

  ASSERT_EQ(r.segments.size() % 2, 0u);
  const size_t half = r.segments.size() / 2;
  const std::vector<TStretch> first(r.segments.begin(), r.segments.begin() + half);
  ExpectSegmentsOnlyInSpeech(signal, first);
  for (size_t i = 0; i < half; ++i) {
    EXPECT_DOUBLE_EQ(r.segments[half + i].from, first[i].from);
    EXPECT_DOUBLE_EQ(r.segments[half + i].to, first[i].to);
  }

  // Without detection the noise before the first speech gets text too.
  Recognition plain("");
  plain.w.InputAudio = signal.wav;
  plain.w.Transcribe();
  ASSERT_TRUE(PumpUntil([&] { return plain.finishes == 1; }, std::chrono::minutes(5)));
  ASSERT_FALSE(plain.segments.empty());
  EXPECT_LT(plain.segments.front().from, signal.speech.front().from - 1);
}

// Seven seconds of pink noise alone: no segment with detection; without it,
// the speech model makes up some.
TEST(WhisperVad, NoiseBatchGivesNoSegmentOnlyWithDetection) {
  if (VadModelPath().empty()) GTEST_SKIP() << kNoVadModel;
  const std::vector<float> noise = PinkNoise(7);
  for (const bool detect : {true, false}) {
    SCOPED_TRACE(detect);
    Recognition r(detect ? VadModelPath() : "");
    r.RecogniseBatch(noise);
    EXPECT_EQ(r.segments.empty(), detect) << r.segments.size() << " segments";
  }
}
