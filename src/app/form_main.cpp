// The main window: its controls, and the handlers through which PCM comes in
// and recognised text goes out.
#include "form_main.h"

#include <QCloseEvent>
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

void TFormMain::wisSegment(speech::TFMXWhisper*, speech::TTime, speech::TTime, const std::string&,
                           const std::string& text) {
  lstSegment->addItem(QString::fromUtf8(text));
  platform::ProcessMessages();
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
