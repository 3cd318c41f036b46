// Activation of the whisper component with the real speech library and the
// generated test model: the checks, their order and messages, and the
// prepared parameter record.
#include <QDir>
#include <gtest/gtest.h>

#include "activation_error.h"
#include "speech/speech.h"
#include "speech/whisper_bridges.h"
#include "support/test_support.h"

using speech::TFMXWhisper;
using namespace testing_support;

namespace {

// Returns the session held by the component's implementation. It is null while the component is
// off or after a failed activation, so tests can check both its context pointer and its prepared
// parameters.
std::shared_ptr<speech::WhisperSession> SessionOf(TFMXWhisper& w) { return speech::ImplOf(w).AcquireSession(); }

}  // namespace

TEST(WhisperActivation, LoadsTheModelOnceAndReloadsAfterToggling) {
  TFMXWhisper w;
  w.Model = ModelPath();
  w.SetActive(true);
  ASSERT_TRUE(w.Active());
  whisper_context* first = SessionOf(w)->context;
  ASSERT_NE(first, nullptr);
  // A second activation of an active component must keep the loaded context, so its pointer is
  // compared with the first one.
  w.SetActive(true);
  EXPECT_EQ(SessionOf(w)->context, first) << "a second activation must not reload the model";

  w.SetActive(false);
  EXPECT_FALSE(w.Active());
  // Switching off drops the session as well as the Active flag.
  EXPECT_EQ(SessionOf(w), nullptr);

  // Toggling picks up a changed model path.
  const std::string copy = TempDir() + "-model.bin";
  // The model is copied under a new path, so the next activation has to read the file named by the
  // changed Model property.
  WriteFile(copy, ReadFile(ModelPath()));
  w.Model = copy;
  w.SetActive(true);
  EXPECT_TRUE(w.Active());
  w.Model = "/nonexistent";  // stored only while active
  // Assigning a bad path while active does not switch the component off or raise an error.
  EXPECT_TRUE(w.Active());
}

TEST(WhisperActivation, ChecksRunInOrderWithTheirMessages) {
  const std::string dir = TempDir();
  QDir().mkpath(QString::fromStdString(dir));
  const std::vector<char> model = ReadFile(ModelPath());
  // The copy keeps only the first third of the model's bytes. For a 300,000-byte model it holds
  // 100,000 bytes: the file exists, so the path check passes, but loading fails.
  WriteFile(dir + "/truncated.bin", std::vector<char>(model.begin(), model.begin() + model.size() / 3));
  std::vector<char> noise(100000);
  // The bytes are fixed and repeatable, not read from a random source, so every run of the test
  // writes the same noise file.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteFile(dir + "/noise.bin", noise);
  // A zero-byte file still counts as a model file here; it fails only when the context is created.
  WriteFile(dir + "/empty.bin", {});

  struct Case {
    const char* what;
    std::string language;
    bool diarize, tinyDiarize;
    std::string model;
    std::string message;
  };
  // The order is language, then the diarize conflict, then the model path, then loading. A bad
  // language is reported even when the model path is empty or missing.
  const std::vector<Case> cases = {
      {"unknown language", "xx", false, false, ModelPath(), "unknown language xx"},
      {"language lower-cased in message", "XX", false, false, ModelPath(), "unknown language xx"},
      {"language before the model check", "xx", false, false, "", "unknown language xx"},
      {"diarize twice, even with a bad model", "auto", true, true, "/nonexistent/model.bin",
       "cannot use both diarize and tinydiarize"},
      {"empty model path", "auto", false, false, "", "No model file specified"},
      {"missing model file", "en", false, false, dir + "/missing.bin", "No model file specified"},
      {"a directory is no model file", "auto", false, false, dir, "No model file specified"},
      {"truncated model", "auto", false, false, dir + "/truncated.bin", "failed to initialize whisper context"},
      {"random bytes", "auto", false, false, dir + "/noise.bin", "failed to initialize whisper context"},
      {"empty file", "auto", false, false, dir + "/empty.bin", "failed to initialize whisper context"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new component, so no case sees what an earlier failure left behind.
    TFMXWhisper w;
    w.Language = c.language;
    w.Diarize = c.diarize;
    w.TinyDiarize = c.tinyDiarize;
    w.Model = c.model;
    EXPECT_EQ(ActivationError(w), c.message);
    // A failed activation must not leave a session behind.
    EXPECT_EQ(SessionOf(w), nullptr);
  }
}

TEST(WhisperActivation, LanguageIsLowerCasedAndAutoNeedsNoLookup) {
  // The test model is English-only, so automatic detection becomes English:
  // detecting would only cost time and name a wrong language.
  for (const char* language : {"auto", "Auto", "AUTO"}) {
    TFMXWhisper w;
    w.Model = ModelPath();
    w.Language = language;
    w.SetActive(true);
    // Each spelling of auto is lower-cased and becomes "en" on this English-only model, with no
    // detection step.
    EXPECT_STREQ(SessionOf(w)->params.language, "en");
  }
  TFMXWhisper w;
  w.Model = ModelPath();
  w.Language = "DE";
  w.SetActive(true);
  EXPECT_STREQ(SessionOf(w)->params.language, "de");
}

TEST(WhisperActivation, ParameterRecordFollowsTheProperties) {
  // The library's own default records for both strategies give the expected values for fields the
  // component copies unchanged.
  const speech::WhisperApi& api = speech::BindWhisperLibrary();
  const whisper_full_params greedy = api.whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  const whisper_full_params beam = api.whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);

  {  // Defaults.
    TFMXWhisper w;
    w.Model = ModelPath();
    w.SetActive(true);
    const whisper_full_params& p = SessionOf(w)->params;
    EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
    // Four threads is what an untouched component passes on.
    EXPECT_EQ(p.n_threads, 4);
    EXPECT_EQ(p.n_max_text_ctx, greedy.n_max_text_ctx);
    EXPECT_EQ(p.offset_ms, 0);
    EXPECT_EQ(p.duration_ms, 0);
    EXPECT_FALSE(p.translate);
    EXPECT_FALSE(p.no_timestamps);
    EXPECT_FALSE(p.print_special);
    EXPECT_TRUE(p.print_progress);
    EXPECT_FALSE(p.print_realtime);
    EXPECT_TRUE(p.print_timestamps);
    EXPECT_FALSE(p.token_timestamps);
    EXPECT_FLOAT_EQ(p.thold_pt, 0.01f);
    EXPECT_EQ(p.max_len, -1);
    EXPECT_FALSE(p.split_on_word);
    EXPECT_FALSE(p.debug_mode);
    EXPECT_EQ(p.audio_ctx, 0);
    EXPECT_FALSE(p.tdrz_enable);
    EXPECT_STREQ(p.initial_prompt, "");
    EXPECT_STREQ(p.language, "en");  // "auto" on an English-only model
    EXPECT_FALSE(p.detect_language);
    EXPECT_FLOAT_EQ(p.temperature, 0.0f);
    EXPECT_FLOAT_EQ(p.temperature_inc, 0.2f);
    EXPECT_FLOAT_EQ(p.entropy_thold, 2.4f);
    EXPECT_FLOAT_EQ(p.logprob_thold, -1.0f);
    EXPECT_EQ(p.greedy.best_of, greedy.greedy.best_of);
    EXPECT_EQ(p.beam_search.beam_size, beam.beam_search.beam_size);
    EXPECT_EQ(p.new_segment_callback, &speech::SegmentBridge);
    EXPECT_EQ(p.progress_callback, &speech::ProgressBridge);
    EXPECT_EQ(p.encoder_begin_callback, &speech::EncoderBeginBridge);
    EXPECT_EQ(p.abort_callback, &speech::AbortBridge);
    // All four callback user-data pointers hold the component itself.
    for (void* data : {p.new_segment_callback_user_data, p.progress_callback_user_data,
                       p.encoder_begin_callback_user_data, p.abort_callback_user_data})
      EXPECT_EQ(data, &w);
    // Fields the component leaves at the greedy defaults.
    EXPECT_EQ(p.no_context, greedy.no_context);
    EXPECT_EQ(p.single_segment, greedy.single_segment);
    EXPECT_EQ(p.max_tokens, greedy.max_tokens);
    EXPECT_EQ(p.suppress_blank, greedy.suppress_blank);
    EXPECT_FLOAT_EQ(p.no_speech_thold, greedy.no_speech_thold);
    EXPECT_FLOAT_EQ(p.length_penalty, greedy.length_penalty);
  }
  {  // Every setting changed.
    TFMXWhisper w;
    w.Model = ModelPath();
    w.Threads = 2;
    w.MaxContextToken = 0;
    w.TimeOffsetMS = 1500;
    w.AudioDurationMS = 3000;
    w.MaxSegmentLength = 5;
    w.SplitOnWord = true;
    w.BestCandidates = 3;
    w.BeamSize = 7;
    w.WordTSProbTH = 0.5f;
    w.EntropyTH = 1.5f;
    w.LogProbTH = -2.0f;
    w.Translate = true;
    w.TinyDiarize = true;
    w.NoFallback = true;
    w.TemperatureInc = 0.9f;
    w.Temperature = 0.3f;
    w.Prompt = "Grüße";
    w.AudioContext = 768;
    w.SetActive(true);
    const whisper_full_params& p = SessionOf(w)->params;
    // A beam size above 1 selects beam search; the greedy best_of is still set from
    // BestCandidates.
    EXPECT_EQ(p.strategy, WHISPER_SAMPLING_BEAM_SEARCH);
    EXPECT_EQ(p.n_threads, 2);
    EXPECT_EQ(p.n_max_text_ctx, 0);
    EXPECT_EQ(p.max_len, 60);
    EXPECT_EQ(p.offset_ms, 1500);
    EXPECT_EQ(p.duration_ms, 3000);
    EXPECT_TRUE(p.token_timestamps);
    EXPECT_TRUE(p.split_on_word);
    EXPECT_EQ(p.greedy.best_of, 3);
    EXPECT_EQ(p.beam_search.beam_size, 7);
    EXPECT_FLOAT_EQ(p.thold_pt, 0.5f);
    EXPECT_FLOAT_EQ(p.entropy_thold, 1.5f);
    EXPECT_FLOAT_EQ(p.logprob_thold, -2.0f);
    EXPECT_TRUE(p.translate);
    EXPECT_TRUE(p.tdrz_enable);
    // With NoFallback set, temperature_inc is 0 even though TemperatureInc is 0.9.
    EXPECT_FLOAT_EQ(p.temperature_inc, 0.0f);
    EXPECT_FLOAT_EQ(p.temperature, 0.3f);
    // A prompt that is not ASCII reaches the record unchanged.
    EXPECT_STREQ(p.initial_prompt, "Grüße");
    EXPECT_EQ(p.audio_ctx, 768);
  }
  {  // Beam size 1 stays greedy and is passed on; a positive MaxContextToken is both limits.
    TFMXWhisper w;
    w.Model = ModelPath();
    w.BeamSize = 1;
    w.MaxContextToken = 32;
    w.SetActive(true);
    const whisper_full_params& p = SessionOf(w)->params;
    // Beam size 1 keeps the greedy strategy but is still stored in the beam_search field.
    EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
    EXPECT_EQ(p.beam_search.beam_size, 1);
    EXPECT_EQ(p.n_max_text_ctx, 32);
    // A MaxContextToken of 32 sets both n_max_text_ctx and max_len to 32. With 0 in the block
    // above, n_max_text_ctx is 0 and max_len differs.
    EXPECT_EQ(p.max_len, 32);
  }
}

TEST(WhisperActivation, MissingOrIncompleteLibraryGivesTheLoaderMessages) {
  const std::string saved = speech::WhisperLibPath;
  // Unbinding forces the next activation to load the library again from WhisperLibPath; the saved
  // path is put back at the end.
  speech::UnbindWhisperLibrary();

  TFMXWhisper w;
  w.Model = ModelPath();
  speech::WhisperLibPath = "no-such-dir/";
  // The message is WhisperLibPath followed by the library's file name, with no separator added, so
  // the trailing slash matters.
  EXPECT_EQ(ActivationError(w), "Can not load no-such-dir/libwhisper.so.1");

  speech::WhisperLibPath = TestDataPath("partial-whisper") + "/";
  // The library in this directory has the right file name but none of the entry points, so binding
  // stops at the first symbol it cannot find.
  EXPECT_EQ(ActivationError(w), "Load whisper_init_from_file_with_params failed!");

  // A failed binding leaves nothing behind: the next attempt binds afresh.
  speech::WhisperLibPath = saved;
  // The same component that failed twice activates once the real path is back.
  w.SetActive(true);
  EXPECT_TRUE(w.Active());
}
