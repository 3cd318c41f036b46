// The transcript through the real window: segment times in the stream as
// tooltips, saving through the save dialog as SubRip, WebVTT and plain text
// (read back with FFmpeg's demuxers), saving while transcription goes on,
// copying and selecting through the shortcuts and the context menu, and a
// file that cannot be written.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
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
  const QStringList ends = tooltip.split(QString::fromUtf8(" \u2013 "));
  const auto seconds = [&](const QString& clock) {
    const QStringList parts = clock.split(':');
    EXPECT_EQ(parts.size(), 3) << tooltip.toStdString();
    EXPECT_EQ(parts.value(2).size(), 4) << tooltip.toStdString();  // seconds with one decimal
    return parts.size() == 3 ? parts[0].toInt() * 3600 + parts[1].toInt() * 60 + parts[2].toDouble() : -1;
  };
  EXPECT_EQ(ends.size(), 2) << tooltip.toStdString();
  return ends.size() == 2 ? Span{seconds(ends[0]), seconds(ends[1])} : Span{-1, -1};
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
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    name->setText(QString::fromStdString(path));
    QTest::keyClick(name, Qt::Key_Return);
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

  // Opens the list's context menu, as a right click or the menu key does,
  // and chooses `entry` in it with the keyboard. Returns the menu's entries
  // ("-" for a separator).
  QStringList ChooseFromContextMenu(const QString& entry) {
    QStringList entries;
    QTimer chooser;  // runs inside the menu's own event loop
    chooser.setSingleShot(true);
    chooser.callOnTimeout([&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (!menu) return;
      for (QAction* action : menu->actions()) {
        entries << (action->isSeparator() ? "-" : action->text());
        if (action->text() == entry) menu->setActiveAction(action);
      }
      QTest::keyClick(menu, Qt::Key_Return);
    });
    chooser.start(0);
    QWidget* viewport = form_.lstSegment->viewport();
    const QPoint at = viewport->rect().center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &event);
    EXPECT_FALSE(entries.isEmpty()) << "no context menu";
    return entries;
  }
  // Lines as recognition would bring them, two seconds apart.
  void AddLines(const std::vector<std::string>& texts) {
    for (size_t i = 0; i < texts.size(); ++i)
      form_.wisSegment(&form_.wis, 2.0 * i / 86400, (2.0 * i + 1.5) / 86400, "english", texts[i]);
  }

  // Watches the window's batching: where each batch it hands to whisper
  // begins, in samples since the press, and how many it has handed.
  void WatchBatches() {
    form_.converter.OnAudioBuffer = [this](convert::TAVConverter* sender, void* buffer, int size) {
      const auto before = static_cast<int64_t>(form_.samples.size());
      form_.converterAudioBuffer(sender, buffer, size);
      if (form_.samples.empty() && size / 2 > 0) {
        batchStarts_.push_back(handed_);
        handed_ += before + size / 2;
      }
    };
  }
  double BatchStart(size_t batch) const { return batchStarts_[batch] / 16000.0; }
  // Serves the window until a line from at least the given batch is in.
  bool LinesFrom(size_t batch) {
    return PumpUntil([&] { return batchStarts_.size() > batch && Lines() > 0 &&
                                  Line(Lines() - 1)->data(kSegmentStartRole).toDouble() >= BatchStart(batch); },
                     60s);
  }
  // Every line's tooltip shows its times; the lines follow the stream from
  // its start, within what was handed over. Returns, per batch, whether a
  // line starts exactly where the batch does, as the first segment of a
  // recognition does.
  std::vector<bool> CheckLineTimes() {
    std::vector<bool> opened(batchStarts_.size(), false);
    double previousStart = 0;
    for (int row = 0; row < Lines(); ++row) {
      SCOPED_TRACE(row);
      const double start = Line(row)->data(kSegmentStartRole).toDouble();
      const double end = Line(row)->data(kSegmentEndRole).toDouble();
      const Span shown = ParseTooltip(Line(row)->toolTip());
      EXPECT_NEAR(shown.start, start, 0.05 + 1e-9);
      EXPECT_NEAR(shown.end, end, 0.05 + 1e-9);
      if (row == 0) EXPECT_EQ(start, 0.0);
      EXPECT_GE(start, previousStart);
      EXPECT_LE(start, end);
      // The model may close a recognition's last segment a little past its sound.
      EXPECT_LE(end, handed_ / 16000.0 + 0.5);
      previousStart = start;
      for (size_t batch = 0; batch < batchStarts_.size(); ++batch)
        if (std::abs(start - BatchStart(batch)) < 1e-9) opened[batch] = true;
    }
    return opened;
  }

  std::string dir_;
  TFormMain form_;
  std::vector<int64_t> batchStarts_;
  int64_t handed_ = 0;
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
  WatchBatches();
  form_.edtUrl->setText(QString::fromStdString(live.Url()));
  Press();
  ASSERT_EQ(form_.btnPlay->text(), "Stop");
  ASSERT_TRUE(LinesFrom(1));

  // The dialog opens over the running transcription, which goes on meanwhile.
  OpenSaveDialog();
  ASSERT_TRUE(LinesFrom(2));
  const std::vector<SubtitleCue> soFar = ExpectedCues();
  const int linesAtSave = Lines();
  FinishSave(dir_ + "/while-running.srt");
  EXPECT_EQ(Lines(), linesAtSave);
  ExpectFileHolds(dir_ + "/while-running.srt", soFar);
  EXPECT_EQ(form_.btnPlay->text(), "Stop");
  EXPECT_EQ(form_.findChild<QMessageBox*>("errorBox"), nullptr);
  ASSERT_TRUE(LinesFrom(3));
  Press();
  ASSERT_TRUE(PumpUntil([&] { return Quiet(); }, 10s));
  EXPECT_GT(Lines(), linesAtSave);

  // Batches come seconds apart and each is recognised alone: each of the
  // four waited for opens with a line at its place in the stream.
  const std::vector<bool> opened = CheckLineTimes();
  for (size_t batch = 0; batch < 4; ++batch)
    EXPECT_TRUE(opened[batch]) << "no line starts where batch " << batch << " begins, at " << BatchStart(batch)
                               << " s";
}

// A file served over HTTP, transcribed to its end; the transcript saved in
// each form, chosen by the name's extension or, for a bare name, by the kind
// chosen in the dialog.
TEST_F(TranscriptWindow, SavedFilesHoldTheLinesWithTheirTimes) {
  HttpServer server(HttpServer::Files(dir_));
  MakeSpeechWav(dir_ + "/speech.wav", 4);
  WatchBatches();
  form_.edtUrl->setText(QString::fromStdString(server.Url("/speech.wav")));
  Press();
  ASSERT_TRUE(PumpUntil([&] { return !form_.converter.ThreadRunning(); }, 60s));
  ASSERT_GE(batchStarts_.size(), 2u);
  ASSERT_TRUE(LinesFrom(batchStarts_.size() - 1));
  PumpFor(1s);  // the rest of the last recognition
  // Read faster than real time, batches may gather into one recognition:
  // its lines still follow the stream.
  CheckLineTimes();
  const std::vector<SubtitleCue> expected = ExpectedCues();
  // The model's words have non-ASCII letters: the files must keep them.
  EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](const SubtitleCue& cue) {
    return std::any_of(cue.text.begin(), cue.text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  }));

  SaveAs(dir_ + "/talk.srt");
  ExpectFileHolds(dir_ + "/talk.srt", expected);
  SaveAs(dir_ + "/talk.vtt");
  ExpectFileHolds(dir_ + "/talk.vtt", expected);
  std::string text;
  for (const SubtitleCue& cue : expected) text += cue.text + "\n";
  SaveAs(dir_ + "/talk.txt");
  EXPECT_EQ(ReadText(dir_ + "/talk.txt"), text);
  SaveAs(dir_ + "/notes.md");  // any other extension: plain text
  EXPECT_EQ(ReadText(dir_ + "/notes.md"), text);
  // A bare name takes the extension of the kind chosen in the dialog.
  SaveAs(dir_ + "/bare");
  ExpectFileHolds(dir_ + "/bare.srt", expected);
  OpenSaveDialog();
  auto* kinds = SaveDialog()->findChild<QComboBox*>("fileTypeCombo");
  ASSERT_NE(kinds, nullptr);
  QTest::keyClick(kinds, Qt::Key_Down);
  ASSERT_EQ(kinds->currentText(), "WebVTT subtitles (*.vtt)");
  FinishSave(dir_ + "/bare");
  ExpectFileHolds(dir_ + "/bare.vtt", expected);
  EXPECT_EQ(form_.findChild<QMessageBox*>("errorBox"), nullptr);
}

TEST_F(TranscriptWindow, CopyAndSelectAllThroughShortcutsAndTheContextMenu) {
  AddLines({" First line.", " Grüße aus Köln, 日本語 ✓", " Third line."});
  ASSERT_EQ(Lines(), 3);
  EXPECT_EQ(Line(1)->toolTip(), QString::fromUtf8("00:00:02.0 \u2013 00:00:03.5"));
  QClipboard* clipboard = QGuiApplication::clipboard();
  const QString all = QString::fromUtf8("First line.\nGrüße aus Köln, 日本語 ✓\nThird line.");

  form_.lstSegment->setFocus();
  QTest::keyClick(form_.lstSegment, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(form_.lstSegment->selectedItems().size(), 3);
  QTest::keyClick(form_.lstSegment, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(clipboard->text(), all);

  // Several lines picked with the mouse; they are copied in the list's order.
  QWidget* viewport = form_.lstSegment->viewport();
  QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, form_.lstSegment->visualItemRect(Line(2)).center());
  QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier,
                    form_.lstSegment->visualItemRect(Line(0)).center());
  QTest::keyClick(form_.lstSegment, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(clipboard->text(), "First line.\nThird line.");

  // The context menu offers the same, and saving.
  clipboard->clear();
  QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, form_.lstSegment->visualItemRect(Line(1)).center());
  EXPECT_EQ(ChooseFromContextMenu("Copy"),
            (QStringList{"Copy", "Select all", "-", QString::fromUtf8("Save transcript\u2026")}));
  EXPECT_EQ(clipboard->text(), QString::fromUtf8("Grüße aus Köln, 日本語 ✓"));
  ChooseFromContextMenu("Select all");
  EXPECT_EQ(form_.lstSegment->selectedItems().size(), 3);
  ChooseFromContextMenu("Copy");
  EXPECT_EQ(clipboard->text(), all);

  // In the address field the keys are the field's own.
  form_.edtUrl->setText("http://127.0.0.1/a.m3u8");
  form_.edtUrl->setFocus();
  QTest::keyClick(form_.edtUrl, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(form_.edtUrl, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(clipboard->text(), "http://127.0.0.1/a.m3u8");
  EXPECT_EQ(form_.lstSegment->selectedItems().size(), 3);
}

// A file that cannot be written: its name and the reason are shown, nothing
// is left under the name, and the transcript stays to be saved elsewhere.
TEST_F(TranscriptWindow, AFileThatCannotBeWrittenIsReportedAndTheTranscriptStays) {
  AddLines({" First line.", " Second line."});
  const std::vector<SubtitleCue> expected = ExpectedCues();
  ChooseFromContextMenu(QString::fromUtf8("Save transcript\u2026"));
  const std::string nowhere = dir_ + "/missing/talk.srt";
  FinishSave(nowhere);
  auto* box = form_.findChild<QMessageBox*>("errorBox");
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->text().startsWith(QString::fromStdString("Cannot save the transcript to " + nowhere + ": ")))
      << box->text().toStdString();
  box->close();
  form_.activateWindow();  // as the desktop does when the box goes
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form_));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));
  EXPECT_EQ(Lines(), 2);
  // Ctrl+S works from anywhere in the window.
  SaveAs(dir_ + "/talk.srt", form_.edtModel);
  ExpectFileHolds(dir_ + "/talk.srt", expected);
}

// A restart while a recognition is still delivering, with a batch handed over
// that no recognition has taken yet: the new transcript starts at the press.
// What the earlier recognition still brings, and the untaken sound from
// before the press that the next recognition takes with the new, lie before
// it and belong to the transcript the press cleared.
TEST_F(TranscriptWindow, ARestartKeepsSoundFromBeforeThePressOutOfTheNewTranscript) {
  HttpServer server(HttpServer::Files(dir_));
  MakeSpeechWav(dir_ + "/speech.wav", 3);
  form_.edtUrl->setText(QString::fromStdString(server.Url("/speech.wav")));
  const std::vector<char> raw = ReadFile(TestDataPath("speech.raw"));
  std::vector<char> late;
  while (late.size() / 2 <= kBatchSamples) late.insert(late.end(), raw.begin(), raw.end());
  bool restarted = false;
  // The handler below uses this test's locals: the form's own is put back
  // before they end, as segments may still arrive while the test tears down.
  struct RestoreHandler {
    decltype(form_.wis.OnSegment)& slot;
    decltype(form_.wis.OnSegment) saved;
    ~RestoreHandler() { slot = saved; }
  } restoreHandler{form_.wis.OnSegment, form_.wis.OnSegment};
  form_.wis.OnSegment = [&](speech::TFMXWhisper* sender, speech::TTime from, speech::TTime to,
                            const std::string& lang, const std::string& text) {
    form_.wisSegment(sender, from, to, lang, text);
    if (restarted) return;
    restarted = true;
    // The worker waits for this handler: the batch stays untaken.
    form_.converterAudioBuffer(&form_.converter, late.data(), static_cast<int>(late.size()));
    Press();  // stop
    Press();  // start again
    ASSERT_EQ(Lines(), 0);
  };
  Press();
  ASSERT_TRUE(PumpUntil([&] { return restarted; }, 60s));
  ASSERT_EQ(form_.btnPlay->text(), "Stop");
  ASSERT_TRUE(PumpUntil([&] { return !form_.converter.ThreadRunning(); }, 60s));
  PumpFor(1500ms);
  ASSERT_GT(Lines(), 0);
  for (int row = 0; row < Lines(); ++row) {
    EXPECT_GE(Line(row)->data(kSegmentStartRole).toDouble(), 0.0) << row;
    EXPECT_GT(Line(row)->data(kSegmentEndRole).toDouble(), 0.0) << row;
  }
}
