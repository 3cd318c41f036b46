// The test-model generator's size options, run through the speech component
// with the real speech library: layers past the first leave the decoding
// exactly as it is, and a wider model (whose word scores are scaled to the
// width) keeps the default model's segments, with other words.
#include <gtest/gtest.h>

#include <atomic>

#include "speech/speech.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

struct Segment {
  speech::TTime from, to;
  std::string text;
};

// The segments of the synthetic speech file with `model`.
std::vector<Segment> Transcribe(const std::string& model) {
  std::vector<Segment> segments;
  std::atomic<bool> finished{false};
  speech::TFMXWhisper w;
  w.Model = model;
  w.Threads = 1;  // no compute threads of whisper.cpp's own, which ThreadSanitizer cannot follow
  w.OnSegment = [&](speech::TFMXWhisper*, speech::TTime from, speech::TTime to, const std::string&,
                    const std::string& text) { segments.push_back({from, to, text}); };
  w.OnFinish = [&](speech::TFMXWhisper*) { finished = true; };
  w.SetActive(true);
  w.InputAudio = TestDataPath("speech.wav");
  w.Transcribe();
  EXPECT_TRUE(PumpUntil([&] { return finished.load(); })) << model;
  return segments;
}

}  // namespace

TEST(TestModelGenerator, SizeOptionsKeepTheSegments) {
  const std::vector<Segment> base = Transcribe(ModelPath());
  ASSERT_GE(base.size(), 3u) << "the default model yields several segments of the speech";

  struct Case {
    const char* model;
    bool sameWords;
  };
  const Case cases[] = {
      {"tiny-random-3-layers.bin", true},  // --layers 3
      {"tiny-random-wide.bin", false},     // --state 192 --heads 3 --layers 4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const std::vector<Segment> got = Transcribe(TestDataPath(c.model));
    ASSERT_EQ(got.size(), base.size());
    int sameText = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].from, base[i].from) << i;
      EXPECT_EQ(got[i].to, base[i].to) << i;
      EXPECT_FALSE(got[i].text.empty()) << i;
      sameText += got[i].text == base[i].text;
    }
    if (c.sameWords)
      EXPECT_EQ(sameText, static_cast<int>(got.size()));
    else
      EXPECT_LT(sameText, static_cast<int>(got.size())) << "the wider model has words of its own";
  }
}
