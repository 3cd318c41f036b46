// Runs one conversion through the tool library bound as the program's
// converter binds it (so it opens addresses through the program's schemes),
// reading the input from a plain path or through one of the schemes, for
// timing by schemes_vs_plain.sh:
//   bench_scheme_convert plain|stream|buffer FILE ARGS...
// "stream" loads FILE into a memory stream and reads "stream:<address>";
// "buffer" reads "buffer:FILE". ARGS are the output options after the input.
// Exits 0 when the run completes, 1 when it reports an error.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "../tool/run_callbacks.h"
#include "avlib/avlib.h"
#include "protocols/protocols.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s plain|stream|buffer FILE ARGS...\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1], file = argv[2];
  try {
    // The tool library beside the program's, as the program finds it.
    avlib::ToolLibraryName = platform::ProgramDir() + "../lib/libfftools.so";
    protocols::RegisterProtocols();
    avlib::LoadAVLibraries();
    platform::TMemoryStream memory;
    std::unique_ptr<protocols::TStreamUrl> streamUrl;
    std::string url = file;
    if (mode == "stream") {
      memory.LoadFromFile(file);
      streamUrl = std::make_unique<protocols::TStreamUrl>(memory);
      url = streamUrl->Url();
    } else if (mode == "buffer") {
      url = "buffer:" + file;
    } else if (mode != "plain") {
      std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
      return 2;
    }

    std::vector<std::string> words{"Dezurido.exe", "-i", url};
    for (int i = 3; i < argc; ++i) words.emplace_back(argv[i]);
    return bench::RunWords(words, avlib::tool.ffmpeg_main);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
