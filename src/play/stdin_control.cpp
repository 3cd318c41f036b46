// Commands from standard input for the example player.
#include "stdin_control.h"

#include <QSocketNotifier>
#include <cstdio>
#include <unistd.h>

#include "play_window.h"
#include "player/video_view.h"

StdinControl::StdinControl(PlayWindow& window)
    : QObject(&window), window_(window), notifier_(new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this)) {
  connect(notifier_, &QSocketNotifier::activated, this, [this] { ReadInput(); });
  window_.OnReport = [](const QString& line) { Print(line); };
}

// Any read of zero bytes or a failed read counts as the end of input: the notifier is switched off
// so it stops firing on a closed descriptor, and the window closes. Bytes are kept in pending_
// until a newline arrives, so "state\nsee" runs "state" and keeps "see" for the next read.
void StdinControl::ReadInput() {
  char buffer[4096];
  const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (got <= 0) {
    notifier_->setEnabled(false);
    window_.close();
    return;
  }
  pending_.append(buffer, static_cast<int>(got));
  for (qsizetype end; (end = pending_.indexOf('\n')) >= 0;) {
    const QString line = QString::fromUtf8(pending_.left(end)).trimmed();
    pending_.remove(0, end + 1);
    if (!line.isEmpty()) Run(line);
  }
}

// The verb is the first space-separated word and the argument is the trimmed rest: "seek 12.5"
// gives verb "seek" and argument "12.5". Any other verb is answered with "unknown VERB".
void StdinControl::Run(const QString& command) {
  const QString verb = command.section(' ', 0, 0);
  const QString argument = command.section(' ', 1).trimmed();
  player::TAVPlayer& player = window_.Player();
  if (verb == "geometry") {
    const player::VideoView* view = window_.View();
    const QRect picture = view->PictureRect();
    const QPoint viewAt = view->mapToGlobal(QPoint(0, 0));
    // When there is no picture, its corner stays (0, 0) and its size is zero, which gives the
    // zeros of the reply.
    const QPoint pictureAt = picture.isEmpty() ? QPoint() : view->mapToGlobal(picture.topLeft());
    Print(QString("geometry %1 %2 %3 %4 %5 %6 %7 %8")
              .arg(viewAt.x()).arg(viewAt.y()).arg(view->width()).arg(view->height())
              .arg(pictureAt.x()).arg(pictureAt.y()).arg(picture.width()).arg(picture.height()));
  } else if (verb == "state") {
    Print(QString("state %1 %2 %3").arg(player.Position(), 0, 'f', 3).arg(player.Paused() ? 1 : 0)
              .arg(player.Duration(), 0, 'f', 3));
  } else if (verb == "subtitle") {
    Print(QString("subtitle %1 %2").arg(player.SubtitleStreamIndex()).arg(window_.SubtitleText()));
  } else if (verb == "pause" || verb == "play") {
    // The window toggles only when the state differs from the one asked for, so "pause" while
    // paused does nothing.
    if ((verb == "pause") != player.Paused()) window_.TogglePause();
  } else if (verb == "seek") {
    player.SetPosition(argument.toDouble());
  } else if (verb == "open") {
    window_.Open(argument);
  } else if (verb == "quit") {
    window_.close();
  } else {
    Print("unknown " + verb);
  }
}

// Standard output is fully buffered on a pipe, so each line is flushed at once for the reading
// program to see it.
void StdinControl::Print(const QString& line) {
  std::printf("%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}
