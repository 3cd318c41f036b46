// Live transcription through the real window: a live HLS stream of synthetic
// speech over HTTP on 127.0.0.1, the real tool library, whisper.cpp with the
// generated model, and the button pressed as a user would.
#include <gtest/gtest.h>

#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QLineEdit>
#include <QTest>
#include <filesystem>

#include "app/form_main.h"
#include "player/mixer.h"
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
  const std::string heard = dir_ + "/heard.raw";
  setenv("SDL_DISKAUDIOFILE", heard.c_str(), 1);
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

  EXPECT_TRUE(form_.plyAudio.Playing());
  Press();
  EXPECT_EQ(form_.btnPlay->text(), "Play BBC World Service");
  EXPECT_FALSE(form_.wis.Active());
  // The sound stopped with the press: the player is closed and the device released.
  EXPECT_FALSE(form_.plyAudio.Playing());
  EXPECT_EQ(player::MixerChannel::OpenCount(), 0);
  // What was played is the stream's speech: far from silence.
  const std::vector<char> bytes = ReadFile(heard);
  int peak = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    peak = std::max(peak, std::abs(int(int16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8)))));
  EXPECT_GT(bytes.size(), 4u * 44100);
  EXPECT_GT(peak, 3000);
  setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
  ASSERT_TRUE(PumpUntil([&] { return Quiet(); }, 10s));
  const int segments = Segments();
  const int requests = live.Server().Requests();
  PumpFor(1500ms);
  EXPECT_EQ(Segments(), segments);  // no further batch started
  EXPECT_EQ(live.Server().Requests(), requests);
}

// An address that neither the player nor the converter can open: the player's
// failure is shown at once and the start caption stays; the conversion's own
// failure is shown when it comes and returns the window to Idle. A server that
// never answers fails only the player (after its time-out); the next press
// stops.
TEST_F(LiveTranscription, AFailingAddressShowsItsMessageAndEndsIdle) {
  HttpServer stalled(HttpServer::Files(dir_));
  stalled.SetStall(true);
  form_.plyAudio.SetTimeout(2);
  struct Case {
    std::string url;
    bool conversionFails;
  };
  for (const Case& c : {Case{"http://127.0.0.1:1/live.m3u8", true}, Case{dir_ + "/missing.wav", true},
                        Case{stalled.Url("/live.m3u8"), false}}) {
    SCOPED_TRACE(c.url);
    form_.edtUrl->setText(QString::fromStdString(c.url));
    Press();
    EXPECT_EQ(form_.btnPlay->text(), "Play BBC World Service");
    QMessageBox* box = form_.findChild<QMessageBox*>("errorBox");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->text().startsWith("Failed to open the file:Can not open file ")) << box->text().toStdString();
    box->close();
    EXPECT_FALSE(form_.plyAudio.Playing());
    if (c.conversionFails) {
      ASSERT_TRUE(PumpUntil([&] { return !form_.wis.Active(); }, 10s));
      box = form_.findChild<QMessageBox*>("errorBox");
      ASSERT_NE(box, nullptr);
      EXPECT_FALSE(box->text().isEmpty());
      box->close();
    } else {
      EXPECT_TRUE(form_.wis.Active());
      Press();  // the stop sequence
    }
    EXPECT_EQ(form_.btnPlay->text(), "Play BBC World Service");
    EXPECT_FALSE(form_.wis.Active());
    EXPECT_TRUE(PumpUntil([&] { return Quiet(); }, 5s));
    EXPECT_EQ(Segments(), 0);
    PumpFor(100ms);  // the closed boxes go
  }
}

// The player refuses what the converter takes (an option of another
// demuxer): the stream is transcribed while the button keeps its start
// caption, and the next press stops.
TEST_F(LiveTranscription, AnAddressThePlayerRefusesIsStillTranscribed) {
  form_.plyAudio.Options().Add("fix_teletext_pts=1");
  form_.edtUrl->setText(QString::fromStdString(MakeSpeechWav(dir_ + "/speech.wav", 3)));
  Press();
  EXPECT_EQ(form_.btnPlay->text(), "Play BBC World Service");
  QMessageBox* box = form_.findChild<QMessageBox*>("errorBox");
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->text().startsWith("Failed to open the file:Option fix_teletext_pts not found!"))
      << box->text().toStdString();
  box->close();
  ASSERT_TRUE(PumpUntil([&] { return Segments() > 0; }, 60s));
  EXPECT_TRUE(form_.wis.Active());
  Press();
  EXPECT_FALSE(form_.wis.Active());
  EXPECT_EQ(form_.btnPlay->text(), "Play BBC World Service");
  EXPECT_TRUE(PumpUntil([&] { return Quiet(); }, 10s));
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
