// Runs one conversion through the tool library, as the program's converter
// does, for timing by tool_vs_ffmpeg.sh:
//   bench_tool_convert ARGS...
// ARGS are ffmpeg-style options; the program name "Dezurido.exe" goes first.
// Exits 0 when the run completes, 1 when it reports an error.
#include <string>
#include <vector>

#include "run_callbacks.h"

int main(int argc, char** argv) {
  std::vector<std::string> words{"Dezurido.exe"};
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  return bench::RunWords(words, ffmpeg_main);
}
