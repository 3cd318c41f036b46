// Runs one conversion through the tool library bound as the program's
// converter binds it, writing to the program's "live" output or to a file,
// for timing by live_vs_file.sh:
//   bench_live_convert live|file FILE ARGS...
// ARGS are the output options after the input, ending with the output. With
// "live", two consumer threads take every packet (video and audio) and
// release it, as a host would. Exits 0 when the run completes, 1 otherwise.
#include <atomic>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../tool/run_callbacks.h"
#include "avlib/avlib.h"
#include "protocols/protocols.h"

namespace {

// The body of a consumer thread: takes and releases the packets of one list
// until the muxer is made inactive and the list is empty.
void LiveConsumerThread(bool video, std::atomic<long long>& packets, std::atomic<long long>& bytes) {
  protocols::TLiveMuxer& muxer = protocols::LiveMuxerInstance();
  for (;;) {
    const protocols::TLiveFrame frame = muxer.GetFrame(video);
    if (!frame.pkt) return;
    ++packets;
    bytes += frame.frameSize;
    muxer.ReleasePkt(video, frame.pkt);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s live|file FILE ARGS...\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode != "live" && mode != "file") {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  try {
    // The tool library beside the program's, as the program finds it.
    avlib::ToolLibraryName = platform::ProgramDir() + "../lib/libfftools.so";
    protocols::RegisterProtocols();
    avlib::LoadAVLibraries();

    std::vector<std::string> words{"parlivox", "-i", argv[2]};
    for (int i = 3; i < argc; ++i) words.emplace_back(argv[i]);
    std::vector<char*> args;
    for (std::string& w : words) args.push_back(w.data());
    args.push_back(nullptr);

    std::atomic<long long> packets{0}, bytes{0};
    std::vector<std::thread> consumers;
    if (mode == "live")
      for (bool video : {true, false})
        consumers.emplace_back(LiveConsumerThread, video, std::ref(packets), std::ref(bytes));
    bench::Run run;
    TConvertCallbacks callbacks = run.Callbacks();
    const int ret = avlib::tool.ffmpeg_main(static_cast<int>(words.size()), args.data(), &callbacks);
    protocols::LiveMuxerInstance().SetActive(false);
    for (std::thread& t : consumers) t.join();
    std::printf("live packets %lld bytes %lld; ", packets.load(), bytes.load());
    return run.Report(ret);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
