// Live transcription through the real window: a live HLS stream of synthetic
// speech over HTTP on 127.0.0.1, the real tool library, whisper.cpp with the
// generated model, and the button pressed as a user would.
#include <gtest/gtest.h>

#include <QListWidget>
#include <QPushButton>
#include <QLineEdit>
#include <QTest>
#include <filesystem>

#include "app/form_main.h"
#include "speech/whisper_component.h"
#include "support/http_server.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

class LiveTranscription : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    std::filesystem::create_directories(dir_);
    form_.show();
    form_.edtModel->setText(QString::fromStdString(ModelPath()));
    form_.wis.Threads = 1;  // no whisper.cpp compute threads, which ThreadSanitizer cannot follow
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Press() { QTest::mouseClick(form_.btnPlay, Qt::LeftButton); }
  // Neither the conversion thread nor a recognition is running.
  bool Quiet() { return !form_.converter.ThreadRunning() && speech::ImplOf(form_.wis).workers.Count() == 0; }
  int Segments() { return form_.lstSegment->count(); }

  std::string dir_;
  TFormMain form_;
};

}  // namespace

TEST_F(LiveTranscription, SegmentsAppearWhileTheStreamGrowsAndStopWithTheButton) {
  // 1 s segments, four published at once and one more every second.
  GrowingHls live(MakeSpeechWav(dir_ + "/speech.wav", 12), dir_, 1, 4);
  form_.lstSegment->addItem("from an earlier run");
  form_.edtUrl->setText(QString::fromStdString(live.Url()));
  Press();
  EXPECT_EQ(form_.btnPlay->text(), "Stop");
  EXPECT_EQ(Segments(), 0);
  ASSERT_TRUE(PumpUntil([&] { return Segments() > 0; }, 60s));
  const int requestsAtFirstSegment = live.Server().Requests();
  // The stream keeps growing and being fetched while segments come in.
  ASSERT_TRUE(PumpUntil([&] { return live.Server().Requests() > requestsAtFirstSegment + 1; }, 10s));
  for (int i = 0; i < Segments(); ++i) EXPECT_FALSE(form_.lstSegment->item(i)->text().isEmpty());

  Press();
  EXPECT_EQ(form_.btnPlay->text(), "Play BBC World Service");
  EXPECT_FALSE(form_.wis.Active());
  ASSERT_TRUE(PumpUntil([&] { return Quiet(); }, 10s));
  const int segments = Segments();
  const int requests = live.Server().Requests();
  PumpFor(1500ms);
  EXPECT_EQ(Segments(), segments);  // no further batch started
  EXPECT_EQ(live.Server().Requests(), requests);
}

TEST_F(LiveTranscription, AnAddressThatCannotBeOpenedStillStopsWithTheButton) {
  HttpServer stalled(HttpServer::Files(dir_));
  stalled.SetStall(true);
  for (const std::string& url : {std::string("http://127.0.0.1:1/live.m3u8"), stalled.Url("/live.m3u8"),
                                dir_ + "/missing.wav"}) {
    SCOPED_TRACE(url);
    form_.edtUrl->setText(QString::fromStdString(url));
    Press();
    EXPECT_EQ(form_.btnPlay->text(), "Stop");
    PumpFor(300ms);
    Press();
    EXPECT_EQ(form_.btnPlay->text(), "Play BBC World Service");
    EXPECT_TRUE(PumpUntil([&] { return Quiet(); }, 5s));
    EXPECT_EQ(Segments(), 0);
  }
}

// Twenty presses of start and stop, every other stop pressed from inside the
// delivery of a segment, while the converter may be delivering a buffer.
TEST_F(LiveTranscription, TwentyStartStopCyclesNeverFreezeOrLeak) {
  // A short file, read faster than real time: each run brings a couple of batches.
  form_.edtUrl->setText(QString::fromStdString(MakeSpeechWav(dir_ + "/speech.wav", 3)));
  bool stopInsideSegment = false;
  int stoppedInside = 0;
  form_.wis.OnSegment = [&](speech::TFMXWhisper* sender, speech::TTime from, speech::TTime to,
                            const std::string& lang, const std::string& text) {
    form_.wisSegment(sender, from, to, lang, text);
    if (stopInsideSegment && form_.wis.Active()) {
      stopInsideSegment = false;
      ++stoppedInside;
      QTest::mouseClick(form_.btnPlay, Qt::LeftButton);
    }
  };
  for (int i = 0; i < 20; ++i) {
    Press();
    ASSERT_EQ(form_.btnPlay->text(), "Stop") << i;
    if (i % 2) {
      stopInsideSegment = true;
      ASSERT_TRUE(PumpUntil([&] { return !form_.wis.Active(); }, 30s)) << i;
    } else {
      PumpFor(std::chrono::milliseconds(20 * i));
      Press();
    }
    ASSERT_EQ(form_.btnPlay->text(), "Play BBC World Service") << i;
  }
  EXPECT_EQ(stoppedInside, 10);
  ASSERT_TRUE(PumpUntil([&] { return Quiet(); }, 10s))
      << form_.converter.ThreadRunning() << " " << speech::ImplOf(form_.wis).workers.Count();
  // The conversion threads and the whisper workers have all exited.
  EXPECT_TRUE(PumpUntil([] { return ThreadCount("AVConvert") + ThreadCount("whisper-buffer") == 0; }, 5s));
}
