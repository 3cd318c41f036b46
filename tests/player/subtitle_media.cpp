/*
 * Makes the test movies in a given directory and returns their paths. Cue lists are written as SRT
 * or ASS files, and the ffmpeg program muxes them into Matroska with a generated colour picture
 * coded in FFV1 and a 440 Hz tone in AAC. The bitmap movie takes two steps: a palette bitmap drawn
 * from BitmapColourAt is encoded with the dvdsub encoder through the avlib function tables into a
 * Matroska file of its own, which ffmpeg then copies in as the third input. Fixed file names mean
 * a later call overwrites an earlier one's files.
 */
#include "subtitle_media.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "avlib/avlib.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace subtitle_media {

namespace {

using testing_support::ShellQuote;
using testing_support::fixtures::Ffmpeg;

// Inputs 0 and 1: the picture and a tone; the subtitles come as input 2.
const std::string kPictureAndTone =
    "-f lavfi -i color=c=0x3060A0:size=160x120:rate=25:duration=4 -f lavfi -i sine=frequency=440:duration=4 ";
// The tone alone as input 0, for the movie without a picture; its subtitle file then becomes input
// 1.
const std::string kTone = "-f lavfi -i sine=frequency=440:duration=4 ";
// Keeps only the picture and tone of inputs 0 and 1; each caller appends its own subtitle maps.
const std::string kPictureAndToneCodecs = "-map 0:v -map 1:a -c:v ffv1 -c:a aac ";

std::vector<Cue> Cues(const std::string& word) {
  return {{0.6, 1.2, word + " one"}, {1.8, 2.4, word + " two"}, {3.0, 3.4, word + " three"}};
}

std::string Clock(double seconds, char fraction) {
  const int centis = static_cast<int>(seconds * 100 + 0.5);
  char text[32];
  if (fraction == ',')  // SRT: hours:minutes:seconds,milliseconds
    std::snprintf(text, sizeof text, "00:00:%02d,%03d", centis / 100, centis % 100 * 10);
  else  // ASS: h:mm:ss.cc
    std::snprintf(text, sizeof text, "0:00:%02d.%02d", centis / 100, centis % 100);
  return text;
}

std::string WriteSrt(const std::string& dir, const std::vector<Cue>& cues) {
  const std::string path = dir + "/alpha.srt";
  std::ofstream out(path);
  for (size_t i = 0; i < cues.size(); ++i)
    out << i + 1 << "\n" << Clock(cues[i].start, ',') << " --> " << Clock(cues[i].end, ',') << "\n"
        << cues[i].text << "\n\n";
  return path;
}

std::string WriteAss(const std::string& dir, const std::vector<Cue>& cues) {
  const std::string path = dir + "/beta.ass";
  std::ofstream out(path);
  out << "[Script Info]\nScriptType: v4.00+\nPlayResX: 160\nPlayResY: 120\n\n"
         "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, Bold, Alignment\n"
         "Style: Default,Arial,16,&H00FFFFFF,0,2\n\n"
         "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  for (const Cue& cue : cues)
    out << "Dialogue: 0," << Clock(cue.start, '.') << "," << Clock(cue.end, '.') << ",Default,,0,0,0,,"
        << cue.text << "\n";
  return path;
}

// Library calls report failure with a negative number; throwing stops building the fixture.
void Check(int result, const char* what) {
  if (result < 0) throw std::runtime_error(std::string("dvdsub fixture: ") + what + " failed");
}

// The DVD subtitle as an AVSubtitle rectangle: palette 0 transparent, 1 red, 2 blue.
struct Bitmap {
  std::vector<uint8_t> indexes = std::vector<uint8_t>(kBitmapWidth * kBitmapHeight);
  uint32_t palette[4] = {0x00000000, 0xFFFF0000, 0xFF0000FF, 0x00000000};
  AVSubtitleRect rect{};
  // rects[0] points at this object's own rect, so a Bitmap must stay in place while its AVSubtitle
  // is encoded; a copy would still point at the original.
  AVSubtitleRect* rects[1] = {&rect};

  Bitmap() {
    for (int y = 0; y < kBitmapHeight; ++y)
      for (int x = 0; x < kBitmapWidth; ++x) {
        const int64_t colour = BitmapColourAt(kBitmapX + x, kBitmapY + y);
        // BitmapColourAt takes picture coordinates, hence the offsets; its −1 maps to index 0
        // (transparent), red to 1, anything else to 2 (blue).
        indexes[y * kBitmapWidth + x] = colour < 0 ? 0 : colour == 0xFF0000 ? 1 : 2;
      }
    rect.x = kBitmapX, rect.y = kBitmapY, rect.w = kBitmapWidth, rect.h = kBitmapHeight;
    rect.type = SUBTITLE_BITMAP;
    rect.nb_colors = 4;
    rect.data[0] = indexes.data();
    rect.linesize[0] = kBitmapWidth;
    rect.data[1] = reinterpret_cast<uint8_t*>(palette);
  }
};

// Encodes the subtitle with the dvdsub encoder into a Matroska file of its own.
void WriteDvdSubtitles(const std::string& path) {
  const AVCodec* codec = avlib::avcodec.avcodec_find_encoder(AV_CODEC_ID_DVD_SUBTITLE);
  if (!codec) throw std::runtime_error("dvdsub fixture: no dvdsub encoder");
  AVCodecContext* enc = avlib::avcodec.avcodec_alloc_context3(codec);
  enc->width = kWidth;
  enc->height = kHeight;
  enc->time_base = {1, 1000};
  Check(avlib::avcodec.avcodec_open2(enc, codec, nullptr), "opening the encoder");

  Bitmap bitmap;
  AVSubtitle sub{};
  sub.format = 0;
  sub.start_display_time = 0;
  // Display times are relative to pts: from 0 to (2.0 − 1.0) × 1000 = 1000 ms.
  sub.end_display_time = static_cast<uint32_t>((kBitmapEnd - kBitmapStart) * 1000);
  sub.num_rects = 1;
  sub.rects = bitmap.rects;
  sub.pts = static_cast<int64_t>(kBitmapStart * AV_TIME_BASE);
  std::vector<uint8_t> encoded(64 * 1024);
  const int size = avlib::avcodec.avcodec_encode_subtitle(enc, encoded.data(), static_cast<int>(encoded.size()), &sub);
  Check(size, "encoding");

  AVFormatContext* out = nullptr;
  Check(avlib::avformat.avformat_alloc_output_context2(&out, nullptr, "matroska", path.c_str()), "the muxer");
  AVStream* st = avlib::avformat.avformat_new_stream(out, nullptr);
  st->time_base = {1, 1000};
  st->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
  st->codecpar->codec_id = AV_CODEC_ID_DVD_SUBTITLE;
  st->codecpar->width = kWidth;
  st->codecpar->height = kHeight;
  // The copy gets AV_INPUT_BUFFER_PADDING_SIZE zeroed bytes after it, as the library expects of
  // extradata.
  if (enc->extradata_size > 0) {  // the palette and size lines of the stream header
    st->codecpar->extradata =
        static_cast<uint8_t*>(avlib::avutil.av_mallocz(enc->extradata_size + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(st->codecpar->extradata, enc->extradata, enc->extradata_size);
    st->codecpar->extradata_size = enc->extradata_size;
  }
  Check(avlib::avformat.avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE), "creating the file");
  Check(avlib::avformat.avformat_write_header(out, nullptr), "the header");
  AVPacket* pkt = avlib::avcodec.av_packet_alloc();
  Check(avlib::avcodec.av_new_packet(pkt, size), "the packet");
  std::memcpy(pkt->data, encoded.data(), size);
  pkt->stream_index = 0;
  // Rescaled only after the header is written, since writing it may change the stream's time base;
  // at 1/1000, a pts of 1000000 becomes 1000.
  pkt->pts = pkt->dts = avlib::avutil.av_rescale_q(sub.pts, AV_TIME_BASE_Q, st->time_base);
  pkt->duration = sub.end_display_time;
  pkt->flags |= AV_PKT_FLAG_KEY;
  Check(avlib::avformat.av_interleaved_write_frame(out, pkt), "writing");
  Check(avlib::avformat.av_write_trailer(out), "the trailer");
  avlib::avcodec.av_packet_free(&pkt);
  avlib::avformat.avio_closep(&out->pb);
  avlib::avformat.avformat_free_context(out);
  avlib::avcodec.avcodec_free_context(&enc);
}

}  // namespace

std::vector<Cue> AlphaCues() { return Cues("Alpha"); }
std::vector<Cue> BetaCues() { return Cues("Beta"); }

// Any codec other than "srt" gets the ASS file with BetaCues; the name also goes to -c:s and into
// the file name.
std::string TextSubtitleMkv(const std::string& dir, const std::string& codec) {
  const bool srt = codec == "srt";
  const std::string subtitles = srt ? WriteSrt(dir, AlphaCues()) : WriteAss(dir, BetaCues());
  const std::string path = dir + "/text-" + codec + ".mkv";
  Ffmpeg(kPictureAndTone + "-i " + ShellQuote(subtitles) + " " + kPictureAndToneCodecs + "-map 2 -c:s " + codec + " " +
         ShellQuote(path));
  return path;
}

// Input 2 is the SRT file and input 3 the ASS file, so subtitle stream 0 is SRT and stream 1 ASS.
std::string TwoSubtitleStreamsMkv(const std::string& dir) {
  const std::string path = dir + "/two-subtitles.mkv";
  Ffmpeg(kPictureAndTone + "-i " + ShellQuote(WriteSrt(dir, AlphaCues())) + " -i " +
         ShellQuote(WriteAss(dir, BetaCues())) + " " + kPictureAndToneCodecs + "-map 2 -map 3 -c:s:0 srt -c:s:1 ass " +
         ShellQuote(path));
  return path;
}

std::string AudioAndSubtitlesMkv(const std::string& dir) {
  const std::string path = dir + "/audio-subtitles.mkv";
  Ffmpeg(kTone + "-i " + ShellQuote(WriteSrt(dir, AlphaCues())) + " -map 0 -map 1 -c:a aac -c:s srt " +
         ShellQuote(path));
  return path;
}

// With the header's numbers the opaque area spans x 42 to 69 and y 32 to 43; the middle is (42 +
// 70) / 2 = 56, so x 55 is red and x 56 blue.
int64_t BitmapColourAt(int x, int y) {
  const int left = kBitmapX + kBitmapBorder, right = kBitmapX + kBitmapWidth - kBitmapBorder;
  const int top = kBitmapY + kBitmapBorder, bottom = kBitmapY + kBitmapHeight - kBitmapBorder;
  if (x < left || x >= right || y < top || y >= bottom) return -1;
  return x < (left + right) / 2 ? 0xFF0000 : 0x0000FF;
}

// The dvdsub stream is copied unchanged, not re-encoded, from input 2.
std::string BitmapSubtitleMkv(const std::string& dir) {
  const std::string subtitles = dir + "/dvdsub.mkv";
  WriteDvdSubtitles(subtitles);
  const std::string path = dir + "/bitmap.mkv";
  Ffmpeg(kPictureAndTone + "-i " + ShellQuote(subtitles) + " " + kPictureAndToneCodecs + "-map 2 -c:s copy " +
         ShellQuote(path));
  return path;
}

}  // namespace subtitle_media
