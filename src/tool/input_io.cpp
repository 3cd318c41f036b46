// The inputs' own io_open. FFmpeg calls a format context's io_open for the
// file itself and for every nested open of its demuxer: the HLS demuxer
// loads its playlists and segments through the parent context's io_open.
//
// While the input is being opened, a playlist that names other playlists
// (variants or renditions: an HLS master) is loaded at most once. The HLS
// demuxer loads every playlist a master names, in order, and adds the ones
// that playlist names in turn; a master that names itself (or a master that
// names it) grows that list, and the memory it takes, without end. A master
// is never loaded twice in a sound stream: the demuxer reloads only media
// playlists. Broader rules would refuse sound streams: a live media playlist
// is reloaded while the input's own connection to it is still open (also
// while stream information is read), one media playlist may be named by
// several variants, and byte ranges of one file (single-file HLS) are open
// side by side; neither an address opened twice nor one open twice at once
// tells a loop.
//
// A master loaded again through a kept-alive HTTP connection (the demuxer
// sends the request on the connection of an earlier playlist) does not pass
// through io_open and is not seen: a loop of two masters on such a server
// goes unnoticed. A master naming itself is seen all the same, as its first
// nested load opens a connection of its own.
#include <string_view>

extern "C" {
#include <libavutil/error.h>
}

#include "tool/run_state.h"

namespace tool {

namespace {

using IoOpen = decltype(AVFormatContext::io_open);

// FFmpeg's own io_open (not exported): the one a fresh context has.
IoOpen DefaultOpen() {
  static const IoOpen open = [] {
    AVFormatContext* ctx = avformat_alloc_context();
    const IoOpen found = ctx ? ctx->io_open : nullptr;
    avformat_free_context(ctx);
    return found;
  }();
  return open;
}

// True when the stream starts as an HLS playlist that names other playlists.
// Looks at what the first read brings (a master names its variants within
// its first lines) and puts the stream back at its start: that data stays
// in the buffer, so nothing is read twice.
bool NamesPlaylists(AVIOContext* pb) {
  if (pb->write_flag || pb->direct || avio_tell(pb) != 0) return false;
  avio_r8(pb);
  const std::string_view start(reinterpret_cast<const char*>(pb->buffer), pb->buf_end - pb->buffer);
  const bool master = start.starts_with("#EXTM3U") && (start.find("\n#EXT-X-STREAM-INF:") != start.npos ||
                                                       start.find("\n#EXT-X-MEDIA:") != start.npos);
  avio_seek(pb, 0, SEEK_SET);
  return master;
}

}  // namespace

InputIo::InputIo(Run& run, AVFormatContext* ctx) : run_(run) {
  ctx->opaque = this;
  ctx->io_open = Open;
}

int InputIo::Open(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options) {
  // Nested contexts that do not carry the opaque (FFmpeg's IMF demuxer) open plainly.
  auto* io = static_cast<InputIo*>(s->opaque);
  if (io && io->run_.InterruptRequested()) return AVERROR_EXIT;
  if (io && io->opening_ && io->masters_.count(url)) {
    av_log(nullptr, AV_LOG_ERROR,
           "The playlist '%s' names itself (or a playlist that names it): it is not loaded again\n", url);
    return AVERROR_INVALIDDATA;
  }
  const int ret = DefaultOpen()(s, pb, url, flags, options);
  if (ret >= 0 && io && io->opening_ && NamesPlaylists(*pb)) io->masters_.insert(url);
  return ret;
}

}  // namespace tool
