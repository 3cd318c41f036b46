// The registry of the program's own URL schemes and formats, exercised with
// records defined here and driven through the real media libraries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "avlib/avlib.h"

namespace {

using avlib::URLSchemeContext;
using avlib::URLSchemeRecord;

// ---- "memtest:<address>": reads a registered in-memory file --------------------------

struct MemFile {
  // The complete content the scheme serves; MemRead copies from it and MemSeek reports its length
  // for AVSEEK_SIZE.
  std::vector<uint8_t> bytes;
};
// Per-connection state, stored in the context's priv_data, which kMemScheme sizes as
// sizeof(MemCursor); pos is the offset of the next byte to read.
struct MemCursor {
  MemFile* file;
  int64_t pos;
};
// Counts of each callback's calls, reset in SetUp and again inside tests so that each expectation
// counts only the calls of the step it checks.
struct SchemeCalls {
  int open = 0, read = 0, seek = 0, close = 0;
};
SchemeCalls calls;

// Valid only for contexts opened through kMemScheme, whose private data is exactly one MemCursor.
MemCursor* Cursor(URLSchemeContext* h) { return static_cast<MemCursor*>(h->priv_data); }

// Only looks the number up: an address that is not registered is never followed.
int MemOpen(URLSchemeContext* h, const char* url, int, AVDictionary**) {
  ++calls.open;
  // The digits after the prefix are the object's address in decimal, as MemUrl writes it;
  // std::stoll throws on text with no leading number and on overflow, and both become EINVAL.
  int64_t key = 0;
  try {
    key = std::stoll(std::string(url).substr(std::strlen("memtest:")));
  } catch (...) {
    return AVERROR(EINVAL);
  }
  // Only an address registered as it stands resolves; the tests show that one pointing eight bytes
  // inside a registered object, or one registered and then unregistered, gives null.
  auto* file = static_cast<MemFile*>(avlib::ResolveUrlObject(key));
  if (!file) return AVERROR(EINVAL);
  *Cursor(h) = {file, 0};
  return 0;
}

int MemRead(URLSchemeContext* h, unsigned char* buf, int size) {
  ++calls.read;
  MemCursor* c = Cursor(h);
  // A seek past the end is allowed, so pos may exceed the size; clamping to 0 keeps n from going
  // negative, e.g. size 100 and pos 150 gives left 0 and n 0.
  int64_t left = std::max<int64_t>(static_cast<int64_t>(c->file->bytes.size()) - c->pos, 0);
  int n = static_cast<int>(std::min<int64_t>(size, left));
  std::memcpy(buf, c->file->bytes.data() + c->pos, static_cast<size_t>(n));
  c->pos += n;
  return n;  // 0 at the end
}

int64_t MemSeek(URLSchemeContext* h, int64_t pos, int whence) {
  ++calls.seek;
  MemCursor* c = Cursor(h);
  const auto size = static_cast<int64_t>(c->file->bytes.size());
  // AVSEEK_FORCE is masked off so a forced seek behaves like a plain one; AVSEEK_SIZE returns the
  // length without moving the cursor.
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return size;
    case SEEK_SET: break;
    case SEEK_CUR: pos += c->pos; break;
    case SEEK_END: pos += size; break;
    default: return AVERROR(EINVAL);
  }
  // Only negative targets are refused; a target beyond the end is kept and later reads return 0.
  if (pos < 0) return AVERROR(EINVAL);
  return c->pos = pos;
}

int MemClose(URLSchemeContext*) {
  ++calls.close;
  return 0;
}

// No write callback is given, so this scheme can serve reads only; the private-data size lets each
// connection hold one MemCursor.
const URLSchemeRecord kMemScheme = {"memtest", MemOpen, MemRead, nullptr, MemSeek, MemClose, nullptr,
                                    sizeof(MemCursor), nullptr};

// The pointer is written as a decimal intptr_t, the form MemOpen parses back with std::stoll.
std::string MemUrl(const void* object) { return "memtest:" + std::to_string(reinterpret_cast<intptr_t>(object)); }

// A 16-bit mono WAV file: 44-byte header, then `pcm`.
std::vector<uint8_t> MakeWav(const std::vector<uint8_t>& pcm, uint32_t rate) {
  std::vector<uint8_t> out;
  auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(t[i]));
  };
  auto le = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // The RIFF size counts everything after its own eight bytes: 36 header bytes plus the samples,
  // e.g. 64000 PCM bytes give 64036.
  tag("RIFF"), le(36 + static_cast<uint32_t>(pcm.size()), 4), tag("WAVE");
  // The format chunk is 16 bytes: format 1 (integer PCM), one channel, the rate, byte rate rate *
  // 2 for 16-bit mono (32000 at 16 kHz), block align 2 and 16 bits per sample.
  tag("fmt "), le(16, 4), le(1, 2), le(1, 2), le(rate, 4), le(rate * 2, 4), le(2, 2), le(16, 2);
  tag("data"), le(static_cast<uint32_t>(pcm.size()), 4);
  out.insert(out.end(), pcm.begin(), pcm.end());
  return out;
}

// ---- "testfmt": a demuxer of one pcm_s16le stream and three known packets --------------

const std::vector<std::vector<uint8_t>> kPackets = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};

// Used both for the demuxer's stream and for the muxer's output stream; with a time base of
// 1/8000, timestamps count samples.
void SetPcmMono8k(AVStream* st) {
  st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  st->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
  st->codecpar->sample_rate = 8000;
  avlib::avutil.av_channel_layout_default(&st->codecpar->ch_layout, 1);
  st->time_base = {1, 8000};
}

int TestReadHeader(AVFormatContext* s) {
  AVStream* st = avlib::avformat.avformat_new_stream(s, nullptr);
  if (!st) return AVERROR(ENOMEM);
  SetPcmMono8k(st);
  return 0;
}

// priv_data holds one int (priv_data_size), which libavformat allocates zeroed, so the first call
// returns packet 0. Each call returns the next packet of kPackets and returns AVERROR_EOF after
// the third.
int TestReadPacket(AVFormatContext* s, AVPacket* pkt) {
  int& next = *static_cast<int*>(s->priv_data);
  if (next >= static_cast<int>(kPackets.size())) return AVERROR_EOF;
  const auto& bytes = kPackets[static_cast<size_t>(next)];
  int ret = avlib::avcodec.av_new_packet(pkt, static_cast<int>(bytes.size()));
  if (ret < 0) return ret;
  std::memcpy(pkt->data, bytes.data(), bytes.size());
  pkt->stream_index = 0;
  // Each 4-byte packet holds two 16-bit mono samples, so timestamps step by 2: 0, 2, 4.
  pkt->pts = pkt->dts = next * 2;
  ++next;
  return 0;
}

AVInputFormat MakeTestInputFormat() {
  AVInputFormat f{};
  // A comma-separated list of names; FindInputFormat matches any of them without regard to case.
  f.name = "testfmt,tfmt";
  f.long_name = "registry test demuxer";
  // AVFMT_NOFILE means no byte connection is opened, so the URL passed to OpenInput is never used.
  f.flags = AVFMT_NOFILE;
  f.priv_data_size = sizeof(int);
  f.read_header = TestReadHeader;
  f.read_packet = TestReadPacket;
  return f;
}
const AVInputFormat kTestInput = MakeTestInputFormat();

// ---- "testout": a muxer that records what it is given ---------------------------------------

std::vector<std::string> muxed;

std::string Hex(const uint8_t* data, int size) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  // Two lowercase hex digits per byte, e.g. {9, 10, 11, 12} gives "090a0b0c".
  for (int i = 0; i < size; ++i) s += {digits[data[i] >> 4], digits[data[i] & 15]};
  return s;
}

AVOutputFormat MakeTestOutputFormat() {
  AVOutputFormat f{};
  f.name = "testout";
  f.long_name = "registry test muxer";
  f.flags = AVFMT_NOFILE;
  f.audio_codec = AV_CODEC_ID_PCM_S16LE;
  // Each callback appends one entry to muxed and then yields 0 through the comma operator, so the
  // test can check the order of header, packets and trailer.
  f.write_header = [](AVFormatContext*) { return muxed.push_back("header"), 0; };
  f.write_packet = [](AVFormatContext*, AVPacket* pkt) { return muxed.push_back(Hex(pkt->data, pkt->size)), 0; };
  f.write_trailer = [](AVFormatContext*) { return muxed.push_back("trailer"), 0; };
  return f;
}
const AVOutputFormat kTestOutput = MakeTestOutputFormat();

// Reads every packet; returns their bytes end to end and the final result.
int ReadAll(AVFormatContext* s, std::vector<std::vector<uint8_t>>& packets) {
  AVPacket* pkt = avlib::avcodec.av_packet_alloc();
  int ret;
  // The bytes are copied before av_packet_unref releases them; the loop ends at the first negative
  // result, which the function returns.
  while ((ret = avlib::avformat.av_read_frame(s, pkt)) >= 0) {
    packets.emplace_back(pkt->data, pkt->data + pkt->size);
    avlib::avcodec.av_packet_unref(pkt);
  }
  avlib::avcodec.av_packet_free(&pkt);
  return ret;
}

// The scheme and formats are registered once for the whole suite and removed after it. kTestInput
// is added twice to check that the registry keeps it only once.
class RegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    avlib::LoadAVLibraries();
    avlib::AddURLScheme(&kMemScheme);
    avlib::AddInputFormat(&kTestInput);
    avlib::AddInputFormat(&kTestInput);  // kept once
    avlib::AddOutputFormat(&kTestOutput);
  }
  static void TearDownTestSuite() {
    avlib::RemoveURLScheme(&kMemScheme);
    avlib::RemoveInputFormat(&kTestInput);
    avlib::RemoveOutputFormat(&kTestOutput);
  }
  void SetUp() override {
    // Counters and the muxer's record are shared globals, so each test starts from zero.
    calls = {};
    muxed.clear();
  }
};

TEST_F(RegistryTest, SchemeReadsRegisteredObjectThroughCallbacks) {
  // 16-bit mono at 16 kHz is 32000 bytes per second, so 64000 bytes is 2 s. The pattern varies
  // from byte to byte, so reordered or repeated pieces would fail the comparison.
  std::vector<uint8_t> pcm(64000);  // 2 s at 16 kHz, more than one I/O buffer
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i * 37 + i / 256);
  MemFile file{MakeWav(pcm, 16000)};
  // MemOpen resolves only registered addresses, so registration must come before OpenInput.
  avlib::RegisterUrlObject(&file);

  AVFormatContext* s = nullptr;
  // No format is given, so the library probes the bytes the scheme reads and picks wav.
  ASSERT_EQ(avlib::OpenInput(&s, MemUrl(&file).c_str(), nullptr, nullptr), 0);
  EXPECT_STREQ(s->iformat->name, "wav");
  ASSERT_EQ(s->nb_streams, 1u);
  EXPECT_EQ(s->streams[0]->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(s->streams[0]->codecpar->codec_id, AV_CODEC_ID_PCM_S16LE);

  std::vector<std::vector<uint8_t>> packets;
  EXPECT_EQ(ReadAll(s, packets), AVERROR_EOF);
  std::vector<uint8_t> data;
  for (const auto& p : packets) data.insert(data.end(), p.begin(), p.end());
  // The joined packets equal the samples alone, so the 44-byte header was consumed and nothing was
  // lost across the many scheme reads.
  EXPECT_EQ(data, pcm);
  EXPECT_EQ(calls.open, 1);
  EXPECT_GT(calls.read, 1);
  EXPECT_GT(calls.seek, 0);

  avlib::CloseInput(&s);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(calls.close, 1);
  avlib::UnregisterUrlObject(&file);

  // The demuxer rejects what the scheme opened: the scheme is closed and nothing is left behind.
  MemFile junk{std::vector<uint8_t>(100, 'x')};
  avlib::RegisterUrlObject(&junk);
  calls = {};
  // 100 bytes of 'x' forced through the wav demuxer fail with AVERROR_INVALIDDATA; the counts show
  // the scheme was opened and closed exactly once.
  EXPECT_EQ(avlib::OpenInput(&s, MemUrl(&junk).c_str(), avlib::FindInputFormat("wav"), nullptr), AVERROR_INVALIDDATA);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(calls.open, 1);
  EXPECT_EQ(calls.close, 1);
  avlib::UnregisterUrlObject(&junk);
}

TEST_F(RegistryTest, UnregisteredAddressIsRejectedWithoutBeingFollowed) {
  MemFile file{MakeWav(std::vector<uint8_t>(64), 8000)};
  // gone copies file's bytes, so it would parse as a valid WAV if its address were followed after
  // being unregistered.
  MemFile gone{file.bytes};
  avlib::RegisterUrlObject(&file);
  avlib::RegisterUrlObject(&gone);
  avlib::UnregisterUrlObject(&gone);
  EXPECT_EQ(avlib::ResolveUrlObject(reinterpret_cast<intptr_t>(&file)), &file);

  // Each URL must fail in MemOpen: an interior address, an address no longer registered, a small
  // number, and text that is not a number.
  const std::string urls[] = {
      MemUrl(reinterpret_cast<const char*>(&file) + 8),  // inside a registered object
      MemUrl(&gone),                                     // unregistered again
      "memtest:16",                                      // would fault if followed
      "memtest:notanumber",
  };
  // Each URL is tried both with a null context and with one the caller allocated, and both must
  // end with s null.
  for (const std::string& url : urls)
    for (bool contextGiven : {false, true}) {
      SCOPED_TRACE(url + (contextGiven ? " into the caller's context" : ""));
      calls = {};
      // A context the caller made is freed on failure, as avformat_open_input does.
      AVFormatContext* s = contextGiven ? avlib::avformat.avformat_alloc_context() : nullptr;
      EXPECT_EQ(avlib::OpenInput(&s, url.c_str(), nullptr, nullptr), AVERROR(EINVAL));
      EXPECT_EQ(s, nullptr);
      EXPECT_EQ(calls.open, 1);
      // Only open ran: a failed open is not followed by a close.
      EXPECT_EQ(calls.read + calls.seek + calls.close, 0);
    }
  avlib::UnregisterUrlObject(&file);
  EXPECT_EQ(avlib::ResolveUrlObject(reinterpret_cast<intptr_t>(&file)), nullptr);
}

TEST_F(RegistryTest, DisabledRegistryLeavesEverythingToFFmpeg) {
  MemFile file{MakeWav(std::vector<uint8_t>(64), 8000)};
  avlib::RegisterUrlObject(&file);
  // With the registry off, the memtest scheme and both test formats are unknown to lookups, so
  // OpenInput fails inside FFmpeg without calling MemOpen.
  avlib::SetRegistryEnabled(false);
  AVFormatContext* s = nullptr;
  EXPECT_LT(avlib::OpenInput(&s, MemUrl(&file).c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(calls.open, 0);
  EXPECT_EQ(avlib::FindInputFormat("testfmt"), nullptr);
  EXPECT_EQ(avlib::FindOutputFormat("testout"), nullptr);
  // Re-enabled before the test ends so that later tests in the suite see the registered formats
  // again.
  avlib::SetRegistryEnabled(true);
  EXPECT_EQ(avlib::FindInputFormat("testfmt"), &kTestInput);
  avlib::UnregisterUrlObject(&file);
}

TEST_F(RegistryTest, FormatLookupsPreferRegistryThenFFmpeg) {
  EXPECT_EQ(avlib::FindInputFormat("testfmt"), &kTestInput);
  EXPECT_EQ(avlib::FindInputFormat("TFMT"), &kTestInput);  // any element of the name list, any case
  EXPECT_EQ(avlib::FindOutputFormat("testout"), &kTestOutput);
  // Names the registry does not hold resolve to FFmpeg's own formats, the same pointers its
  // lookups return.
  const AVInputFormat* wav = avlib::FindInputFormat("wav");
  ASSERT_NE(wav, nullptr);
  EXPECT_EQ(wav, avlib::avformat.av_find_input_format("wav"));
  const AVOutputFormat* null = avlib::FindOutputFormat("null");
  ASSERT_NE(null, nullptr);
  EXPECT_EQ(null, avlib::avformat.av_guess_format("null", nullptr, nullptr));
  EXPECT_EQ(avlib::FindInputFormat("no-such-format"), nullptr);

  // Added twice but kept once: one removal is enough.
  avlib::RemoveInputFormat(&kTestInput);
  EXPECT_EQ(avlib::FindInputFormat("testfmt"), nullptr);
  avlib::AddInputFormat(&kTestInput);
}

TEST_F(RegistryTest, RegisteredInputFormatDeliversItsPackets) {
  AVFormatContext* s = nullptr;
  ASSERT_EQ(avlib::OpenInput(&s, "nothing", avlib::FindInputFormat("testfmt"), nullptr), 0);
  ASSERT_EQ(s->nb_streams, 1u);
  EXPECT_EQ(s->streams[0]->codecpar->sample_rate, 8000);
  std::vector<std::vector<uint8_t>> packets;
  EXPECT_EQ(ReadAll(s, packets), AVERROR_EOF);
  EXPECT_EQ(packets, kPackets);
  avlib::CloseInput(&s);
  EXPECT_EQ(s, nullptr);
}

TEST_F(RegistryTest, RegisteredOutputFormatReceivesWrittenPackets) {
  AVFormatContext* oc = nullptr;
  // The muxer is chosen by its short name alone; no filename is needed because it is AVFMT_NOFILE.
  ASSERT_EQ(avlib::AllocOutputContext(&oc, nullptr, "testout", nullptr), 0);
  EXPECT_EQ(oc->oformat, &kTestOutput);
  AVStream* st = avlib::avformat.avformat_new_stream(oc, nullptr);
  ASSERT_NE(st, nullptr);
  SetPcmMono8k(st);
  ASSERT_GE(avlib::avformat.avformat_write_header(oc, nullptr), 0);
  AVPacket* pkt = avlib::avcodec.av_packet_alloc();
  for (size_t i = 0; i < kPackets.size(); ++i) {
    ASSERT_EQ(avlib::avcodec.av_new_packet(pkt, static_cast<int>(kPackets[i].size())), 0);
    std::memcpy(pkt->data, kPackets[i].data(), kPackets[i].size());
    pkt->stream_index = 0;
    // Timestamps and durations of two samples match the two 16-bit samples in each 4-byte packet.
    pkt->pts = pkt->dts = static_cast<int64_t>(i) * 2;
    pkt->duration = 2;
    ASSERT_EQ(avlib::avformat.av_interleaved_write_frame(oc, pkt), 0);
  }
  avlib::avcodec.av_packet_free(&pkt);
  EXPECT_EQ(avlib::avformat.av_write_trailer(oc), 0);
  avlib::avformat.avformat_free_context(oc);
  // The muxer received the header, then each packet's bytes in order, then the trailer.
  EXPECT_EQ(muxed, (std::vector<std::string>{"header", "01020304", "05060708", "090a0b0c", "trailer"}));
}

}  // namespace
