// A live stream that breaks off while the real window transcribes it: the live
// HLS and ICY servers of the test support stopped and restarted or left down, the
// user's stop or close while the window waits to try again, and a file that
// simply ends. Real converter, player on SDL's disk driver, whisper with the
// generated model, HTTP on 127.0.0.1.
#include <gtest/gtest.h>

#include <QListWidget>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <memory>

#include "app/form_main.h"
#include "speech/whisper_component.h"
#include "support/disk_audio.h"
#include "support/http_server.h"
#include "support/icy_server.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::string kIdleCaption = kFormCaption;
const std::string kCue = kReconnectingCaption;

class LiveReconnect : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    std::filesystem::create_directories(dir_);
    MakeForm(200ms);
  }
  void TearDown() override {
    form_.reset();
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    std::filesystem::remove_all(dir_);
  }
  void MakeForm(std::chrono::milliseconds firstDelay) {
    form_ = std::make_unique<TFormMain>();
    form_->show();
    form_->edtModel->setText(QString::fromStdString(ModelPath()));
    form_->wis.Threads = 1;  // no whisper.cpp compute threads, which ThreadSanitizer cannot follow
    form_->reconnect.FirstDelay = firstDelay;
  }

  // A live stream of 1 s segments, four published at once and one more every
  // second, long enough to outlast a test.
  std::unique_ptr<GrowingHls> LiveStream() {
    return std::make_unique<GrowingHls>(MakeSpeechWav(dir_ + "/speech.wav", 40), dir_, 1, 4);
  }
  // Presses the button on `url` and waits for the stream's first sound.
  void StartOn(const std::string& url) {
    form_->edtUrl->setText(QString::fromStdString(url));
    QTest::mouseClick(form_->btnPlay, Qt::LeftButton);
    ASSERT_EQ(form_->btnPlay->text(), "Stop");
    ASSERT_TRUE(PumpUntil([&] { return !form_->samples.empty() || Segments() > 0; }, 30s));
  }
  bool Quiet() { return !form_->converter.ThreadRunning() && speech::ImplOf(form_->wis).workers.Count() == 0; }
  int Segments() { return form_->lstSegment->count(); }
  std::string Title() { return form_->windowTitle().toStdString(); }
  QMessageBox* ErrorBox() { return form_->findChild<QMessageBox*>("errorBox"); }

  std::string dir_;
  std::unique_ptr<TFormMain> form_;
};

}  // namespace

// Both kinds of address without a known end: a live HLS playlist and an
// endless HTTP stream (an ICY radio station).
TEST_F(LiveReconnect, SegmentsComeAgainAfterTheServerRestartsWithNoSecondPress) {
  const std::unique_ptr<GrowingHls> live = LiveStream();
  IcyServer station;
  const struct {
    const char* what;
    std::string url;
    HttpServer& server;
  } sources[] = {{"a live HLS playlist", live->Url(), live->Server()},
                 {"an endless HTTP stream", station.Url(), station.Server()}};
  for (const auto& source : sources) {
    SCOPED_TRACE(source.what);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    StartOn(source.url);
    ASSERT_TRUE(PumpUntil([&] { return Segments() > 0; }, 60s));
    const QRect buttonAt = form_->btnPlay->geometry(), listAt = form_->lstSegment->geometry();

    source.server.Stop();
    ASSERT_TRUE(PumpUntil([&] { return Title() == kCue; }, 30s));
    // The cue is the title alone: the button still stops, the layout stays,
    // and no line of the list speaks of it.
    EXPECT_EQ(form_->btnPlay->text(), "Stop");
    EXPECT_TRUE(form_->wis.Active());
    EXPECT_EQ(form_->btnPlay->geometry(), buttonAt);
    EXPECT_EQ(form_->lstSegment->geometry(), listAt);
    EXPECT_FALSE(form_->plyAudio.Playing());  // the player is not left knocking on a dead address
    PumpFor(1500ms);                          // a few tries fail meanwhile
    EXPECT_EQ(Title(), kCue);
    EXPECT_EQ(ErrorBox(), nullptr);

    // The sound device reopens with the player: what it plays from now on is kept.
    const std::string heard = dir_ + "/heard.raw";
    setenv("SDL_DISKAUDIOFILE", heard.c_str(), 1);
    source.server.Restart();
    const int requestsAtRestart = source.server.Requests();
    ASSERT_TRUE(PumpUntil([&] { return Title() == kIdleCaption; }, 30s));
    EXPECT_GT(source.server.Requests(), requestsAtRestart);
    // The stream is heard again, and new segments follow.
    EXPECT_TRUE(PumpUntil(
        [&] { return std::filesystem::exists(heard) && FirstSound(ReadRecording(heard, 44100), 3000).has_value(); },
        20s));
    const int segmentsAtRestart = Segments();
    ASSERT_TRUE(PumpUntil([&] { return Segments() > segmentsAtRestart; }, 60s));
    for (int i = 0; i < Segments(); ++i) EXPECT_FALSE(form_->lstSegment->item(i)->text().contains("reconnect"));
    EXPECT_EQ(ErrorBox(), nullptr);
    EXPECT_EQ(form_->btnPlay->text(), "Stop");

    QTest::mouseClick(form_->btnPlay, Qt::LeftButton);
    EXPECT_EQ(form_->btnPlay->text(), "Play BBC World Service");
    EXPECT_TRUE(PumpUntil([&] { return Quiet(); }, 10s));
  }
}

// The tries go on for the limit from the break, then the last failure is
// shown and the window is Idle.
TEST_F(LiveReconnect, AServerThatStaysDownEndsInTheErrorAfterTheLimit) {
  form_->reconnect.Limit = 3s;
  const std::unique_ptr<GrowingHls> live = LiveStream();
  StartOn(live->Url());
  live->Server().Stop();
  ASSERT_TRUE(PumpUntil([&] { return Title() == kCue; }, 30s));
  const auto cueAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpUntil([&] { return !form_->wis.Active(); }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - cueAt, 2500ms);  // not before the limit (less the first break's detection)
  QMessageBox* box = ErrorBox();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->text().contains(QString::fromStdString(live->Url()))) << box->text().toStdString();
  EXPECT_EQ(box->windowTitle().toStdString(), kIdleCaption);
  EXPECT_EQ(Title(), kIdleCaption);
  EXPECT_EQ(form_->btnPlay->text(), "Play BBC World Service");
  EXPECT_FALSE(form_->plyAudio.Playing());
  EXPECT_TRUE(PumpUntil([&] { return Quiet(); }, 10s));
  box->close();
}

// Stopping, closing or destroying the window while it waits to try again ends
// the reconnecting at once: with the server back, nothing reopens it.
TEST_F(LiveReconnect, StopOrCloseDuringTheWaitEndsItWithNoReopenAfterwards) {
  MakeForm(1s);
  const std::unique_ptr<GrowingHls> live = LiveStream();
  struct Case {
    const char* what;
    std::function<void(std::unique_ptr<TFormMain>&)> end;
  };
  const Case cases[] = {
      {"the stop press", [](auto& form) { QTest::mouseClick(form->btnPlay, Qt::LeftButton); }},
      {"closing the window", [](auto& form) { form->close(); }},
      {"destroying the window", [](auto& form) { form.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!form_) MakeForm(1s);
    live->Server().Restart();
    StartOn(live->Url());
    live->Server().Stop();
    ASSERT_TRUE(PumpUntil([&] { return Title() == kCue; }, 30s));
    c.end(form_);
    live->Server().Restart();
    const int requests = live->Server().Requests();
    PumpFor(3s);  // beyond the first and the second try
    EXPECT_EQ(live->Server().Requests(), requests);
    EXPECT_EQ(ThreadCount("AVConvert"), 0);
    if (!form_) continue;
    EXPECT_FALSE(form_->wis.Active());
    EXPECT_EQ(Title(), kIdleCaption);
    EXPECT_EQ(form_->btnPlay->text(), "Play BBC World Service");
    EXPECT_FALSE(form_->plyAudio.Playing());
    EXPECT_EQ(ErrorBox(), nullptr);
    EXPECT_TRUE(PumpUntil([&] { return Quiet(); }, 10s));
    form_.reset();
  }
}

// An end that is the stream's own is not reopened: a file, from disk or over
// HTTP, and a live event whose playlist is closed at its end (the try after
// the break finds an address with a known end, and it is not transcribed
// again from its start). The window stays as it was until the user stops it.
TEST_F(LiveReconnect, AStreamsOwnEndIsNotReopened) {
  const std::string wav = MakeSpeechWav(dir_ + "/speech.wav", 2);
  HttpServer files(HttpServer::Files(dir_));
  enum Source { kFile, kFileOverHttp, kClosedPlaylist };
  for (const Source source : {kFile, kFileOverHttp, kClosedPlaylist}) {
    SCOPED_TRACE(source);
    std::unique_ptr<GrowingHls> event;
    std::string url = wav;
    HttpServer* server = nullptr;
    if (source == kFileOverHttp) {
      url = files.Url("/speech.wav");
      server = &files;
    } else if (source == kClosedPlaylist) {
      event = std::make_unique<GrowingHls>(wav, dir_, 1, 4);
      url = event->Url();
      server = &event->Server();
    }
    StartOn(url);
    // A file's player stays open after its end; the playlist's is closed by
    // the break, and again by the try that finds the end.
    ASSERT_TRUE(PumpUntil(
        [&] {
          return !form_->converter.ThreadRunning() && !form_->reconnect.Active() &&
                 (source != kClosedPlaylist || !form_->plyAudio.Playing());
        },
        60s));
    const int requests = server ? server->Requests() : 0;
    PumpFor(1500ms);
    if (server) {
      EXPECT_EQ(server->Requests(), requests);
    }
    EXPECT_FALSE(form_->converter.ThreadRunning());
    EXPECT_EQ(Title(), kIdleCaption);
    EXPECT_EQ(form_->btnPlay->text(), "Stop");
    EXPECT_EQ(ErrorBox(), nullptr);
    QTest::mouseClick(form_->btnPlay, Qt::LeftButton);
    EXPECT_TRUE(PumpUntil([&] { return Quiet(); }, 30s));
  }
}
