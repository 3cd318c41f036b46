// Subtitle paths: each decoded subtitle is re-encoded (subrip, ass,
// mov_text...) into one packet timed from its start to its end.
#include <algorithm>
#include <vector>

#include "tool/run_state.h"

namespace tool {

namespace {

constexpr int kSubtitleBufferSize = 1 << 20;

}  // namespace

int WriteSubtitle(StreamPath& path, const AVSubtitle* subtitle) {
  if (path.done) return 0;
  if (!subtitle) return WritePacket(path, nullptr);
  if (subtitle->pts == AV_NOPTS_VALUE || subtitle->num_rects == 0) return 0;
  // The packet starts when the subtitle shows and lasts until it goes.
  AVSubtitle shown = *subtitle;
  shown.pts += av_rescale_q(subtitle->start_display_time, {1, 1000}, AV_TIME_BASE_Q);
  const int64_t startUs = OutputStart(path, AV_TIME_BASE_Q);
  if (path.limitUs != kNoTime && shown.pts >= path.limitUs) return WritePacket(path, nullptr);
  shown.pts -= startUs;
  shown.end_display_time -= shown.start_display_time;
  shown.start_display_time = 0;
  const int64_t endUs = shown.pts + av_rescale_q(shown.end_display_time, {1, 1000}, AV_TIME_BASE_Q);
  if (endUs <= 0) return 0;  // gone before the start point
  std::vector<uint8_t> buffer(kSubtitleBufferSize);
  const int size = avcodec_encode_subtitle(path.encoder, buffer.data(), kSubtitleBufferSize, &shown);
  if (size < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Failed to encode a subtitle for '%s': %s\n", path.mux->url, ErrorText(size).c_str());
    return size;
  }
  AVPacket* packet = av_packet_alloc();
  if (!packet) return AVERROR(ENOMEM);
  int ret = av_new_packet(packet, size);
  if (ret >= 0) {
    std::copy(buffer.begin(), buffer.begin() + size, packet->data);
    packet->pts = packet->dts = av_rescale_q(shown.pts, AV_TIME_BASE_Q, path.packetTimeBase);
    packet->duration = av_rescale_q(shown.end_display_time, {1, 1000}, path.packetTimeBase);
    packet->flags |= AV_PKT_FLAG_KEY;
    ret = WritePacket(path, packet);
  }
  av_packet_free(&packet);
  return ret;
}

}  // namespace tool
