// PlayWindow: a small media player window built on player::TAVPlayer and its
// Qt view. It shows how a program hosts the player: a view registered with
// it, the transport controls, the subtitle text, and the player's events.
#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <QString>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "player/player.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QTimer;

namespace player {
class VideoView;
}

class PlayWindow : public QMainWindow {
 public:
  // `player` must outlive the window.
  explicit PlayWindow(player::TAVPlayer& player, QWidget* parent = nullptr);
  // Closes the movie and takes the window's handlers off the player.
  ~PlayWindow() override;

  // Opens `address` and starts playing it; errors show in the status line.
  void Open(const QString& address);
  // Toggles between playing and paused.
  void TogglePause();
  player::VideoView* View() const { return view_; }
  player::TAVPlayer& Player() const { return player_; }
  QString SubtitleText() const;

  // Lines for a controlling program (the tests): each event of the player.
  std::function<void(const QString& line)> OnReport;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void UpdatePosition();
  void ShowSubtitle(const QString& text);
  void Report(const QString& line);

  player::TAVPlayer& player_;
  QLineEdit* address_;
  player::VideoView* view_;
  QLabel* subtitle_;
  QPushButton* pauseButton_;
  QSlider* position_;
  QLabel* time_;
  QSlider* volume_;
  QTimer* ticker_;             // refreshes the position and the subtitle
  QElapsedTimer subtitleAge_;  // since the subtitle text last came
  uint64_t shownCount_ = 0;    // the raises the ticker has taken
  // Guarded by subtitleLock_: the text subtitle the player's refresh thread
  // raised last, and how many raises there have been.
  std::mutex subtitleLock_;
  std::string raisedText_, raisedAss_;
  uint64_t raisedCount_ = 0;
};
