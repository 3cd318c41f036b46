/*
 * Reads a subtitle file back through FFmpeg's demuxers: it opens the file, records the format the
 * probe chose, and turns each packet into a cue with start and end in milliseconds and the
 * packet's raw bytes.
 */
#include "subtitle_file.h"

#include <gtest/gtest.h>

#include "avlib/avlib.h"

namespace testing_support {

SubtitleFile ReadSubtitleFile(const std::string& path) {
  avlib::LoadAVLibraries();
  const avlib::AVFormatApi& f = avlib::avformat;
  SubtitleFile file;
  AVFormatContext* context = nullptr;
  const int opened = f.avformat_open_input(&context, path.c_str(), nullptr, nullptr);
  // An open failure fails the calling test but still returns a file with no format and no cues.
  if (opened < 0) {
    ADD_FAILURE() << "FFmpeg cannot open " << path << " (" << opened << ")";
    return file;
  }
  file.format = context->iformat->name;
  AVPacket* packet = avlib::avcodec.av_packet_alloc();
  while (f.av_read_frame(context, packet) >= 0) {
    const AVRational base = context->streams[packet->stream_index]->time_base;
    // Converts stream ticks to milliseconds, e.g. pts 90000 in a 1/90000 base gives 1000.
    const auto ms = [&](int64_t t) { return avlib::avutil.av_rescale_q(t, base, AVRational{1, 1000}); };
    file.cues.push_back({ms(packet->pts), ms(packet->pts + packet->duration),
                         std::string(reinterpret_cast<const char*>(packet->data), packet->size)});
    // Unreferenced so the same packet can be filled by the next read.
    avlib::avcodec.av_packet_unref(packet);
  }
  avlib::avcodec.av_packet_free(&packet);
  f.avformat_close_input(&context);
  return file;
}

}  // namespace testing_support
