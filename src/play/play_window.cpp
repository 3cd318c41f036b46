// The example player's window: layout, controls and the player's events.
#include "play_window.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "player/video_view.h"

namespace {

constexpr int kTickMs = 200;
// A text subtitle is raised on every picture while it is due; this long
// without one while playing means it is over.
constexpr int kSubtitleHoldMs = 500;

QString Clock(double seconds) {
  const int s = seconds > 0 ? static_cast<int>(seconds) : 0;
  return QString("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QChar('0'));
}

// What a text subtitle says. Decoders of text formats give an ASS event line
// ("ReadOrder,Layer,Style,Name,MarginL,MarginR,MarginV,Effect,Text") and often
// no plain text: then the text is that line's last field without its style
// overrides ({...}), with its line breaks (\N, \n) and hard spaces (\h).
QString SubtitleLine(const std::string& text, const std::string& ass) {
  if (!text.empty()) return QString::fromStdString(text).trimmed();
  QString line = QString::fromStdString(ass).section(',', 8);
  static const QRegularExpression overrides("\\{[^}]*\\}");
  line.remove(overrides);
  line.replace("\\N", "\n").replace("\\n", "\n").replace("\\h", " ");
  return line.trimmed();
}

}  // namespace

PlayWindow::PlayWindow(player::TAVPlayer& player, QWidget* parent) : QMainWindow(parent), player_(player) {
  setWindowTitle("Parlivox Play");
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);

  auto* top = new QHBoxLayout;
  address_ = new QLineEdit(central);
  address_->setPlaceholderText("A file or an address the media libraries open");
  auto* openButton = new QPushButton("Open", central);
  top->addWidget(address_, 1);
  top->addWidget(openButton);
  layout->addLayout(top);

  view_ = new player::VideoView(player_, central);
  view_->setMinimumSize(320, 180);
  layout->addWidget(view_, 1);

  subtitle_ = new QLabel(central);
  subtitle_->setAlignment(Qt::AlignCenter);
  subtitle_->setWordWrap(true);
  layout->addWidget(subtitle_);

  auto* controls = new QHBoxLayout;
  pauseButton_ = new QPushButton("Pause", central);
  position_ = new QSlider(Qt::Horizontal, central);
  position_->setEnabled(false);
  time_ = new QLabel(Clock(0) + " / " + Clock(0), central);
  volume_ = new QSlider(Qt::Horizontal, central);
  volume_->setRange(0, 100);
  volume_->setValue(static_cast<int>(std::lround(player_.Volume() * 100)));
  volume_->setMaximumWidth(120);
  volume_->setToolTip("Volume");
  controls->addWidget(pauseButton_);
  controls->addWidget(position_, 1);
  controls->addWidget(time_);
  controls->addWidget(new QLabel("Volume", central));
  controls->addWidget(volume_);
  layout->addLayout(controls);
  setCentralWidget(central);
  resize(800, 600);

  connect(openButton, &QPushButton::clicked, this, [this] { Open(address_->text()); });
  connect(address_, &QLineEdit::returnPressed, this, [this] { Open(address_->text()); });
  connect(pauseButton_, &QPushButton::clicked, this, [this] { TogglePause(); });
  connect(volume_, &QSlider::valueChanged, this, [this](int value) { player_.SetVolume(value / 100.0); });
  // Dragging seeks when the handle is let go; a click on the groove at once.
  connect(position_, &QSlider::sliderReleased, this, [this] { player_.SetPosition(position_->value() / 1000.0); });
  connect(position_, &QSlider::actionTriggered, this, [this](int action) {
    if (action != QAbstractSlider::SliderMove) player_.SetPosition(position_->sliderPosition() / 1000.0);
  });
  ticker_ = new QTimer(this);
  connect(ticker_, &QTimer::timeout, this, [this] { UpdatePosition(); });
  ticker_->start(kTickMs);

  // The player's events. OnStart, OnConnectionError and OnPlaybackFinished
  // come on the UI thread; OnSubtitle on the player's refresh thread, so it
  // only leaves the text for the ticker to show on the UI thread.
  player_.OnStart = [this](player::TAVPlayer*) {
    const double duration = player_.Duration();
    position_->setEnabled(duration > 0 && !player_.IsStreamed());
    position_->setRange(0, duration > 0 ? static_cast<int>(duration * 1000) : 0);
    statusBar()->showMessage("Playing");
    Report("started");
  };
  player_.OnConnectionError = [this](player::TAVPlayer*, const std::string& error) {
    statusBar()->showMessage("Could not open: " + QString::fromStdString(error));
    Report("error " + QString::fromStdString(error));
  };
  player_.OnPlaybackFinished = [this](player::TAVPlayer*) {
    statusBar()->showMessage("Finished");
    Report("finished");
  };
  player_.OnSubtitle = [this](player::TAVPlayer*, const std::string& text, const std::string& ass) {
    std::lock_guard<std::mutex> lock(subtitleLock_);
    raisedText_ = text;
    raisedAss_ = ass;
    ++raisedCount_;
  };
}

PlayWindow::~PlayWindow() {
  // The player's threads are gone after the close; then nothing calls the handlers.
  player_.CloseMovie();
  player_.OnStart = nullptr;
  player_.OnConnectionError = nullptr;
  player_.OnPlaybackFinished = nullptr;
  player_.OnSubtitle = nullptr;
}

void PlayWindow::Open(const QString& address) {
  const QString trimmed = address.trimmed();
  if (trimmed.isEmpty()) return;
  address_->setText(trimmed);
  subtitle_->clear();
  position_->setEnabled(false);
  pauseButton_->setText("Pause");
  statusBar()->showMessage("Opening " + trimmed);
  // Opens on the player's own thread, so a slow address does not hold the
  // window; the outcome comes as OnStart or OnConnectionError.
  player_.OpenMovie(trimmed.toStdString(), false, false);
}

void PlayWindow::TogglePause() {
  if (player_.Paused()) player_.Play();
  else player_.Pause();
  pauseButton_->setText(player_.Paused() ? "Play" : "Pause");
}

void PlayWindow::UpdatePosition() {
  const double position = player_.Position();
  const double duration = player_.Duration();
  if (!position_->isSliderDown() && duration > 0) position_->setValue(static_cast<int>(position * 1000));
  time_->setText(Clock(position) + " / " + (duration > 0 ? Clock(duration) : QString("live")));
  std::string text, ass;
  bool raised = false;
  {
    std::lock_guard<std::mutex> lock(subtitleLock_);
    raised = raisedCount_ != shownCount_;
    shownCount_ = raisedCount_;
    text = raisedText_;
    ass = raisedAss_;
  }
  if (raised) ShowSubtitle(SubtitleLine(text, ass));
  if (!subtitle_->text().isEmpty() && !player_.Paused() && subtitleAge_.isValid() &&
      subtitleAge_.elapsed() > kSubtitleHoldMs)
    subtitle_->clear();
}

void PlayWindow::ShowSubtitle(const QString& text) {
  subtitleAge_.start();
  if (subtitle_->text() != text) subtitle_->setText(text);
}

QString PlayWindow::SubtitleText() const { return subtitle_->text(); }

void PlayWindow::Report(const QString& line) {
  if (OnReport) OnReport(line);
}

void PlayWindow::closeEvent(QCloseEvent* event) {
  player_.CloseMovie();
  event->accept();
}
