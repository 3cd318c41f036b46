// What the player benchmarks' programs share: play one address through a
// player, as the window does, until it reports the end of playback.
#pragma once

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <string>

#include "player/player.h"

// Opens `address` in `player` and runs the event loop until OnPlaybackFinished,
// or until `limit` seconds have passed (0: the playable duration plus 30 s, or
// 600 s when it is unbounded); then closes it. Media-library errors go to the
// standard error. Returns 0 after the end of playback, 1 when the limit was
// reached; the open's failure is raised.
inline int PlayUntilFinished(QCoreApplication& app, player::TAVPlayer& player, const std::string& address,
                             double limit) {
  int status = 1;
  player.SetLogLevel(avlib::llError);
  player.OnLog = [](player::TAVPlayer*, int level, const std::string& text) {
    if (level <= AV_LOG_ERROR) std::fprintf(stderr, "%s", text.c_str());
  };
  player.OnPlaybackFinished = [&](player::TAVPlayer*) {
    status = 0;
    app.quit();
  };
  player.OpenMovie(address, false, true);
  if (limit <= 0) limit = player.Duration() >= 0 ? player.Duration() + 30 : 600;
  QTimer::singleShot(static_cast<int>(limit * 1000), &app, [&] {
    std::fprintf(stderr, "playback did not finish within %.0f s\n", limit);
    app.quit();
  });
  app.exec();
  player.CloseMovie();
  return status;
}
