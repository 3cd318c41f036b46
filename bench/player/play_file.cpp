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
#include <cstdio>
#include <cstdlib>

#include "avlib/avlib.h"
#include "platform/platform.h"
#include "play_until_finished.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s FILE [LIMIT_SECONDS]\n", argv[0]);
    return 2;
  }
  avlib::ToolLibraryName = platform::ProgramDir() + "../lib/libfftools.so";
  QCoreApplication app(argc, argv);
  try {
    player::TAVPlayer player;
    return PlayUntilFinished(app, player, argv[1], argc > 2 ? std::atof(argv[2]) : 0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
