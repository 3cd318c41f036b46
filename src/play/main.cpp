// parlivox-play: plays a file or any address the media libraries open, with
// its pictures, sound and text subtitles.
//   parlivox-play [--stdin-control] [ADDRESS]
// --stdin-control lets another program drive it (see stdin_control.h).
#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <cstdio>

#include "avlib/avlib.h"
#include "platform/platform.h"
#include "play_window.h"
#include "player/player.h"
#include "stdin_control.h"

int main(int argc, char** argv) {
  platform::MaskFpuExceptions();
  avlib::ToolLibraryName = platform::ProgramDir() + "../lib/libfftools.so";
  QApplication app(argc, argv);
  QStringList arguments = app.arguments().mid(1);
  const bool stdinControl = arguments.removeAll("--stdin-control") > 0;
  if (arguments.size() > 1) {
    std::fprintf(stderr, "usage: parlivox-play [--stdin-control] [ADDRESS]\n");
    return 2;
  }
  try {
    // Declared before the window, so the window and its view go first.
    player::TAVPlayer player;
    PlayWindow window(player);
    if (stdinControl) new StdinControl(window);
    window.show();
    if (!arguments.isEmpty()) window.Open(arguments.first());
    return app.exec();
  } catch (const std::exception& e) {
    QMessageBox::critical(nullptr, "Parlivox Play", QString::fromUtf8(e.what()));
    return 1;
  }
}
