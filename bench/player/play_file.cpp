// Plays one file or URL through player::TAVPlayer, as the window does, and
// exits when the player reports the end of playback (timed against ffplay by
// player_vs_ffplay.sh):
//   bench_play_file FILE [LIMIT_SECONDS]
// The player's timers and its calls to the UI thread need a Qt application on
// the main thread; a QCoreApplication is enough (the player draws nothing).
// LIMIT_SECONDS (default: the playable duration plus 30 s, or 600 s when it is
// unbounded) ends a run that never finishes. Exits 0 after the end of
// playback, 1 when the open fails or the limit is reached, 2 on bad usage.
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "avlib/avlib.h"
#include "platform/platform.h"
#include "player/player.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s FILE [LIMIT_SECONDS]\n", argv[0]);
    return 2;
  }
  avlib::ToolLibraryName = platform::ProgramDir() + "../lib/libfftools.so";
  QCoreApplication app(argc, argv);

  int status = 1;
  try {
    player::TAVPlayer player;
    player.SetLogLevel(avlib::llError);
    player.OnLog = [](player::TAVPlayer*, int level, const std::string& text) {
      if (level <= AV_LOG_ERROR) std::fprintf(stderr, "%s", text.c_str());
    };
    player.OnPlaybackFinished = [&](player::TAVPlayer*) {
      status = 0;
      app.quit();
    };
    player.OpenMovie(argv[1], false, true);

    double limit = argc > 2 ? std::atof(argv[2]) : player.Duration() >= 0 ? player.Duration() + 30 : 600;
    QTimer::singleShot(static_cast<int>(limit * 1000), &app, [&] {
      std::fprintf(stderr, "playback did not finish within %.0f s\n", limit);
      app.quit();
    });
    app.exec();
    player.CloseMovie();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return status;
}
