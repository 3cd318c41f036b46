// The transcript's writers: times, texts and whole files in SubRip, WebVTT
// and plain text, read back with FFmpeg's subtitle demuxers; the choice of
// format by file name; and saving that never leaves a partial file.
#include "app/transcript.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include "platform/platform.h"
#include "subtitle_file.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

std::string Write(double start, double end, const std::string& text, TTranscriptFormat format) {
  TTranscript transcript;
  transcript.Add(start, end, text);
  return transcript.Write(format);
}

std::string ReadText(const std::string& path) {
  const std::vector<char> bytes = ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TEST(Transcript, TimesInEachForm) {
  struct Case {
    double start, end;
    const char* srt;
    const char* vtt;
    const char* span;
  } cases[] = {
      {0, 0, "00:00:00,000 --> 00:00:00,000", "00:00:00.000 --> 00:00:00.000", "00:00:00.0 \u2013 00:00:00.0"},
      {751.4, 755.0, "00:12:31,400 --> 00:12:35,000", "00:12:31.400 --> 00:12:35.000",
       "00:12:31.4 \u2013 00:12:35.0"},
      // Past an hour, and past 99 hours.
      {3723.456, 36000.5, "01:02:03,456 --> 10:00:00,500", "01:02:03.456 --> 10:00:00.500",
       "01:02:03.5 \u2013 10:00:00.5"},
      {360000, 360001.25, "100:00:00,000 --> 100:00:01,250", "100:00:00.000 --> 100:00:01.250",
       "100:00:00.0 \u2013 100:00:01.3"},
      // To the nearest millisecond (tenth), carrying into seconds, minutes and hours.
      {1.2344, 1.2346, "00:00:01,234 --> 00:00:01,235", "00:00:01.234 --> 00:00:01.235",
       "00:00:01.2 \u2013 00:00:01.2"},
      {59.9996, 3599.9996, "00:01:00,000 --> 01:00:00,000", "00:01:00.000 --> 01:00:00.000",
       "00:01:00.0 \u2013 01:00:00.0"},
      {59.94, 59.96, "00:00:59,940 --> 00:00:59,960", "00:00:59.940 --> 00:00:59.960",
       "00:00:59.9 \u2013 00:01:00.0"},
      // Before the start counts as the start; an end before its start as the start.
      {-0.5, 2, "00:00:00,000 --> 00:00:02,000", "00:00:00.000 --> 00:00:02.000", "00:00:00.0 \u2013 00:00:02.0"},
      {5, 4, "00:00:05,000 --> 00:00:05,000", "00:00:05.000 --> 00:00:05.000", "00:00:05.0 \u2013 00:00:05.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.srt);
    EXPECT_EQ(Write(c.start, c.end, "x", TTranscriptFormat::Srt), std::string("1\n") + c.srt + "\nx\n\n");
    EXPECT_EQ(Write(c.start, c.end, "x", TTranscriptFormat::WebVtt), std::string("WEBVTT\n\n") + c.vtt + "\nx\n");
    EXPECT_EQ(FormatTimeSpan(c.start, c.end), c.span);
  }
}

TEST(Transcript, TextsInEachForm) {
  struct Case {
    const char* text;
    const char* written;  // SubRip and plain text; nullptr: not written at all
    const char* cue;      // WebVTT
  } cases[] = {
      {" And so, my fellow Americans.", "And so, my fellow Americans.", "And so, my fellow Americans."},
      {" Grüße aus Köln, 日本語 ✓ ", "Grüße aus Köln, 日本語 ✓", "Grüße aus Köln, 日本語 ✓"},
      // Lines stay, but an empty line would end the cue.
      {" one\r\n\r\n  two \n", "one\ntwo", "one\ntwo"},
      // WebVTT text reads as written; no "-->" can end up in a cue.
      {"a < b && c --> d", "a < b && c --> d", "a &lt; b &amp;&amp; c --&gt; d"},
      {"", nullptr, nullptr},
      {" \t\r\n ", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string srt = Write(1, 2, c.text, TTranscriptFormat::Srt);
    const std::string vtt = Write(1, 2, c.text, TTranscriptFormat::WebVtt);
    const std::string txt = Write(1, 2, c.text, TTranscriptFormat::Text);
    if (!c.written) {
      EXPECT_EQ(srt, "");
      EXPECT_EQ(vtt, "WEBVTT\n");
      EXPECT_EQ(txt, "");
      continue;
    }
    EXPECT_EQ(srt, std::string("1\n00:00:01,000 --> 00:00:02,000\n") + c.written + "\n\n");
    EXPECT_EQ(vtt, std::string("WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n") + c.cue + "\n");
    EXPECT_EQ(txt, std::string(c.written) + "\n");
  }
}

TEST(Transcript, WholeFilesNumberTheWrittenCues) {
  TTranscript transcript;
  transcript.Add(0, 2.5, " First.");
  transcript.Add(2.5, 3, " ");
  transcript.Add(3, 7.04, " Zweite Zeile.");
  EXPECT_EQ(transcript.Write(TTranscriptFormat::Srt),
            "1\n00:00:00,000 --> 00:00:02,500\nFirst.\n\n"
            "2\n00:00:03,000 --> 00:00:07,040\nZweite Zeile.\n\n");
  EXPECT_EQ(transcript.Write(TTranscriptFormat::WebVtt),
            "WEBVTT\n\n00:00:00.000 --> 00:00:02.500\nFirst.\n\n"
            "00:00:03.000 --> 00:00:07.040\nZweite Zeile.\n");
  EXPECT_EQ(transcript.Write(TTranscriptFormat::Text), "First.\nZweite Zeile.\n");
  EXPECT_EQ(TTranscript().Write(TTranscriptFormat::Srt), "");
  EXPECT_EQ(TTranscript().Write(TTranscriptFormat::WebVtt), "WEBVTT\n");
  EXPECT_EQ(TTranscript().Write(TTranscriptFormat::Text), "");
}

TEST(Transcript, FormatByExtension) {
  struct Case {
    const char* name;
    TTranscriptFormat format;
  } cases[] = {{"talk.srt", TTranscriptFormat::Srt},      {"/tmp/TALK.SRT", TTranscriptFormat::Srt},
               {"talk.vtt", TTranscriptFormat::WebVtt},   {"a.b/talk.Vtt", TTranscriptFormat::WebVtt},
               {"talk.txt", TTranscriptFormat::Text},     {"talk", TTranscriptFormat::Text},
               {"talk.md", TTranscriptFormat::Text},      {"/tmp/dir.srt/talk", TTranscriptFormat::Text},
               {"talk.srt.txt", TTranscriptFormat::Text}};
  for (const Case& c : cases) EXPECT_EQ(TranscriptFormatOf(c.name), c.format) << c.name;
}

// What the writers make is what FFmpeg's SubRip and WebVTT demuxers read:
// the same cues, times and UTF-8 text.
TEST(Transcript, SavedFilesParseBackWithFfmpeg) {
  const std::string dir = TempDir();
  std::filesystem::create_directories(dir);
  TTranscript transcript;
  transcript.Add(0, 1.5, " Grüße aus Köln, 日本語 ✓");
  transcript.Add(1.5, 1.5, " Null.");
  transcript.Add(2.0004, 3.9996, " a < b && c");
  transcript.Add(3723.456, 3725, " one\n two");
  struct Expected {
    int64_t start, end;
    const char* srt;
    const char* vtt;
  } expected[] = {{0, 1500, "Grüße aus Köln, 日本語 ✓", "Grüße aus Köln, 日本語 ✓"},
                  {1500, 1500, "Null.", "Null."},
                  {2000, 4000, "a < b && c", "a &lt; b &amp;&amp; c"},
                  {3723456, 3725000, "one\ntwo", "one\ntwo"}};
  for (const char* name : {"talk.srt", "talk.vtt"}) {
    SCOPED_TRACE(name);
    const bool vtt = TranscriptFormatOf(name) == TTranscriptFormat::WebVtt;
    transcript.Save(dir + "/" + name);
    const SubtitleFile file = ReadSubtitleFile(dir + "/" + name);
    EXPECT_EQ(file.format, vtt ? "webvtt" : "srt");
    ASSERT_EQ(file.cues.size(), std::size(expected));
    for (size_t i = 0; i < file.cues.size(); ++i) {
      EXPECT_EQ(file.cues[i].startMs, expected[i].start) << i;
      EXPECT_EQ(file.cues[i].endMs, expected[i].end) << i;
      EXPECT_EQ(file.cues[i].text, vtt ? expected[i].vtt : expected[i].srt) << i;
    }
  }
  transcript.Save(dir + "/talk");
  EXPECT_EQ(ReadText(dir + "/talk"), "Grüße aus Köln, 日本語 ✓\nNull.\na < b && c\none\ntwo\n");
  std::filesystem::remove_all(dir);
}

TEST(Transcript, AFailedSaveLeavesNoPartialFile) {
  const std::string dir = TempDir();
  std::filesystem::create_directories(dir);
  TTranscript transcript;
  for (int i = 0; i < 2000; ++i) transcript.Add(i, i + 1, " a line of the transcript, long enough to fill the file.");

  // No such directory: the message names the file and why.
  const std::string nowhere = dir + "/missing/talk.srt";
  try {
    transcript.Save(nowhere);
    ADD_FAILURE() << "saved into a missing directory";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot save the transcript to " + nowhere + ": ", 0), 0u) << e.what();
    EXPECT_GT(std::string(e.what()).size(), ("Cannot save the transcript to " + nowhere + ": ").size());
  }

  // The file system refuses the write half-way (a file size limit): the
  // earlier file stays whole under its name, and nothing else is left.
  const std::string target = dir + "/talk.srt";
  WriteFile(target, {'o', 'l', 'd'});
  rlimit previous{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit small = previous;
  small.rlim_cur = 4096;
  auto* previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(transcript.Save(target), platform::Exception);
  setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previousHandler);
  EXPECT_EQ(ReadText(target), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);

  // Without the limit the same save replaces it.
  transcript.Save(target);
  EXPECT_EQ(ReadText(target), transcript.Write(TTranscriptFormat::Srt));
  std::filesystem::remove_all(dir);
}
