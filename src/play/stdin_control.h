// Lets another program drive the example player through standard input and
// output (the player's end-to-end test does): one command a line in, one
// answer or event a line out.
//   geometry   -> "geometry VX VY VW VH PX PY PW PH": the view's and the
//                 picture's rectangles in screen coordinates (zeros: none)
//   state      -> "state POSITION PAUSED DURATION"
//   subtitle   -> "subtitle STREAM TEXT": the subtitle stream's index (-1:
//                 none) and the subtitle shown under the picture
//   pause | play | seek SECONDS | open ADDRESS | quit
// The player's events come as "started", "error MESSAGE", "finished".
// The end of input closes the window.
#pragma once

#include <QObject>
#include <QString>

class PlayWindow;
class QSocketNotifier;

class StdinControl : public QObject {
 public:
  explicit StdinControl(PlayWindow& window);

 private:
  void ReadInput();
  void Run(const QString& command);
  static void Print(const QString& line);

  PlayWindow& window_;
  QSocketNotifier* notifier_;
  QByteArray pending_;  // input after the last complete line
};
