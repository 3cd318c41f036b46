// Records the screen through the "gdi2" device with the tool library bound as
// the program's converter binds it, for timing by screen_capture_vs_x11grab.sh:
//   bench_capture_screen WIDTH HEIGHT RATE ARGS...
// captures a WIDTHxHEIGHT region at (0, 0) of $DISPLAY at RATE frames per
// second; ARGS are the output options after the input. Exits 0 when the run
// completes, 1 when it reports an error.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "../tool/run_callbacks.h"
#include "avlib/avlib.h"
#include "devices/devices.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT RATE ARGS...\n", argv[0]);
    return 2;
  }
  try {
    avlib::ToolLibraryName = platform::ProgramDir() + "../lib/libfftools.so";
    devices::RegisterDevices();
    avlib::LoadAVLibraries();
    devices::TMovableScreenRegion region(std::atoi(argv[1]), std::atoi(argv[2]));
    devices::TScreenRegionUrl url(region);
    std::vector<std::string> words{"Dezurido.exe", "-framerate", argv[3], "-f", "gdi2", "-i", url.Url()};
    for (int i = 4; i < argc; ++i) words.emplace_back(argv[i]);
    return bench::RunWords(words, avlib::tool.ffmpeg_main);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
