// "air": a one-stream audio input over the ALAC packets a host receives
// itself and puts into a packet queue. The input's URL is the decimal address
// of a TAirAudioSource registered through TAirSourceUrl; its text gives the
// stream's parameters, from which the decoder's configuration (the ALAC
// "magic cookie") is built.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/intreadwrite.h>
}

#include "avlib/avlib.h"
#include "protocols/protocols.h"
#include "protocols/schemes.h"

namespace protocols {

const char kAirSourceKind[] = "air-source";

namespace {

constexpr int kCookieSize = 36;
// How long a read waits in the queue before it looks whether its reader was
// stopped: a stop cannot reach the queue, which belongs to the host.
constexpr std::chrono::milliseconds kWaitSlice{20};
// Bounds beyond which the numbers describe no stream the decoder can take.
constexpr uint32_t kMaxChannels = 8;
constexpr uint32_t kMaxSampleRate = 768000;
constexpr uint32_t kMaxFrameLength = 4096 * 4096;

// The twelve numbers of the parameter text, in their order.
struct TAirParameters {
  uint32_t payloadType;
  uint32_t frameLength;
  uint32_t compatibleVersion;  // read, not passed on
  uint32_t bitDepth;
  uint32_t riceHistoryMult;
  uint32_t riceInitialHistory;
  uint32_t riceLimit;
  uint32_t numChannels;
  uint32_t maxRun;  // read, not passed on
  uint32_t maxFrameBytes;
  uint32_t avgBitRate;
  uint32_t sampleRate;
};
constexpr int kParameterCount = sizeof(TAirParameters) / sizeof(uint32_t);
static_assert(kParameterCount == 12 && sizeof(TAirParameters) == 12 * sizeof(uint32_t));

// The open input's private block.
struct TAirContext {
  TAirParameters params;
  avlib::TAVPacketQueue* queue;  // the host's
};

// The text's numbers into `params`: unsigned decimal numbers of 32 bits,
// separated (and possibly surrounded) by blanks, exactly twelve of them.
bool ParseParameters(const char* text, TAirParameters* params) {
  uint32_t out[kParameterCount];
  const char* p = text;
  for (int i = 0; i < kParameterCount; ++i) {
    while (*p == ' ') ++p;
    if (*p < '0' || *p > '9') return false;
    uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      value = value * 10 + static_cast<uint64_t>(*p - '0');
      if (value > UINT32_MAX) return false;
    }
    if (*p != ' ' && *p != '\0') return false;
    out[i] = static_cast<uint32_t>(value);
  }
  while (*p == ' ') ++p;
  if (*p != '\0') return false;
  std::memcpy(params, out, sizeof out);
  return true;
}

// The source the URL names: the whole text is an unsigned 64-bit decimal
// number, looked up among the registered sources and never followed otherwise.
const TAirAudioSource* ResolveSource(AVFormatContext* s) {
  const char* url = s->url ? s->url : "";
  const auto* source = static_cast<const TAirAudioSource*>(avlib::ResolveUrlObjectText(url, kAirSourceKind));
  if (!source) avlib::avutil.av_log(s, AV_LOG_ERROR, "air: '%s' names no registered source\n", url);
  return source;
}

AVSampleFormat SampleFormatOf(uint32_t bitDepth) {
  switch (bitDepth) {
    case 8:
      return AV_SAMPLE_FMT_U8;
    case 16:
      return AV_SAMPLE_FMT_S16;
    case 24:
    case 32:
      return AV_SAMPLE_FMT_S32;
    default:
      return AV_SAMPLE_FMT_NONE;
  }
}

// The parameters the stream cannot be made of, logged; true when they are usable.
bool CheckParameters(AVFormatContext* s, const TAirParameters& p) {
  const char* fault = nullptr;
  if (p.payloadType != 96)
    fault = "the payload type is not 96";
  else if (SampleFormatOf(p.bitDepth) == AV_SAMPLE_FMT_NONE)
    fault = "the bit depth is not 8, 16, 24 or 32";
  else if (p.numChannels == 0 || p.numChannels > kMaxChannels)
    fault = "the channel count is not 1 to 8";
  else if (p.sampleRate == 0 || p.sampleRate > kMaxSampleRate)
    fault = "the sample rate is not 1 to 768000";
  else if (p.frameLength == 0 || p.frameLength > kMaxFrameLength)
    fault = "the frame length is not 1 to 16777216";
  if (fault) avlib::avutil.av_log(s, AV_LOG_ERROR, "air: %s\n", fault);
  return !fault;
}

// The ALAC decoder's configuration, big-endian. The compatible version and
// the maximum run are always 0.
void WriteCookie(uint8_t* cookie, const TAirParameters& p) {
  AV_WB32(cookie, kCookieSize);
  std::memcpy(cookie + 4, "alac", 4);
  AV_WB32(cookie + 8, 0);  // version and flags
  AV_WB32(cookie + 12, p.frameLength);
  cookie[16] = 0;
  cookie[17] = static_cast<uint8_t>(p.bitDepth);
  cookie[18] = static_cast<uint8_t>(p.riceHistoryMult);
  cookie[19] = static_cast<uint8_t>(p.riceInitialHistory);
  cookie[20] = static_cast<uint8_t>(p.riceLimit);
  cookie[21] = static_cast<uint8_t>(p.numChannels);
  AV_WB16(cookie + 22, 0);
  AV_WB32(cookie + 24, p.maxFrameBytes);
  AV_WB32(cookie + 28, p.avgBitRate);
  AV_WB32(cookie + 32, p.sampleRate);
}

int AirReadHeader(AVFormatContext* s) {
  auto* c = static_cast<TAirContext*>(s->priv_data);
  const TAirAudioSource* source = ResolveSource(s);
  if (!source) return AVERROR(EINVAL);
  if (!source->FormatParameters || !ParseParameters(source->FormatParameters, &c->params)) {
    avlib::avutil.av_log(s, AV_LOG_ERROR, "air: the format parameters '%s' are not twelve numbers\n",
                         source->FormatParameters ? source->FormatParameters : "");
    return AVERROR_INVALIDDATA;
  }
  if (!CheckParameters(s, c->params)) return AVERROR_INVALIDDATA;
  if (!source->PacketQueue) {
    avlib::avutil.av_log(s, AV_LOG_ERROR, "air: the source has no packet queue\n");
    return AVERROR(EINVAL);
  }
  c->queue = source->PacketQueue;

  AVStream* st = avlib::avformat.avformat_new_stream(s, nullptr);
  if (!st) return AVERROR(ENOMEM);
  // Timestamps are wall-clock microseconds (what avpriv_set_pts_info would set).
  st->time_base = AVRational{1, 1000000};
  st->pts_wrap_bits = 64;
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = AV_CODEC_ID_ALAC;
  par->sample_rate = static_cast<int>(c->params.sampleRate);
  avlib::avutil.av_channel_layout_default(&par->ch_layout, static_cast<int>(c->params.numChannels));
  par->format = SampleFormatOf(c->params.bitDepth);
  par->frame_size = static_cast<int>(c->params.frameLength);
  par->bits_per_raw_sample = static_cast<int>(c->params.bitDepth);

  // Freed with the stream when the input closes (or its open fails).
  auto* cookie = static_cast<uint8_t*>(avlib::avutil.av_mallocz(kCookieSize + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!cookie) return AVERROR(ENOMEM);
  WriteCookie(cookie, c->params);
  par->extradata = cookie;
  par->extradata_size = kCookieSize;
  return 0;
}

// The next packet the host queued, waited for in slices so that a stop of
// the reader (its interrupt callback) ends the wait. An aborted queue is the
// end of the input.
int AirReadPacket(AVFormatContext* s, AVPacket* pkt) {
  auto* c = static_cast<TAirContext*>(s->priv_data);
  for (;;) {
    const AVIOInterruptCB& stop = s->interrupt_callback;
    if (stop.callback && stop.callback(stop.opaque)) return AVERROR_EXIT;
    const int got = c->queue->GetFor(pkt, kWaitSlice, nullptr);
    if (got < 0) return AVERROR_EOF;
    if (got > 0) break;
  }
  // Whatever times the host gave the packet are in no time base known here.
  pkt->pts = avlib::avutil.av_gettime();
  pkt->dts = AV_NOPTS_VALUE;
  pkt->duration = 0;
  pkt->stream_index = 0;
  return pkt->size;
}

int AirReadClose(AVFormatContext*) { return 0; }  // the queue is the host's

AVInputFormat MakeAirInputFormat() {
  AVInputFormat f{};
  f.name = "air";
  // No file; and no seeking, which without a file would reach for one.
  f.flags = AVFMT_NOFILE | AVFMT_NOBINSEARCH | AVFMT_NOGENSEARCH | AVFMT_NO_BYTE_SEEK;
  f.priv_data_size = sizeof(TAirContext);
  f.read_header = AirReadHeader;
  f.read_packet = AirReadPacket;
  f.read_close = AirReadClose;
  return f;
}

}  // namespace

const AVInputFormat kAirInputFormat = MakeAirInputFormat();

}  // namespace protocols
