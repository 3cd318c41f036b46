// Checking a VAD model file and the thresholds before whisper.cpp uses them.
#include "vad_model.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "platform/platform.h"

namespace speech {

namespace {

// Format check: CheckLayout compares the file's first little-endian 32-bit word with this constant
// before reading anything else.
constexpr uint32_t kGgmlMagic = 0x67676d6c;
// Tensor type codes as they appear in a tensor header; CheckLayout accepts only these two, and a
// tensor's byte size follows from them (4 per element for kF32, 2 for kF16).
constexpr int32_t kF32 = 0, kF16 = 1;

// The network whisper.cpp builds for detection: its graph fixes these sizes,
// so a file with others cannot run whatever its tensors say.
struct Layer {
  int32_t in, out, kernel;
};
// CheckLayout expects these two values right after the three version numbers, in this order.
constexpr int32_t kWindow = 512, kContext = 64;
// CheckLayout compares the layer count first, then in, out and kernel of each layer in turn, so 12
// words follow the count.
constexpr std::array<Layer, 4> kEncoder = {{{129, 128, 3}, {128, 64, 3}, {64, 64, 3}, {64, 128, 3}}};
constexpr std::array<int32_t, 4> kTail = {128, 128, 128, 1};  // LSTM input and hidden, final conv in and out

// Every shape has four entries; CheckLayout pads a header's missing dimensions with 1 before
// comparing, so a 1-dimensional bias of 128 matches {128, 1, 1, 1}.
struct TensorSpec {
  int32_t type;
  std::array<int64_t, 4> shape;
};
const std::map<std::string, TensorSpec>& ExpectedTensors() {
  static const std::map<std::string, TensorSpec> tensors = {
      {"_model.stft.forward_basis_buffer", {kF16, {256, 1, 258, 1}}},
      {"_model.encoder.0.reparam_conv.weight", {kF16, {3, 129, 128, 1}}},
      {"_model.encoder.0.reparam_conv.bias", {kF32, {128, 1, 1, 1}}},
      {"_model.encoder.1.reparam_conv.weight", {kF16, {3, 128, 64, 1}}},
      {"_model.encoder.1.reparam_conv.bias", {kF32, {64, 1, 1, 1}}},
      {"_model.encoder.2.reparam_conv.weight", {kF16, {3, 64, 64, 1}}},
      {"_model.encoder.2.reparam_conv.bias", {kF32, {64, 1, 1, 1}}},
      {"_model.encoder.3.reparam_conv.weight", {kF16, {3, 64, 128, 1}}},
      {"_model.encoder.3.reparam_conv.bias", {kF32, {128, 1, 1, 1}}},
      {"_model.decoder.rnn.weight_ih", {kF32, {128, 512, 1, 1}}},
      {"_model.decoder.rnn.weight_hh", {kF32, {128, 512, 1, 1}}},
      {"_model.decoder.rnn.bias_ih", {kF32, {512, 1, 1, 1}}},
      {"_model.decoder.rnn.bias_hh", {kF32, {512, 1, 1, 1}}},
      {"_model.decoder.decoder.2.weight", {kF16, {128, 1, 1, 1}}},
      {"_model.decoder.decoder.2.bias", {kF32, {1, 1, 1, 1}}},
  };
  return tensors;
}

// Reads the file front to back, never past its end; a fault raises
// std::runtime_error with what is wrong.
class LayoutReader {
 public:
  // left_ starts at the file's size and only Take lowers it, so every read is checked against the
  // bytes still unread.
  explicit LayoutReader(const std::string& path)
      : in_(path, std::ios::binary), left_(std::filesystem::file_size(path)) {
    if (!in_) throw std::runtime_error("cannot be read");
  }

  std::string Bytes(uint64_t n, const std::string& what) {
    Take(n, what);
    std::string bytes(n, '\0');
    if (!in_.read(bytes.data(), static_cast<std::streamsize>(n))) throw std::runtime_error("cannot be read");
    return bytes;
  }
  // Assembles the word little-endian whatever the host's byte order: bytes 01 02 03 04 give
  // 0x04030201.
  uint32_t Word(const std::string& what) {
    const std::string b = Bytes(4, what);
    return static_cast<uint32_t>(static_cast<uint8_t>(b[0])) | static_cast<uint32_t>(static_cast<uint8_t>(b[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[3])) << 24;
  }
  int32_t Int(const std::string& what) { return static_cast<int32_t>(Word(what)); }
  void Expect(int32_t value, const std::string& what) {
    if (Int(what) != value) throw std::runtime_error(what + " is not that of the Silero network");
  }
  // Take accounts for the bytes before the seek, so a skip past the end raises instead of moving
  // beyond the file.
  void Skip(uint64_t n, const std::string& what) {
    Take(n, what);
    in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
  }
  // True only when every byte has been accounted for; CheckLayout's tensor loop relies on this to
  // stop exactly at the end.
  bool AtEnd() const { return left_ == 0; }

 private:
  void Take(uint64_t n, const std::string& what) {
    if (n > left_) throw std::runtime_error("the file ends inside " + what);
    left_ -= n;
  }

  std::ifstream in_;
  uint64_t left_;
};

// Reads the header, then the tensors up to the last byte; any deviation raises with a message that
// CheckVadModel wraps with the path.
void CheckLayout(const std::string& path) {
  LayoutReader r(path);
  if (r.Word("the magic number") != kGgmlMagic) throw std::runtime_error("no ggml magic number");
  const int32_t typeLength = r.Int("the model type");
  // Bounds the name length before it is used as a skip size, so a damaged length cannot become a
  // huge skip.
  if (typeLength < 1 || typeLength > 64) throw std::runtime_error("no model type name");
  r.Skip(static_cast<uint64_t>(typeLength), "the model type");
  // The version numbers are read to advance past them; their values are not checked.
  for (const char* part : {"major version", "minor version", "patch version"}) r.Int(part);
  r.Expect(kWindow, "the window size");
  r.Expect(kContext, "the context size");
  r.Expect(static_cast<int32_t>(kEncoder.size()), "the encoder layer count");
  for (const Layer& layer : kEncoder)
    for (int32_t size : {layer.in, layer.out, layer.kernel}) r.Expect(size, "an encoder layer size");
  for (int32_t size : kTail) r.Expect(size, "a decoder size");

  std::map<std::string, bool> seen;
  for (const auto& [name, spec] : ExpectedTensors()) seen[name] = false;
  while (!r.AtEnd()) {
    const int32_t dims = r.Int("a tensor header");
    const int32_t nameLength = r.Int("a tensor header");
    const int32_t type = r.Int("a tensor header");
    // dims above 4 would write past shape, so this check must come before the loop that fills it.
    if (dims < 0 || dims > 4 || nameLength < 1 || nameLength > 256 || (type != kF32 && type != kF16))
      throw std::runtime_error("a damaged tensor header");
    std::array<int64_t, 4> shape = {1, 1, 1, 1};
    for (int32_t i = 0; i < dims; ++i) shape[i] = r.Int("a tensor header");
    const std::string name = r.Bytes(static_cast<uint64_t>(nameLength), "a tensor name");
    const auto expected = ExpectedTensors().find(name);
    if (expected == ExpectedTensors().end()) throw std::runtime_error("an unknown tensor " + name);
    // The seen flags catch a tensor given twice here, and the loop after the while catches one
    // that never appears.
    if (seen[name]) throw std::runtime_error("the tensor " + name + " twice");
    seen[name] = true;
    // Type and shape must match before the size is computed, so the size comes only from the
    // expected positive shapes: encoder.0's weight gives 3*129*128*2 = 99072 bytes.
    if (expected->second.type != type || expected->second.shape != shape)
      throw std::runtime_error("the tensor " + name + " of another type or shape");
    uint64_t size = type == kF32 ? 4 : 2;
    for (int64_t n : shape) size *= static_cast<uint64_t>(n);
    r.Skip(size, "the tensor " + name);
  }
  for (const auto& [name, found] : seen)
    if (!found) throw std::runtime_error("no tensor " + name);
}

// Runs before the file checks, so bad settings raise even when the model file is fine.
void CheckThresholds(const TFMXWhisper& s) {
  // whisper.cpp counts these in samples in 32-bit integers, and a negative
  // padding would make its speech stretches overlap.
  constexpr int32_t kMaxMS = 60000;
  // Written as a negation so that a NaN threshold, which fails both comparisons, is rejected too.
  if (!(s.VadThreshold >= 0.0f && s.VadThreshold <= 1.0f))
    throw platform::Exception("VadThreshold must lie between 0 and 1");
  const std::pair<const char*, int32_t> durations[] = {{"VadMinSpeechMS", s.VadMinSpeechMS},
                                                       {"VadMinSilenceMS", s.VadMinSilenceMS},
                                                       {"VadSpeechPadMS", s.VadSpeechPadMS}};
  // At 16 kHz the largest allowed value, 60000 ms, is 960000 samples, well inside a 32-bit
  // integer.
  for (const auto& [name, value] : durations)
    if (value < 0 || value > kMaxMS)
      throw platform::Exception(platform::Format("%s must lie between 0 and %d", name, kMaxMS));
}

}  // namespace

void CheckVadModel(const WhisperApi& api, const TFMXWhisper& s) {
  CheckThresholds(s);
  // The error_code overload makes a path that cannot be examined count as not found instead of
  // raising.
  std::error_code error;
  if (!std::filesystem::is_regular_file(s.VadModel, error))
    throw platform::Exception("VAD model not found: " + s.VadModel);
  try {
    CheckLayout(s.VadModel);
  } catch (const std::exception& e) {
    throw platform::Exception("Not a Silero VAD model: " + s.VadModel + " (" + e.what() + ")");
  }
  // whisper.cpp loads the model again at the first run; this load proves it can.
  whisper_vad_context_params params = api.whisper_vad_default_context_params();
  // One CPU thread is enough for a load that is freed straight away.
  params.n_threads = 1;
  params.use_gpu = false;
  whisper_vad_context* context = nullptr;
  // An exception from the loader is swallowed, so it ends as the same null context and one error
  // message.
  try {
    context = api.whisper_vad_init_from_file_with_params(s.VadModel.c_str(), params);
  } catch (const std::exception&) {
  }
  if (!context) throw platform::Exception("failed to initialize VAD context");
  api.whisper_vad_free(context);
}

// The record keeps model's character pointer, so the string must neither change nor go away while
// params is in use.
void SetVadParams(whisper_full_params& p, const TFMXWhisper& s, const std::string& model) {
  p.vad = true;
  p.vad_model_path = model.c_str();
  p.vad_params.threshold = s.VadThreshold;
  p.vad_params.min_speech_duration_ms = s.VadMinSpeechMS;
  p.vad_params.min_silence_duration_ms = s.VadMinSilenceMS;
  p.vad_params.speech_pad_ms = s.VadSpeechPadMS;
}

}  // namespace speech
