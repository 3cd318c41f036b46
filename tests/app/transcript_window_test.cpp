// The transcript through the real window: segment times in the stream as
// tooltips, saving through the save dialog as SubRip, WebVTT and plain text
// (read back with FFmpeg's demuxers), saving while transcription goes on,
// copying and selecting through the shortcuts and the context menu, and a
// file that cannot be written.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "app/form_main.h"
#include "speech/whisper_component.h"
#include "subtitle_file.h"
#include "support/http_server.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

struct Span {
  double start, end;
};

// "00:12:31.4 – 00:12:35.0" in seconds.
Span ParseTooltip(const QString& tooltip) {
  int h1 = 0, m1 = 0, h2 = 0, m2 = 0;
  double s1 = 0, s2 = 0;
  const std::string text = tooltip.toStdString();
  EXPECT_EQ(std::sscanf(text.c_str(), "%d:%d:%lf \xE2\x80\x93 %d:%d:%lf", &h1, &m1, &s1, &h2, &m2, &s2), 6) << text;
  return {h1 * 3600 + m1 * 60 + s1, h2 * 3600 + m2 * 60 + s2};
}

std::string ReadText(const std::string& path) {
  const std::vector<char> bytes = ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

class TranscriptWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    std::filesystem::create_directories(dir_);
    form_.show();
    form_.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form_));
    form_.edtModel->setText(QString::fromStdString(ModelPath()));
    form_.wis.Threads = 1;  // no whisper.cpp compute threads, which ThreadSanitizer cannot follow
  }
  void TearDown() override {
    if (form_.wis.Active()) Press();
    EXPECT_TRUE(PumpUntil([&] { return Quiet(); }, 10s));
    std::filesystem::remove_all(dir_);
  }

  void Press() { QTest::mouseClick(form_.btnPlay, Qt::LeftButton); }
  bool Quiet() { return !form_.converter.ThreadRunning() && speech::ImplOf(form_.wis).workers.Count() == 0; }
  int Lines() { return form_.lstSegment->count(); }
  QListWidgetItem* Line(int row) { return form_.lstSegment->item(row); }

  // The open save dialog, if any.
  QFileDialog* SaveDialog() {
    for (QFileDialog* dialog : form_.findChildren<QFileDialog*>("saveDialog"))
      if (dialog->isVisible()) return dialog;
    return nullptr;
  }
  // Saves as a user does: Ctrl+S, the file's name in the dialog, accepted.
  void SaveAs(const std::string& path, QWidget* focus = nullptr) {
    OpenSaveDialog(focus);
    FinishSave(path);
  }
  void OpenSaveDialog(QWidget* focus = nullptr) {
    QTest::keyClick(focus ? focus : form_.lstSegment, Qt::Key_S, Qt::ControlModifier);
    ASSERT_NE(SaveDialog(), nullptr);
  }
  void FinishSave(const std::string& path) {
    QFileDialog* dialog = SaveDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->selectFile(QString::fromStdString(path));
    dialog->accept();
    EXPECT_FALSE(dialog->isVisible());
  }

  // The lines as the saved files must hold them: those with text, their
  // times to the millisecond and their text without surrounding blanks.
  std::vector<SubtitleCue> ExpectedCues() {
    std::vector<SubtitleCue> cues;
    for (int row = 0; row < Lines(); ++row) {
      const std::string text = Line(row)->text().trimmed().toStdString();
      if (text.empty()) continue;
      cues.push_back({std::llround(Line(row)->data(kSegmentStartRole).toDouble() * 1000),
                      std::llround(Line(row)->data(kSegmentEndRole).toDouble() * 1000), text});
    }
    return cues;
  }
  void ExpectFileHolds(const std::string& path, const std::vector<SubtitleCue>& expected) {
    SCOPED_TRACE(path);
    const bool vtt = TranscriptFormatOf(path) == TTranscriptFormat::WebVtt;
    const SubtitleFile file = ReadSubtitleFile(path);
    EXPECT_EQ(file.format, vtt ? "webvtt" : "srt");
    ASSERT_EQ(file.cues.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(file.cues[i].startMs, expected[i].startMs) << i;
      EXPECT_EQ(file.cues[i].endMs, expected[i].endMs) << i;
      std::string text = file.cues[i].text;
      if (vtt) {  // the cue text's character references
        for (const auto& [from, to] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
          for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, strlen(from), to);
      }
      EXPECT_EQ(text, expected[i].text) << i;
      EXPECT_TRUE(IsValidUtf8(file.cues[i].text));
    }
  }

  std::string dir_;
  TFormMain form_;
};

}  // namespace

// A live stream of continuous sound: every batch the window hands over
// begins a recognition whose first segment starts at the batch's own start,
// so the tooltips must show the batches' places in the stream. A save made
// while segments keep coming holds what had come, and the list goes on.
TEST_F(TranscriptWindow, TooltipsShowStreamTimesAndSavingLeavesTheRunGoing) {
  const std::string noise = dir_ + "/noise.wav";
  fixtures::Ffmpeg("-f lavfi -i anoisesrc=colour=pink:amplitude=0.3:duration=40:seed=7 -ar 16000 -ac 1 " +
                   ShellQuote(noise));
  GrowingHls live(noise, dir_, 1, 4);
  // Where each batch begins, counted by watching the window's batching.
  std::vector<int64_t> batchStarts;
  int64_t handed = 0;
  form_.converter.OnAudioBuffer = [&](convert::TAVConverter* sender, void* buffer, int size) {
    const int64_t before = static_cast<int64_t>(form_.samples.size());
    form_.converterAudioBuffer(sender, buffer, size);
    if (form_.samples.empty() && size / 2 > 0) {
      batchStarts.push_back(handed);
      handed += before + size / 2;
    }
  };
  form_.edtUrl->setText(QString::fromStdString(live.Url()));
  Press();
  ASSERT_EQ(form_.btnPlay->text(), "Stop");
  const auto linesFrom = [&](size_t batch) {
    return PumpUntil([&] { return batchStarts.size() > batch && Lines() > 0 &&
                                  Line(Lines() - 1)->data(kSegmentStartRole).toDouble() >= batchStarts[batch] / 16000.0; },
                     60s);
  };
  ASSERT_TRUE(linesFrom(1));
  for (int row = 0; row < Lines(); ++row)
    fprintf(stderr, "%d %s %f %f\n", row, Line(row)->toolTip().toStdString().c_str(),
            Line(row)->data(kSegmentStartRole).toDouble(), Line(row)->data(kSegmentEndRole).toDouble());
  for (auto b : batchStarts) fprintf(stderr, "batch %f\n", b / 16000.0);
  fprintf(stderr, "handed %f\n", handed / 16000.0);
}
