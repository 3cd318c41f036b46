// The main window: its controls, and the handlers through which PCM comes in
// and recognised text goes out.
#include "form_main.h"

#include <QAction>
#include <QClipboard>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "model_search.h"
#include "platform/platform.h"

namespace {
constexpr int kClientWidth = 764;
constexpr int kClientHeight = 480;
constexpr int kListRightMargin = kClientWidth - 16 - 725;
// Full-scale 16-bit samples come out slightly beyond +-1.0 with this divisor,
// as in the file transcription.
constexpr double kSampleDivisor = 32678.0;
constexpr double kSampleRate = 16000.0;
constexpr double kSecondsPerDay = 86400.0;
// The save dialog's choices, each with the extension it gives a bare name.
constexpr const char* kSaveFilters[][2] = {
    {"SubRip subtitles (*.srt)", "srt"}, {"WebVTT subtitles (*.vtt)", "vtt"}, {"Plain text (*.txt)", "txt"}};
// The voice-activity model whisper.cpp publishes, looked up like the speech model.
constexpr const char* kVadModelName = "ggml-silero-v6.2.0.bin";
}  // namespace

TFormMain::TFormMain(QWidget* parent) : QWidget(parent) {
  setWindowTitle(kFormCaption);
  resize(kClientWidth, kClientHeight);

  btnPlay = new QPushButton(kPlayCaption, this);
  btnPlay->setObjectName("btnPlay");
  btnPlay->setGeometry(16, 24, 153, 22);

  edtUrl = new QLineEdit(kDefaultStreamUrl, this);
  edtUrl->setObjectName("edtUrl");
  edtUrl->setGeometry(16, 54, 601, 22);
  edtUrl->setCursorPosition(0);

  lbl1 = new QLabel("Whisper Model ", this);
  lbl1->setObjectName("lbl1");
  lbl1->move(16, 84);
  lbl1->adjustSize();

  edtModel = new QLineEdit("ggml-tiny.en.bin", this);
  edtModel->setObjectName("edtModel");
  edtModel->setGeometry(16, 114, 601, 22);

  lstSegment = new QListWidget(this);
  lstSegment->setObjectName("lstSegment");
  lstSegment->setGeometry(16, 144, 725, 313);
  lstSegment->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // The context menu; copying and selecting act on the list when it has the
  // focus, saving anywhere in the window.
  actCopy = new QAction("Copy", lstSegment);
  actCopy->setShortcut(QKeySequence::Copy);
  actCopy->setShortcutContext(Qt::WidgetShortcut);
  actSelectAll = new QAction("Select all", lstSegment);
  actSelectAll->setShortcut(QKeySequence::SelectAll);
  actSelectAll->setShortcutContext(Qt::WidgetShortcut);
  actSaveTranscript = new QAction("Save transcript\u2026", lstSegment);
  actSaveTranscript->setShortcut(QKeySequence::Save);
  actSaveTranscript->setShortcutContext(Qt::WindowShortcut);
  auto* separator = new QAction(lstSegment);
  separator->setSeparator(true);
  lstSegment->addActions({actCopy, actSelectAll, separator, actSaveTranscript});
  lstSegment->setContextMenuPolicy(Qt::ActionsContextMenu);
  connect(actCopy, &QAction::triggered, this, &TFormMain::CopyClick);
  connect(actSelectAll, &QAction::triggered, lstSegment, &QListWidget::selectAll);
  connect(actSaveTranscript, &QAction::triggered, this, &TFormMain::SaveTranscriptClick);

  setTabOrder(btnPlay, lstSegment);
  setTabOrder(lstSegment, edtUrl);
  setTabOrder(edtUrl, edtModel);

  converter.OnLog = [this](convert::TAVConverter* sender, int level, const std::string& log) {
    converterLog(sender, level, log);
  };
  converter.OnAudioBuffer = [this](convert::TAVConverter* sender, void* buffer, int size) {
    // The first sound of a run is the stream running (again).
    if (!streamRan_ && wis.Active()) {
      streamRan_ = true;
      if (reconnect.Active()) StopReconnecting();
    }
    converterAudioBuffer(sender, buffer, size);
  };
  // On the conversion thread. A run the user stopped ends in csStopped; one
  // whose input ran out is still csRunning.
  converter.OnComplete = [this](convert::TAVConverter* sender) {
    if (sender->State() != convert::csRunning) return;
    QMetaObject::invokeMethod(this, [this, session = session_.load()] { ConversionEnded(session); },
                              Qt::QueuedConnection);
  };
  // A try opens the player on a thread of its own; what follows its open is
  // queued, as closing the player inside these events would wait for that thread.
  plyAudio.OnStart = [this](player::TAVPlayer*) {
    QMetaObject::invokeMethod(this, [this, session = session_.load()] { TryOpened(session, {}); },
                              Qt::QueuedConnection);
  };
  plyAudio.OnConnectionError = [this](player::TAVPlayer*, const std::string& error) {
    const std::string failure = error.empty() ? "The stream could not be opened." : error;
    QMetaObject::invokeMethod(this, [this, session = session_.load(), failure] { TryOpened(session, failure); },
                              Qt::QueuedConnection);
  };
  converter.OnError = [this](convert::TAVConverter* sender, const std::string& errorMsg,
                             const std::string& lastErrorLog, bool& handled) {
    handled = true;
    converterError(sender, errorMsg, lastErrorLog);
  };
  wis.OnSegment = [this](speech::TFMXWhisper* sender, speech::TTime from, speech::TTime to,
                         const std::string& lang, const std::string& text) {
    wisSegment(sender, from, to, lang, text);
  };
  connect(btnPlay, &QPushButton::clicked, this, &TFormMain::btnPlayClick);
  reconnectTimer_.setSingleShot(true);
  connect(&reconnectTimer_, &QTimer::timeout, this, &TFormMain::ReconnectTry);
}

TFormMain::~TFormMain() = default;

void TFormMain::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The list is anchored left, top and right.
  lstSegment->resize(std::max(0, width() - lstSegment->x() - kListRightMargin), lstSegment->height());
}

void TFormMain::closeEvent(QCloseEvent* event) {
  if (wis.Active()) btnPlayClick();
  QWidget::closeEvent(event);
}

void TFormMain::converterAudioBuffer(convert::TAVConverter*, const void* AudioBuf, int DataSize) {
  platform::DebugLog(platform::Format("audio size %d", DataSize));
  const int n = DataSize / 2;
  if (n <= 0) return;
  const auto* bytes = static_cast<const unsigned char*>(AudioBuf);
  const size_t start = samples.size();
  samples.resize(start + n);
  for (int k = 0; k < n; ++k) {
    const int16_t sample = static_cast<int16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
    samples[start + k] = static_cast<float>(static_cast<double>(sample) / kSampleDivisor);
  }
  // Batches go to whisper only while transcription runs: a stopped conversion
  // may still hand over a buffer or two before its thread sees the stop, and
  // they must not start a transcription worker that then polls while Idle.
  if (samples.size() > kBatchSamples && wis.Active()) {
    wis.TranscribeBuffer(samples);
    samplesToWhisper += static_cast<int64_t>(samples.size());
    samples.clear();
  }
}

void TFormMain::converterLog(convert::TAVConverter*, int, const std::string&) {}

void TFormMain::converterError(convert::TAVConverter*, const std::string& errorMsg,
                               const std::string& lastErrorLog) {
  // After the user's own stop there is nothing to report.
  if (!wis.Active()) return;
  std::string message = errorMsg.empty() ? lastErrorLog : errorMsg;
  if (message.empty()) message = "The conversion of the stream failed.";
  // A live stream that ran is reopened; an address that never ran fails at once.
  if (streamLive_ && (streamRan_ || reconnect.Active())) {
    StreamBroke(message);
    return;
  }
  ShowError(std::runtime_error(message));
  btnPlayClick();
}

void TFormMain::wisSegment(speech::TFMXWhisper*, speech::TTime fromTime, speech::TTime toTime, const std::string&,
                           const std::string& text) {
  // Where the segment's run begins in the stream since the press, plus the
  // segment's own times in the run.
  const double runStart = static_cast<double>(wis.RunSampleOffset() - streamStartSample) / kSampleRate;
  const double start = runStart + fromTime * kSecondsPerDay;
  const double end = std::max(start, runStart + toTime * kSecondsPerDay);
  // A run that was on its way at the press may hold sound from before it:
  // what lies wholly there belongs to the transcript the press cleared.
  if (start < 0 && end <= 0) return;
  auto* item = new QListWidgetItem(QString::fromUtf8(text));
  item->setData(kSegmentStartRole, std::max(start, 0.0));
  item->setData(kSegmentEndRole, end);
  item->setToolTip(QString::fromStdString(FormatTimeSpan(start, end)));
  lstSegment->addItem(item);
  platform::ProcessMessages();
}

TTranscript TFormMain::Transcript(bool selectedOnly) const {
  TTranscript transcript;
  for (int row = 0; row < lstSegment->count(); ++row) {
    const QListWidgetItem* item = lstSegment->item(row);
    if (selectedOnly && !item->isSelected()) continue;
    transcript.Add(item->data(kSegmentStartRole).toDouble(), item->data(kSegmentEndRole).toDouble(),
                   item->text().toStdString());
  }
  return transcript;
}

void TFormMain::CopyClick() {
  std::string text = Transcript(true).Write(TTranscriptFormat::Text);
  if (text.empty()) return;
  text.pop_back();  // the last line's end
  QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

void TFormMain::SaveTranscriptClick() {
  auto* dialog = new QFileDialog(this, "Save transcript");
  dialog->setObjectName("saveDialog");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  QStringList filters;
  for (const auto& filter : kSaveFilters) filters << filter[0];
  dialog->setNameFilters(filters);
  // A name typed without an extension takes that of the chosen kind.
  dialog->setDefaultSuffix(kSaveFilters[0][1]);
  connect(dialog, &QFileDialog::filterSelected, dialog, [dialog](const QString& chosen) {
    for (const auto& filter : kSaveFilters)
      if (chosen == filter[0]) dialog->setDefaultSuffix(filter[1]);
  });
  dialog->selectFile("transcript.srt");
  connect(dialog, &QFileDialog::fileSelected, this, &TFormMain::SaveTranscript);
  // Window-modal without blocking: segments keep coming while it is open.
  dialog->open();
}

void TFormMain::SaveTranscript(const QString& fileName) {
  try {
    Transcript(false).Save(fileName.toStdString());
  } catch (const std::exception& e) {
    ShowError(e);
  }
}

void TFormMain::btnPlayClick() {
  if (wis.Active()) {
    StopReconnecting();
    ++session_;  // what the stopped run reports is no break
    // No step waits: the conversion thread ends by itself at its next state
    // query, and a running recognition keeps its own hold on the model. The
    // buffer worker ends after its current batch instead of polling while
    // idle; samples still pending start the next run's first batch.
    converter.Stop();
    // The sound stops before the model is released.
    try {
      plyAudio.CloseMovie();
    } catch (const std::exception& e) {
      ShowError(e);  // the player is closed all the same
    }
    wis.SetActive(false);
    wis.StopTranscribeBuffer();
    btnPlay->setText(kPlayCaption);
    return;
  }
  lstSegment->clear();
  samples.clear();  // what a stopped run left over is not this run's sound
  streamStartSample = samplesToWhisper;
  // A bare file name is looked for in the model search places.
  const std::string modelName = edtModel->text().toStdString();
  const TModelSearch model = FindModelFile(modelName);
  wis.Model = model.path.empty() ? modelName : model.path;
  // No text from music and silence: voice-activity detection whenever its
  // model is in one of the model search places.
  wis.VadModel = FindModelFile(kVadModelName).path;
  streamUrl_ = edtUrl->text().toStdString();
  streamLive_ = false;
  ++session_;
  try {
    wis.SetActive(true);
    StartConversion();
    // The whole open runs here: playback has begun when it returns.
    plyAudio.OpenMovie(streamUrl_, false, true);
    // A live stream (an HLS playlist without end, an endless HTTP stream) has
    // no known duration, and an end of its input was not asked for; a file's is.
    streamLive_ = plyAudio.Infinite();
  } catch (const std::exception& e) {
    // A failed activation leaves the window idle; after a later failure wis
    // is active, so the next press takes the stop sequence. A bare name found
    // nowhere adds where it was looked for and how to download it.
    if (!wis.Active() && model.path.empty() && !model.looked.empty())
      ShowError(std::runtime_error(MissingModelMessage(e.what(), modelName, model)));
    else
      ShowError(e);
    return;
  }
  btnPlay->setText(kStopCaption);
}

void TFormMain::StartConversion() {
  converter.InputFiles().SetText(streamUrl_);
  convert::TAudioOptions& audio = converter.ConvertOptions().AudioOptions;
  audio.AudioChannels = 1;
  audio.AudioSampleRate = 16000;
  audio.SetAudioSampleFmt(convert::sfS16);
  converter.ConvertOptions().OutputFormat = "null";
  converter.OutputFiles().SetText("capture.wav");
  converter.Convert();
  // Sound handed over while Convert waited for a stopped run was that run's.
  streamRan_ = false;
}

void TFormMain::ConversionEnded(uint64_t session) {
  if (session != session_ || !wis.Active() || !streamLive_) return;
  if (!streamRan_ && !reconnect.Active()) return;  // it ended before it ran, as it may at the press
  const std::string error = converter.LastErrorMessage();
  StreamBroke(error.empty() ? "The stream ended." : error);
}

void TFormMain::StreamBroke(const std::string& error) {
  ++session_;
  tryOpening_ = false;
  streamRan_ = false;
  const std::optional<std::chrono::milliseconds> wait = reconnect.NextWait(TReconnectBackoff::Clock::now());
  if (!wait) {
    // Gave up: the last failure is shown and the window returns to Idle.
    StopReconnecting();
    ShowError(std::runtime_error(error));
    btnPlayClick();
    return;
  }
  setWindowTitle(QString::fromUtf8(kReconnectingCaption));
  ClosePlayerQuietly();  // a player left on a dead address would keep knocking on it
  reconnectTimer_.start(*wait);
}

void TFormMain::ReconnectTry() {
  if (!wis.Active() || !reconnect.Active()) return;
  ++session_;
  tryOpening_ = true;
  try {
    plyAudio.OpenMovie(streamUrl_, false, false);
  } catch (const std::exception& e) {
    StreamBroke(e.what());
  }
}

void TFormMain::TryOpened(uint64_t session, const std::optional<std::string>& failure) {
  if (session != session_ || !tryOpening_) return;
  tryOpening_ = false;
  if (failure) {
    StreamBroke(*failure);
    return;
  }
  if (!plyAudio.Infinite()) {
    // The address has an end now (a live event whose playlist was closed):
    // the stream is over, as for a file, and is not played again from its start.
    streamLive_ = false;
    StopReconnecting();
    ClosePlayerQuietly();
    return;
  }
  try {
    StartConversion();
  } catch (const std::exception& e) {
    StreamBroke(e.what());
  }
}

void TFormMain::ClosePlayerQuietly() {
  try {
    plyAudio.CloseMovie();
  } catch (const std::exception& e) {
    platform::DebugLog(std::string("closing the player between tries: ") + e.what());  // it is closed all the same
  }
}

void TFormMain::StopReconnecting() {
  tryOpening_ = false;
  reconnectTimer_.stop();
  reconnect.Reset();
  setWindowTitle(kFormCaption);
}

void TFormMain::ShowError(const std::exception& error) {
  auto* box = new QMessageBox(QMessageBox::Critical, windowTitle(), QString::fromUtf8(error.what()),
                              QMessageBox::Ok, this);
  box->setObjectName("errorBox");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}
