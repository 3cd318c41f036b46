// From frames to the muxer: the encoder, the bitstream filters of -bsf, and
// the interleaved write.
#include <algorithm>

extern "C" {
#include <libavutil/error.h>
}

#include "tool/run_state.h"

namespace tool {

namespace {

// Packets may wait for the header up to this much data, as in the ffmpeg
// program; more means a stream that never starts while others run on.
constexpr size_t kMaxWaitingBytes = 50 * 1024 * 1024;

// Before the file header is written, packets are queued with their time base and counted against
// kMaxWaitingBytes. For example, 49 MiB already waiting plus a 2 MiB packet fails with ENOSPC.
// After the header, each packet is rescaled to the stream's time base and interleaved.
int Mux(StreamPath& path, AVPacket* packet, AVRational timeBase) {
  OutputFile& out = *path.file;
  if (!out.headerWritten) {
    if (out.waitingBytes + packet->size > kMaxWaitingBytes) {
      av_log(nullptr, AV_LOG_ERROR, "Too many packets buffered for output stream %d of '%s'\n", path.stream->index,
             path.mux->url);
      return AVERROR(ENOSPC);
    }
    // The queue keeps its own clone because callers unref the packet as soon as Mux returns.
    AVPacket* waiting = av_packet_clone(packet);
    if (!waiting) return AVERROR(ENOMEM);
    out.waiting.push_back({&path, waiting, timeBase});
    out.waitingBytes += packet->size;
    return 0;
  }
  packet->stream_index = path.stream->index;
  av_packet_rescale_ts(packet, timeBase, path.stream->time_base);
  FixMuxTimestamps(path, packet);
  // writtenSeconds tracks the furthest packet end. For example, dts 9000 with duration 3000 in a
  // 1/90000 time base gives 0.133 s. A negative duration counts as zero.
  const int64_t at = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
  if (at != AV_NOPTS_VALUE)
    path.writtenSeconds = std::max(path.writtenSeconds,
                                   (at + std::max<int64_t>(packet->duration, 0)) * av_q2d(path.stream->time_base));
  const int ret = av_interleaved_write_frame(path.mux, packet);
  if (ret < 0)
    av_log(nullptr, AV_LOG_ERROR, "Failed to write to '%s': %s\n", path.mux->url, ErrorText(ret).c_str());
  return ret;
}

}  // namespace

// After the first failure, the remaining packets are freed without being written, and the first
// error is returned. The queue is emptied in every case.
int WriteWaitingPackets(OutputFile& out) {
  int ret = 0;
  for (OutputFile::Waiting& w : out.waiting) {
    if (ret >= 0) ret = Mux(*w.path, w.packet, w.timeBase);
    av_packet_free(&w.packet);
  }
  out.waiting.clear();
  out.waitingBytes = 0;
  return ret;
}

// Without a bitstream filter, a null packet only marks the path done. With one, the null packet is
// sent to the filter so it drains. The path is done only once the filter reports EOF. EAGAIN and
// EOF both count as success.
int WritePacket(StreamPath& path, AVPacket* packet) {
  if (path.done) return 0;
  if (!path.bsf) {
    if (!packet) path.done = true;
    return packet ? Mux(path, packet, path.packetTimeBase) : 0;
  }
  int ret = av_bsf_send_packet(path.bsf, packet);
  if (ret < 0) {
    av_log(nullptr, AV_LOG_ERROR, "The bitstream filter failed on a packet for '%s': %s\n", path.mux->url,
           ErrorText(ret).c_str());
    return ret;
  }
  AVPacket* out = av_packet_alloc();
  if (!out) return AVERROR(ENOMEM);
  while ((ret = av_bsf_receive_packet(path.bsf, out)) >= 0) {
    ret = Mux(path, out, path.bsf->time_base_out);
    av_packet_unref(out);
    if (ret < 0) break;
  }
  av_packet_free(&out);
  if (ret == AVERROR_EOF) path.done = true;
  return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF ? 0 : ret;
}

// A null frame flushes the encoder. EOF from the send is tolerated so that a repeated flush still
// drains. When the encoder reports EOF, a null packet goes on to flush the bitstream filter and
// end the path.
int EncodeFrame(StreamPath& path, const AVFrame* frame) {
  if (path.done) return 0;
  int ret = avcodec_send_frame(path.encoder, frame);
  if (ret < 0 && ret != AVERROR_EOF) {
    av_log(nullptr, AV_LOG_ERROR, "Failed to encode for '%s': %s\n", path.mux->url, ErrorText(ret).c_str());
    return ret;
  }
  AVPacket* packet = av_packet_alloc();
  if (!packet) return AVERROR(ENOMEM);
  while ((ret = avcodec_receive_packet(path.encoder, packet)) >= 0) {
    ret = WritePacket(path, packet);
    av_packet_unref(packet);
    if (ret < 0) break;
  }
  av_packet_free(&packet);
  if (ret == AVERROR_EOF) return WritePacket(path, nullptr);
  if (ret == AVERROR(EAGAIN)) return 0;
  if (ret < 0) av_log(nullptr, AV_LOG_ERROR, "Failed to encode for '%s': %s\n", path.mux->url, ErrorText(ret).c_str());
  return ret;
}

// packetTimeBase records what Mux rescales from. The stream takes its time base and parameters
// from the filter's output when there is one, otherwise straight from the encoder.
int OpenBitstreamFilters(StreamPath& path, const std::string& names, const AVCodecParameters* par,
                         AVRational timeBase) {
  path.packetTimeBase = timeBase;
  if (names.empty()) {
    path.stream->time_base = timeBase;
    return avcodec_parameters_copy(path.stream->codecpar, par);
  }
  int ret = av_bsf_list_parse_str(names.c_str(), &path.bsf);
  if (ret < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Unknown or invalid bitstream filter '%s': %s\n", names.c_str(), ErrorText(ret).c_str());
    return ret;
  }
  if ((ret = avcodec_parameters_copy(path.bsf->par_in, par)) < 0) return ret;
  path.bsf->time_base_in = timeBase;
  if ((ret = av_bsf_init(path.bsf)) < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Failed to set up the bitstream filter '%s': %s\n", names.c_str(), ErrorText(ret).c_str());
    return ret;
  }
  path.stream->time_base = path.bsf->time_base_out;
  return avcodec_parameters_copy(path.stream->codecpar, path.bsf->par_out);
}

}  // namespace tool
