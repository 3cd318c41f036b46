// The host program's table (ffmpeg_set_host): the calls through which the
// library opens inputs and outputs and looks up formats by name, so that the
// host's own URL schemes and formats work here as they do in the host. Without
// a host, or for what its table does not lend, FFmpeg's own calls stand in.
#include <cstddef>
#include <mutex>

#pragma GCC visibility push(default)
#include "avlib/tool_interface.h"
#pragma GCC visibility pop

#include "tool/run_state.h"

namespace tool {

namespace {

// Guards `lent`, the copy of the host's table (all empty without a host).
std::mutex hostLock;
TToolHost lent{};

// The host's table as far as its size reaches: a host built against an older,
// shorter table leaves the slots it does not know empty.
TToolHost CopyOf(const TToolHost& host) {
  TToolHost copy{};
  const size_t size = host.size > 0 ? static_cast<size_t>(host.size) : 0;
#define PARLIVOX_TAKE(slot) \
  if (offsetof(TToolHost, slot) + sizeof host.slot <= size) copy.slot = host.slot;
  PARLIVOX_TAKE(findInputFormat)
  PARLIVOX_TAKE(openInput)
  PARLIVOX_TAKE(closeInput)
  PARLIVOX_TAKE(allocOutputContext)
  PARLIVOX_TAKE(openIO)
  PARLIVOX_TAKE(closeIO)
#undef PARLIVOX_TAKE
  return copy;
}

}  // namespace

TToolHost CurrentHost() {
  TToolHost host;
  {
    std::lock_guard lock(hostLock);
    host = lent;
  }
  if (!host.findInputFormat) host.findInputFormat = av_find_input_format;
  if (!host.allocOutputContext) host.allocOutputContext = avformat_alloc_output_context2;
  // What opens a thing also closes it: a host lending only half of a pair
  // lends neither.
  if (!host.openInput || !host.closeInput) {
    host.openInput = avformat_open_input;
    host.closeInput = avformat_close_input;
  }
  if (!host.openIO || !host.closeIO) {
    host.openIO = avio_open2;
    host.closeIO = avio_closep;
  }
  host.size = static_cast<int32_t>(sizeof host);
  return host;
}

}  // namespace tool

extern "C" void ffmpeg_set_host(const TToolHost* host) {
  const TToolHost copy = host ? tool::CopyOf(*host) : TToolHost{};
  std::lock_guard lock(tool::hostLock);
  tool::lent = copy;
}
