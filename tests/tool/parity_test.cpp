// The tool library against the ffmpeg program: each argument set runs
// through ffmpeg_main and through ffmpeg on the same generated media, and the
// outputs are compared with ffprobe (streams, codecs, their parameters,
// durations) and, where the codecs are lossless or the streams copied, by
// what they decode to: every picture with its time, the samples, the
// subtitle text.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tool_harness.h"

namespace {

using namespace tool_harness;

// Stream parameters that must match.
const char* const kStreamKeys[] = {"codec_type", "codec_name", "extradata_size", "TAG:filename", "TAG:mimetype", "width", "height", "pix_fmt", "sample_aspect_ratio",
                                   "display_aspect_ratio", "r_frame_rate", "avg_frame_rate", "sample_rate",
                                   "channels", "channel_layout", "sample_fmt", "TAG:title", "TAG:language"};

// Probes streams 0, 1, 2 and so on until ProbeStream gives an empty map, so the result is in index
// order and ends at the first index with no fields; a file with no streams gives an empty vector.
std::vector<std::map<std::string, std::string>> Streams(const std::string& path) {
  std::vector<std::map<std::string, std::string>> streams;
  for (int i = 0;; ++i) {
    auto fields = ProbeStream(path, std::to_string(i));
    if (fields.empty()) return streams;
    streams.push_back(std::move(fields));
  }
}

// Whatever ffprobe prints for one format-level tag, as bare text; a tag missing from both files
// compares equal.
std::string Tag(const std::string& path, const std::string& key) {
  return Capture(std::string(FFPROBE_PROGRAM) + " -v error -show_entries format_tags=" + key +
                 " -of csv=p=0 '" + path + "'");
}

// What a stream decodes to: pictures with their times, samples as doubles,
// subtitles as SubRip text.
std::string Decoded(const std::string& path, int index, const std::string& type) {
  // The stream is chosen by absolute index, the same index Streams uses, so both files are decoded
  // stream for stream.
  const std::string input = std::string(FFMPEG_PROGRAM) + " -nostdin -v error -i '" + path + "' -map 0:" +
                            std::to_string(index);
  // Lines starting with '#' are the framemd5 header; dropping them leaves one line per picture
  // with its time stamps and hash.
  if (type == "video") return Capture(input + " -f framemd5 - | grep -v '^#'");
  // Samples are converted to 64-bit floats before hashing, so the hash compares sample values
  // whatever format they are stored in.
  if (type == "audio") return Capture(input + " -c:a pcm_f64le -f f64le - | md5sum");
  // Anything that is not video or audio is a subtitle here (see the caller), rendered as SubRip
  // text.
  return Capture(input + " -f srt -");
}

struct Case {
  const char* name;
  const char* args;  // {mkv} {mp4} {ts} {webm} {speech} {srt} are inputs, {out} {out2} outputs
  const char* out;
  // A null second output means the arguments hold only {out}.
  const char* out2 = nullptr;
  // False for lossy encoders, whose outputs are compared only by probed parameters, duration and
  // tags.
  bool decodedSame = true;  // lossless or copied: what decodes must match
};

// Each case runs twice, through the library and through the ffmpeg program; the output names get a
// lib- or ref- prefix, and their extensions pick the muxer unless -f forces one.
const Case kCases[] = {
    {"default streams, lossless", "-i {mkv} -c:v ffv1 -c:a flac {out}", "o.mkv"},
    {"input seek and duration", "-ss 0.5 -t 1 -i {mkv} -c:v ffv1 -c:a flac {out}", "o.mkv"},
    {"output seek and duration", "-i {mkv} -ss 0.5 -t 1 -c:v ffv1 -c:a flac {out}", "o.mkv"},
    {"output seek with audio copy", "-i {mkv} -ss 0.7 -c:v ffv1 -c:a copy {out}", "o.mkv"},
    {"output rate, no audio", "-i {mkv} -r 10 -c:v ffv1 -an {out}", "o.mkv"},
    {"input rate", "-r 50 -i {mkv} -c:v ffv1 -an {out}", "o.nut"},
    {"rate change to a constant-rate muxer", "-i {mkv} -r 40 -c:v ffv1 -an {out}", "o.mov"},
    {"size, pixel format, aspect", "-i {mkv} -s 160x120 -pix_fmt yuv420p -aspect 16:9 -c:v ffv1 -an {out}", "o.mkv"},
    {"video and audio filters, raw codecs",
     "-i {mkv} -vf hflip,crop=200:100 -af volume=0.5 -pix_fmt yuv420p -c:v rawvideo -c:a pcm_s16le {out}", "o.nut"},
    {"filter_complex with labels and two inputs",
     "-i {mkv} -i {webm} -filter_complex [1:v]scale=320:240[b];[0:v][b]hstack=shortest=1[v];[0:a]volume=0.5[a] "
     "-map [v] -map [a] -c:v ffv1 -c:a flac {out}",
     "o.mkv"},
    {"unlabelled filter_complex output taken by the output", "-i {mkv} -filter_complex [0:v]hflip -c:v ffv1 -c:a flac {out}",
     "o.mkv"},
    {"endless filter_complex graphs end at the output's duration",
     "-i {mkv} -filter_complex [0:v]loop=loop=-1:size=1[v];[0:a]aloop=loop=-1:size=4410[a] -map [v] -map [a] -t 1 "
     "-c:v ffv1 -c:a flac {out}",
     "o.mkv"},
    {"copy with a video bitstream filter, forced muxer",
     "-i {mp4} -c:v copy -bsf:v h264_mp4toannexb -c:a copy -f mpegts {out}", "o.out"},
    {"copy with an audio bitstream filter", "-i {ts} -c:v copy -c:a copy -bsf:a aac_adtstoasc {out}", "o.mp4"},
    {"subrip to mov_text beside copied streams", "-i {mp4} -i {srt} -c:v copy -c:a copy -scodec mov_text {out}",
     "o.mp4"},
    {"map with specifiers, subrip kept", "-i {mkv} -i {srt} -map 0:v:0 -map 1:s -c:v ffv1 -c:s srt {out}", "o.mkv"},
    {"default subtitle choice converts to ass", "-i {mkv} -i {srt} -c:v ffv1 -c:a flac {out}", "o.mkv"},
    {"no subtitles", "-i {mkv} -i {srt} -c:v ffv1 -c:a flac -sn {out}", "o.mkv"},
    {"an input's video ruled out", "-vn -i {mkv} -i {srt} -c:a flac {out}", "o.mkv"},
    {"subtitle copy", "-i {mkv} -i {srt} -map 1 -c:s copy {out}", "o.mkv"},
    {"speech: forced demuxer, channels, rate, sample format, metadata",
     "-f wav -i {speech} -ac 2 -ar 48000 -sample_fmt s32 -acodec pcm_s32le -metadata title=Speech {out}", "o.wav"},
    {"audio bit rate, lossy", "-i {speech} -ar 44100 -b:a 96k {out}", "o.ogg", nullptr, false},
    {"video bit rate, threads, lossy encoders",
     "-threads 2 -i {mkv} -threads 1 -vcodec mpeg4 -b:v 300k -acodec mp2 -b:a 128k {out}", "o.avi", nullptr, false},
    {"two outputs", "-i {mkv} -map 0:v -c:v ffv1 {out} -map 0:a -c:a flac {out2}", "o.mkv", "o2.flac"},
    {"default choice across inputs: largest picture, most channels", "-i {webm} -i {mkv} -c:v ffv1 -c:a flac {out}",
     "o.mkv"},
    {"largest picture from a transport stream that starts late, audio from the first input",
     "-i {mkv} -i {ts} -c:v ffv1 -c:a flac {out}", "o.mkv"},
    {"audio copy with an output duration", "-i {mkv} -map 0:v:0 -map 0:a -c:v ffv1 -c:a copy -t 1 {out}", "o.mkv"},
    {"video copy, muxer from the name, no video for audio-only", "-i {webm} -c:v copy {out} -vn {out2}", "o.webm",
     "o2.ogg", false},
    {"input metadata carried over", "-i {tagged} -c:v ffv1 -an {out}", "o.mkv"},
    {"every stream mapped, an attachment copied", "-i {tagged} -map 0 -c copy {out}", "o.mkv"},
};

// The inputs are made once for the suite and shared by every case; the outputs of all cases land
// in the same directory.
class ParityTest : public ::testing::Test {
 protected:
  // Generates av.mkv (lossless, 320x240 at 25 fps, stereo FLAC), av.mp4 and big.ts (H.264 and AAC,
  // the latter 640x360 at 30 fps), small.webm (160x120 at 15 fps) and tagged.mkv; speech comes
  // from the test data.
  static void SetUpTestSuite() {
    dir_ = new std::string(testing_support::TempDir() + "/parity");
    std::filesystem::create_directories(*dir_);
    const std::string d = *dir_;
    const std::string picture = "-f lavfi -i testsrc=size=320x240:rate=25:duration=2 ";
    const std::string tone = "-f lavfi -i sine=frequency=440:duration=2 ";
    // Placeholder to path; WithInputs replaces each of these in a case's arguments.
    inputs_ = new std::map<std::string, std::string>{
        {"{mkv}", d + "/av.mkv"},    {"{mp4}", d + "/av.mp4"},   {"{ts}", d + "/big.ts"},
        {"{webm}", d + "/small.webm"}, {"{srt}", d + "/sub.srt"}, {"{tagged}", d + "/tagged.mkv"},
        {"{speech}", std::string(PARLIVOX_TESTDATA) + "/speech-espeak.wav"}};
    ASSERT_TRUE(Ffmpeg(picture + tone + "-ac 2 -c:v ffv1 -c:a flac " + d + "/av.mkv"));
    ASSERT_TRUE(Ffmpeg(picture + tone + "-c:v libx264 -pix_fmt yuv420p -c:a aac " + d + "/av.mp4"));
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=640x360:rate=30:duration=2 -f lavfi -i sine=frequency=600:duration=2 "
                       "-ac 2 -c:v libx264 -pix_fmt yuv420p -c:a aac " + d + "/big.ts"));
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=15:duration=2 " + tone +
                       "-c:v libvpx -b:v 200k -c:a libvorbis " + d + "/small.webm"));
    // Two SubRip cues, written directly so the text is exactly known.
    FILE* srt = std::fopen((d + "/sub.srt").c_str(), "w");
    ASSERT_NE(srt, nullptr);
    std::fputs("1\n00:00:00,200 --> 00:00:00,900\nHello there\n\n2\n00:00:01,000 --> 00:00:01,700\nSecond line\n", srt);
    std::fclose(srt);
    // The attached SubRip file gets a mimetype tag on its attachment stream, which the
    // TAG:filename and TAG:mimetype keys then compare.
    ASSERT_TRUE(Ffmpeg(picture + "-c:v ffv1 -metadata title=Testcard -metadata artist=Parlivox -attach " + d +
                       "/sub.srt -metadata:s:t mimetype=text/plain " + d + "/tagged.mkv"));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete inputs_;
  }
  // Output placeholders {out} and {out2} are left in place for the test to fill.
  static std::string WithInputs(std::string args) {
    for (const auto& [key, path] : *inputs_) args = Replace(args, key, path);
    return args;
  }
  // Heap-allocated statics, created in SetUpTestSuite and deleted in TearDownTestSuite.
  static std::string* dir_;
  static std::map<std::string, std::string>* inputs_;
};

std::string* ParityTest::dir_ = nullptr;
std::map<std::string, std::string>* ParityTest::inputs_ = nullptr;

// Fatal checks come first: mine must exist, and both files must have the same, nonzero number of
// streams, so the indexing below stays in range.
void ExpectSameOutput(const std::string& mine, const std::string& theirs, bool decodedSame) {
  ASSERT_TRUE(std::filesystem::exists(mine));
  const auto a = Streams(mine), b = Streams(theirs);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_FALSE(a.empty());
  // Durations may differ by up to 0.05 s.
  double frame = 0.05;  // one picture at 20 per second, or the longest audio frame here
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    for (const char* key : kStreamKeys) {
      // A key missing from a stream counts as an empty string, so both missing matches but one
      // missing fails.
      auto x = a[i].find(key), y = b[i].find(key);
      EXPECT_EQ(x == a[i].end() ? "" : x->second, y == b[i].end() ? "" : y->second) << key;
    }
    const std::string type = a[i].at("codec_type");
    // Only video, audio and subtitle streams are decoded; attachments and other types are compared
    // by their parameters alone.
    if (decodedSame && (type == "video" || type == "audio" || type == "subtitle")) {
      const std::string decoded = Decoded(mine, static_cast<int>(i), type);
      // An empty decode would make the equality below pass vacuously, so it fails by itself.
      EXPECT_FALSE(decoded.empty());
      EXPECT_EQ(decoded, Decoded(theirs, static_cast<int>(i), type));
    }
  }
  EXPECT_NEAR(Duration(mine), Duration(theirs), frame);
  for (const char* key : {"title", "artist"}) EXPECT_EQ(Tag(mine, key), Tag(theirs, key)) << key;
}

TEST_F(ParityTest, ConversionsMatchTheFfmpegProgram) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string args = WithInputs(c.args);
    // out2 is empty when the case has no second output; the base ends in a slash so prefixes join
    // directly.
    const std::string base = *dir_ + "/", out2 = c.out2 ? c.out2 : "";
    auto outputs = [&](const std::string& prefix) {
      return Replace(Replace(args, "{out2}", base + prefix + out2), "{out}", base + prefix + c.out);
    };
    // Every callback slot is null.
    TConvertCallbacks callbacks{};
    // The library's run is checked but does not stop the case; if the ffmpeg program fails, there
    // is nothing to compare and the case is marked failed and skipped.
    EXPECT_EQ(RunTool(outputs("lib-"), &callbacks), 0);
    if (!FfmpegWords(outputs("ref-"))) {
      ADD_FAILURE() << "the ffmpeg program failed";
      continue;
    }
    ExpectSameOutput(base + "lib-" + c.out, base + "ref-" + c.out, c.decodedSame);
    // The second output gets the same comparison, with the same decodedSame setting.
    if (c.out2) ExpectSameOutput(base + "lib-" + out2, base + "ref-" + out2, c.decodedSame);
  }
}

}  // namespace
