// The main window under the offscreen platform: layout and texts, the PCM
// handler's conversion and batching, and segments reaching the list.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "app/form_main.h"
#include "speech/whisper_component.h"
#include "support/test_support.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// pendingLock is held while the size is read, so the count is not taken while the queue is changed
// under that lock.
size_t PendingInWhisper(TFormMain& form) {
  auto& d = speech::ImplOf(form.wis);
  std::lock_guard<std::mutex> lock(d.pendingLock);
  return d.pending.size();
}

void Feed(TFormMain& form, const std::vector<int16_t>& pcm) {
  // The byte count is twice the sample count; four samples arrive as 8 bytes, which gives the
  // logged "audio size 8".
  form.converterAudioBuffer(nullptr, pcm.data(), static_cast<int>(pcm.size() * 2));
}

QStringList debugLines;
// Only debug-level messages are kept, and only while this handler is installed.
void CollectDebug(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtDebugMsg) debugLines << message;
}

}  // namespace

TEST(FormMain, LayoutTextsAndTabOrder) {
  TFormMain form;
  form.show();
  EXPECT_EQ(form.windowTitle(), "Main");
  EXPECT_EQ(form.size(), QSize(764, 480));

  struct Control {
    QWidget* widget;
    QRect geometry;
  } controls[] = {{form.btnPlay, {16, 24, 153, 22}},
                  {form.edtUrl, {16, 54, 601, 22}},
                  {form.edtModel, {16, 114, 601, 22}},
                  {form.lstSegment, {16, 144, 725, 313}}};
  // The control's object name goes into the failure message to show which control is misplaced.
  for (const Control& c : controls) EXPECT_EQ(c.widget->geometry(), c.geometry) << c.widget->objectName().toStdString();
  EXPECT_EQ(form.lbl1->pos(), QPoint(16, 84));

  EXPECT_EQ(form.btnPlay->text(), "Play BBC World Service");
  EXPECT_GE(form.btnPlay->fontMetrics().horizontalAdvance(form.btnPlay->text()), 1);
  EXPECT_EQ(form.lbl1->text(), "Whisper Model ");
  EXPECT_EQ(form.edtModel->text(), "ggml-tiny.en.bin");
  EXPECT_TRUE(form.edtUrl->text().startsWith("http")) << form.edtUrl->text().toStdString();
  EXPECT_TRUE(form.edtUrl->text().endsWith(".m3u8"));
  EXPECT_EQ(form.lstSegment->count(), 0);
  EXPECT_TRUE(form.samples.empty());

  // Tab order: button, list, address, model.
  std::vector<QWidget*> order;
  // The walk follows the focus chain from the button back around to it and keeps only the four
  // controls, so other widgets in the chain do not affect the order.
  QWidget* w = form.btnPlay;
  do {
    if (w == form.btnPlay || w == form.lstSegment || w == form.edtUrl || w == form.edtModel) order.push_back(w);
    w = w->nextInFocusChain();
  } while (w != form.btnPlay);
  EXPECT_EQ(order, (std::vector<QWidget*>{form.btnPlay, form.lstSegment, form.edtUrl, form.edtModel}));

  // The list follows the window's right edge.
  form.resize(900, 480);
  // The window grows by 900 − 764 = 136 pixels, and the list's width grows by the same amount
  // while its left, top and height stay put.
  EXPECT_EQ(form.lstSegment->geometry(), QRect(16, 144, 725 + 136, 313));
}

TEST(FormMain, AudioBufferConvertsSamplesAndLogsItsSize) {
  TFormMain form;
  // The debug category is enabled so the handler receives the size messages; the rules are reset
  // afterwards.
  QLoggingCategory::setFilterRules("parlivox.debuglog.debug=true");
  debugLines.clear();
  // The previous handler is saved and reinstalled before any assertion runs.
  QtMessageHandler previous = qInstallMessageHandler(CollectDebug);

  // Each sample is divided by 32678: 16339 gives 0.5, −32768 gives about −1.00275, and 32767 gives
  // about 1.00272.
  const std::vector<int16_t> pcm = {16339, -32768, 0, 32767};
  Feed(form, pcm);
  // An odd last byte is ignored; 0 and 1 bytes add nothing.
  const uint8_t odd[] = {0x00, 0x40, 0x7f};
  // In little-endian order, the bytes 0x00 and 0x40 make 16384, which gives about 0.50138; 0x7f
  // has no partner and is dropped, so the 1-byte and 0-byte calls add nothing.
  form.converterAudioBuffer(nullptr, odd, 3);
  form.converterAudioBuffer(nullptr, odd, 1);
  form.converterAudioBuffer(nullptr, nullptr, 0);

  qInstallMessageHandler(previous);
  QLoggingCategory::setFilterRules("");

  ASSERT_EQ(form.samples.size(), 5u);
  EXPECT_EQ(form.samples[0], 0.5f);
  EXPECT_NEAR(form.samples[1], -1.00275, 1e-5);
  EXPECT_EQ(form.samples[2], 0.0f);
  EXPECT_NEAR(form.samples[3], 1.00272, 1e-5);
  EXPECT_FLOAT_EQ(form.samples[4], static_cast<float>(16384 / 32678.0));
  // Every call logs its byte count, even the ones that add no sample.
  EXPECT_EQ(debugLines, (QStringList{"audio size 8", "audio size 3", "audio size 1", "audio size 0"}));
}

TEST(FormMain, BatchIsHandedOverOnlyBeyond112000Samples) {
  TFormMain form;
  // Idle: buffers are converted, but no batch goes to whisper.
  Feed(form, std::vector<int16_t>(112001, 1000));
  EXPECT_EQ(form.samples.size(), 112001u);
  EXPECT_EQ(PendingInWhisper(form), 0u);
  EXPECT_EQ(speech::ImplOf(form.wis).workers.Count(), 0);
  form.samples.clear();

  form.wis.Model = testing_support::ModelPath();
  // One thread: the batch's recognition cannot be cut short inside whisper's
  // encoder, and four spinning threads on a loaded two-core machine under a
  // sanitizer make the wait for the worker below take minutes.
  form.wis.Threads = 1;
  form.wis.SetActive(true);
  // 100000 + 12000 = 112000 samples, which is not beyond the threshold.
  Feed(form, std::vector<int16_t>(100000, 1000));
  Feed(form, std::vector<int16_t>(12000, 1000));
  EXPECT_EQ(form.samples.size(), 112000u) << "exactly 112000 pending is not yet a batch";
  EXPECT_EQ(PendingInWhisper(form), 0u);

  // The 112001st sample passes the threshold; the whole array is handed over, samples is emptied
  // and one worker starts.
  Feed(form, std::vector<int16_t>(1, 1000));
  EXPECT_TRUE(form.samples.empty()) << "the whole array goes to the whisper component";
  EXPECT_EQ(speech::ImplOf(form.wis).workers.Count(), 1);
  form.wis.StopTranscribeBuffer();
  form.wis.SetActive(false);
  // The test waits up to 120 s for the worker to end before the form goes out of scope.
  EXPECT_TRUE(PumpUntil([&] { return speech::ImplOf(form.wis).workers.Count() == 0; }, std::chrono::seconds(120)));
}

TEST(FormMain, SegmentTextIsDecodedFromUtf8) {
  TFormMain form;
  // The text mixes Latin letters with umlauts, Japanese characters and a check mark, so it holds
  // two- and three-byte UTF-8 sequences.
  const std::string text = " Grüße aus Köln, 日本語 ✓";
  form.wisSegment(&form.wis, 0, 0, "english", text);
  ASSERT_EQ(form.lstSegment->count(), 1);
  EXPECT_EQ(form.lstSegment->item(0)->text(), QString::fromUtf8(text.c_str()));
  // Encoding the item's text back to UTF-8 must give the same bytes.
  EXPECT_EQ(form.lstSegment->item(0)->text().toUtf8().toStdString(), text);
}

TEST(FormMain, MissingModelLeavesTheWindowIdleWithTheMessage) {
  TFormMain form;
  form.show();
  // This line from an earlier run checks that a press clears the list even when the model cannot
  // be found.
  form.lstSegment->addItem("from an earlier run");
  form.edtModel->setText("/nonexistent/ggml-tiny.en.bin");
  QTest::mouseClick(form.btnPlay, Qt::LeftButton);
  EXPECT_FALSE(form.wis.Active());
  EXPECT_EQ(form.btnPlay->text(), "Play BBC World Service");
  EXPECT_EQ(form.lstSegment->count(), 0);
  // The message box is found by its object name and closed at the end of the test.
  auto* box = form.findChild<QMessageBox*>("errorBox");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "No model file specified");
  // A missing model also means the converter thread is never started.
  EXPECT_FALSE(form.converter.ThreadRunning());
  box->close();
}
