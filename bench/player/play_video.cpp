// Plays one file through player::TAVPlayer with a view that receives every
// picture and only counts them, and exits at the end of playback (timed
// against ffplay by video_vs_ffplay.sh):
//   bench_play_video FILE yuv|bgra [LIMIT_SECONDS]
// yuv: pictures in planar YUV 4:2:0 (RGBMode off), bgra: in 32-bit BGRA.
// Prints "pictures N" (the pictures the view was given) on the standard
// output. Exits as bench_play_file does.
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "avlib/avlib.h"
#include "platform/platform.h"
#include "play_until_finished.h"

namespace {

class CountingView : public player::IAVView {
 public:
  void ShowFrame(AVFrame*) override { ++pictures; }
  void SetFrameSize(int32_t, int32_t) override {}
  void Clear(uint32_t) override {}
  long pictures = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const bool yuv = argc > 2 && std::strcmp(argv[2], "yuv") == 0;
  if (argc < 3 || argc > 4 || (!yuv && std::strcmp(argv[2], "bgra") != 0)) {
    std::fprintf(stderr, "usage: %s FILE yuv|bgra [LIMIT_SECONDS]\n", argv[0]);
    return 2;
  }
  avlib::ToolLibraryName = platform::ProgramDir() + "../lib/libfftools.so";
  QCoreApplication app(argc, argv);
  try {
    player::TAVPlayer player;
    player.SetRGBMode(!yuv);
    CountingView view;
    player.RegisterView(&view);
    const int status = PlayUntilFinished(app, player, argv[1], argc > 3 ? std::atof(argv[3]) : 0);
    player.UnRegisterView(&view);
    std::printf("pictures %ld\n", view.pictures);
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
