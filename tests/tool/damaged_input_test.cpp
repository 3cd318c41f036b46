// Damaged inputs and faulty streams, each converted by the tool library and
// by the ffmpeg program: both succeed or both fail, and on success they give
// the same streams and durations. A failure comes through the error
// callback with the reason in an error-level log line. The inputs are made
// here: clean media from the ffmpeg program, then byte patches, and HTTP
// servers on 127.0.0.1 that break off.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/test_support.h"
#include "tool_harness.h"

namespace {

using namespace tool_harness;
using testing_support::HttpServer;
using testing_support::ReadFile;
using testing_support::WriteFile;

using Bytes = std::vector<char>;

size_t Find(const Bytes& bytes, const std::string& pattern, size_t from = 0) {
  const auto at = std::search(bytes.begin() + static_cast<long>(from), bytes.end(), pattern.begin(), pattern.end());
  return at == bytes.end() ? std::string::npos : static_cast<size_t>(at - bytes.begin());
}

// FLAC's STREAMINFO: after "fLaC" and the block header, 20 bits of sample
// rate, 3 of channels - 1, 5 of bits per sample - 1 and 36 of the sample count.
Bytes PatchStreamInfo(Bytes flac, int64_t rate, int channels, int bits) {
  constexpr size_t kAt = 8 + 10;
  uint64_t packed = 0;
  for (int i = 0; i < 8; ++i) packed = packed << 8 | static_cast<uint8_t>(flac[kAt + i]);
  const uint64_t samples = packed & ((uint64_t{1} << 36) - 1);
  if (rate < 0) rate = static_cast<int64_t>(packed >> 44);
  if (channels < 0) channels = static_cast<int>((packed >> 41) & 7) + 1;
  if (bits < 0) bits = static_cast<int>((packed >> 36) & 31) + 1;
  packed = static_cast<uint64_t>(rate) << 44 | static_cast<uint64_t>(channels - 1) << 41 |
           static_cast<uint64_t>(bits - 1) << 36 | samples;
  for (int i = 7; i >= 0; --i, packed >>= 8) flac[kAt + i] = static_cast<char>(packed & 0xff);
  return flac;
}

std::string Playlist(const std::vector<std::string>& entries) {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n";
  for (const std::string& entry : entries) text += entry == "|" ? "#EXT-X-DISCONTINUITY\n" : "#EXTINF:2.0,\n" + entry + "\n";
  return text + "#EXT-X-ENDLIST\n";
}

void Write(const std::string& path, const std::string& text) { WriteFile(path, Bytes(text.begin(), text.end())); }

struct Case {
  const char* name;
  const char* args;    // {name} is a file of the fixture directory, {http} the faulty server, {out} the output
  const char* reason;  // on failure: what the error-level log says
};

const Case kCases[] = {
    // Times that go back or jump: corrected at the input (HLS) or at the muxer.
    {"HLS discontinuity going back, copied", "-i {disc.m3u8} -c copy {out}", nullptr},
    {"HLS discontinuity going back, transcoded", "-i {disc.m3u8} -c:v mpeg4 -c:a mp2 {out}", nullptr},
    {"HLS repeating one segment 50 times, copied", "-i {repeat.m3u8} -c copy {out}", nullptr},
    {"HLS repeating one segment 50 times, transcoded", "-i {repeat.m3u8} -c:v mpeg4 -c:a mp2 {out}", nullptr},
    {"HLS segment with a damaged SPS, copied", "-i {badsps.m3u8} -c copy {out}", nullptr},
    {"HLS segment with a damaged SPS, transcoded", "-i {badsps.m3u8} -c:v mpeg4 -c:a mp2 {out}", nullptr},
    {"FLAC with a 4 KiB range repeated, transcoded", "-i {repeated.flac} -c:a flac {out}", nullptr},
    {"FLAC with a 4 KiB range repeated, copied", "-i {repeated.flac} -c:a copy {out}", nullptr},
    {"FLAC claiming the largest sample rate", "-i {fastest.flac} -c:a flac {out}", nullptr},
    // Pictures that fail to decode cost those pictures, not the run.
    {"VP8 key frame claiming 16383x16383", "-i {huge-vp8.webm} -c:v mpeg4 -c:a mp2 {out}", nullptr},
    {"Matroska declaring 65535x65535 pictures", "-i {huge-mkv.mkv} -c:v mpeg4 -c:a mp2 {out}", nullptr},
    // The picture size is known only from the first picture decoded.
    {"transport stream whose first SPS are damaged", "-i {late-sps.ts} -c:v mpeg4 -c:a mp2 {out}", nullptr},
    // Read errors end the input; what was read is kept.
    {"HTTP connection closed in the middle of a transport stream", "-i {http}/cut.ts -c copy {out}", nullptr},
    {"HTTP Content-Length promising more than the body", "-i {http}/short.ts -c:v mpeg4 -c:a mp2 {out}", nullptr},
    // Nothing sensible can come out: the run fails with the reason.
    {"FLAC with sample rate 0", "-i {rate0.flac} -c:a flac {out}", "Sample rate 0 invalid"},
    {"FLAC header of 8 channels of 32 bits", "-i {wide.flac} -c:a flac {out}", "decoding errors"},
    {"SubRip with invalid UTF-8", "-i {bad-utf8.srt} {out}", "decoding errors"},
};

class DamagedInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(testing_support::TempDir() + "/damaged");
    std::filesystem::create_directories(*dir_);
    const std::string d = *dir_ + "/";
    // HLS: three 2 s segments of H.264 and AAC, in playlists that go back,
    // repeat, or name a segment whose SPS is damaged.
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25:duration=6 -f lavfi -i sine=duration=6 -c:v libx264 "
                       "-pix_fmt yuv420p -g 25 -c:a aac -f hls -hls_time 2 -hls_list_size 0 -hls_segment_filename " +
                       d + "seg%d.ts " + d + "clean.m3u8"));
    Write(d + "disc.m3u8", Playlist({"seg2.ts", "|", "seg0.ts", "seg1.ts"}));
    Write(d + "repeat.m3u8", Playlist(std::vector<std::string>(50, "seg0.ts")));
    Bytes segment = ReadFile(d + "seg1.ts");
    const size_t sps = Find(segment, std::string("\0\0\0\1\x67", 5));
    ASSERT_NE(sps, std::string::npos);
    for (size_t i = sps + 5; i < sps + 13; ++i) segment[i] = static_cast<char>(~segment[i]);
    WriteFile(d + "badsps.ts", segment);
    Write(d + "badsps.m3u8", Playlist({"seg0.ts", "badsps.ts", "seg2.ts"}));
    // Damaged SPS for the first 8 s: the stream's size is unknown when it opens.
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25:duration=12 -f lavfi -i sine=duration=12 -c:v libx264 "
                       "-pix_fmt yuv420p -g 25 -c:a aac " + d + "long.ts"));
    Bytes late = ReadFile(d + "long.ts");
    for (size_t at = 0, n = 0; n < 8 && (at = Find(late, std::string("\0\0\0\1\x67", 5), at + 1)) != std::string::npos; ++n)
      for (size_t i = at + 5; i < at + 13; ++i) late[i] = static_cast<char>(~late[i]);
    WriteFile(d + "late-sps.ts", late);

    // FLAC: a header claiming what the frames are not, and a range repeated.
    ASSERT_TRUE(Ffmpeg("-f lavfi -i sine=duration=6 -c:a flac " + d + "tone.flac"));
    const Bytes flac = ReadFile(d + "tone.flac");
    WriteFile(d + "rate0.flac", PatchStreamInfo(flac, 0, -1, -1));
    WriteFile(d + "fastest.flac", PatchStreamInfo(flac, (1 << 20) - 1, -1, -1));
    WriteFile(d + "wide.flac", PatchStreamInfo(flac, -1, 8, 32));
    Bytes repeated(flac.begin(), flac.begin() + static_cast<long>(flac.size() / 2));
    repeated.insert(repeated.end(), flac.begin() + static_cast<long>(flac.size() / 2 - 4096), flac.end());
    WriteFile(d + "repeated.flac", repeated);

    // VP8 in WebM whose third key frame claims 16383x16383 (14-bit sizes
    // after the start code 9d 01 2a).
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25:duration=6 -f lavfi -i sine=duration=6 -c:v libvpx "
                       "-g 25 -b:v 300k -c:a libvorbis " + d + "vp8.webm"));
    Bytes webm = ReadFile(d + "vp8.webm");
    size_t key = 0;
    for (int i = 0; i < 3 && key != std::string::npos; ++i) key = Find(webm, "\x9d\x01\x2a", key + 1);
    ASSERT_NE(key, std::string::npos);
    for (size_t i = key + 3; i < key + 7; ++i) webm[i] = (i - key) % 2 ? '\xff' : '\x3f';  // ff 3f: 0x3fff
    WriteFile(d + "huge-vp8.webm", webm);

    // Matroska whose PixelWidth and PixelHeight (b0, ba) say 65535.
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=640x360:rate=25:duration=4 -f lavfi -i sine=duration=4 -c:v libx264 "
                       "-pix_fmt yuv420p -c:a aac " + d + "big.mkv"));
    Bytes mkv = ReadFile(d + "big.mkv");
    for (const std::string& element : {std::string("\xb0\x82\x02\x80"), std::string("\xba\x82\x01\x68")}) {
      const size_t at = Find(mkv, element);
      ASSERT_NE(at, std::string::npos);
      mkv[at + 2] = mkv[at + 3] = '\xff';
    }
    WriteFile(d + "huge-mkv.mkv", mkv);

    Write(d + "bad-utf8.srt", "1\n00:00:00,000 --> 00:00:01,000\nhello \xff\xfe world\n\n"
                              "2\n00:00:01,500 --> 00:00:02,000\nbad \xc3\x28 text\n\n");

    // Servers that break off half way through a transport stream.
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25:duration=6 -f lavfi -i sine=duration=6 -c:v libx264 "
                       "-pix_fmt yuv420p -c:a aac " + d + "whole.ts"));
    const Bytes ts = ReadFile(d + "whole.ts");
    const std::string body(ts.begin(), ts.end());
    cutServer_ = new HttpServer([body](const std::string&) { return body; });
    cutServer_->SetCutAfter(body.size() / 2);
    shortServer_ = new HttpServer([body](const std::string&) { return body.substr(0, body.size() / 2); });
    shortServer_->SetExtraLength(body.size() * 10);
  }
  static void TearDownTestSuite() {
    delete cutServer_;
    delete shortServer_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  static std::string Args(const std::string& args, const std::string& out) {
    std::string text = Replace(args, "{out}", *dir_ + "/" + out);
    const HttpServer* server = args.find("cut.ts") != std::string::npos ? cutServer_ : shortServer_;
    text = Replace(text, "{http}", server->Url(""));
    for (size_t open; (open = text.find('{')) != std::string::npos;) {
      const size_t close = text.find('}', open);
      text.replace(open, close - open + 1, *dir_ + "/" + text.substr(open + 1, close - open - 1));
    }
    return text;
  }

  static std::string* dir_;
  static HttpServer* cutServer_;
  static HttpServer* shortServer_;
};

std::string* DamagedInputTest::dir_ = nullptr;
HttpServer* DamagedInputTest::cutServer_ = nullptr;
HttpServer* DamagedInputTest::shortServer_ = nullptr;

// Codec names of a file's streams, in order.
std::vector<std::string> Codecs(const std::string& path) {
  std::vector<std::string> codecs;
  for (int i = 0;; ++i) {
    const auto fields = ProbeStream(path, std::to_string(i));
    if (fields.empty()) return codecs;
    codecs.push_back(fields.count("codec_name") ? fields.at("codec_name") : "");
  }
}

struct Outcome {
  int completes = 0, errors = 0;
  static void Complete(void* c) { ++static_cast<Outcome*>(c)->completes; }
  static void Error(void* c) { ++static_cast<Outcome*>(c)->errors; }
};

TEST_F(DamagedInputTest, OutcomesMatchTheFfmpegProgram) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string mine = Args(c.args, "lib.mkv"), theirs = Args(c.args, "ref.mkv");
    std::filesystem::remove(*dir_ + "/lib.mkv");
    std::filesystem::remove(*dir_ + "/ref.mkv");
    Outcome outcome;
    TConvertCallbacks callbacks{};
    callbacks.context = &outcome;
    callbacks.complete = Outcome::Complete;
    callbacks.error = Outcome::Error;
    StartLogCapture();
    const bool succeeded = RunTool(mine, &callbacks) == 0;
    StopLogCapture();
    EXPECT_EQ(outcome.completes + outcome.errors, 1);
    EXPECT_EQ(outcome.completes == 1, succeeded);
    const bool ffmpegSucceeded = FfmpegWords(theirs);
    EXPECT_EQ(succeeded, ffmpegSucceeded);
    EXPECT_EQ(succeeded, c.reason == nullptr) << "expected " << (c.reason ? "a failure" : "success");
    if (c.reason) {
      EXPECT_TRUE(Logged(c.reason)) << "no error-level line with '" << c.reason << "'";
      continue;
    }
    if (!succeeded || !ffmpegSucceeded) continue;
    EXPECT_EQ(Codecs(*dir_ + "/lib.mkv"), Codecs(*dir_ + "/ref.mkv"));
    const double duration = Duration(*dir_ + "/lib.mkv");
    EXPECT_GT(duration, 0);
    EXPECT_NEAR(duration, Duration(*dir_ + "/ref.mkv"), 0.1);
  }
}

}  // namespace
