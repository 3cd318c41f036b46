// WAV files written by sox and by the ffmpeg program, read by the reader: each
// channel's samples equal what ffmpeg decodes from the same file.
#include <QProcess>
#include <QStringList>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/test_support.h"
#include "wav/wav.h"

using namespace testing_support;

namespace {

// Runs a program and returns its standard output; fails the test when it fails.
QByteArray RunTool(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  EXPECT_TRUE(p.waitForFinished(60000)) << program.toStdString();
  EXPECT_EQ(p.exitCode(), 0) << program.toStdString() << ": " << p.readAllStandardError().toStdString();
  return p.readAllStandardOutput();
}

// A sample as ffmpeg's signed 32-bit output holds it: unsigned 8-bit samples
// are centred on 128, and narrower samples fill the top bits.
int32_t AsS32(const uint8_t* sample, int bytes) {
  uint32_t v = 0;
  for (int k = 0; k < bytes; ++k) v |= uint32_t{sample[k]} << (8 * (4 - bytes + k));
  if (bytes == 1) v ^= 0x80000000u;
  return static_cast<int32_t>(v);
}

std::vector<std::string> ChunkIds(const wav::TWaveReader& reader) {
  std::vector<std::string> ids;
  for (int i = 0; i < reader.Count(); ++i) ids.push_back(reader.Items(i).Identify().Text());
  return ids;
}

}  // namespace

TEST(WaveReaderToolFiles, SamplesEqualWhatFfmpegDecodes) {
  // Every channel carries a signal of its own, so a channel mix-up shows.
  const QString soxSynth = "synth 0.2 sine 440 sine 660 sine 100";
  const QString lavfi = "aevalsrc=exprs=0.9*sin(2*PI*440*t)|0.5*sin(2*PI*660*t)-0.2|0.3*cos(2*PI*100*t):s=16000:d=0.2";
  struct Case {
    const char* tool;
    int channels, bits;
    QString codec;                      // ffmpeg's sample codec
    std::vector<std::string> chunkIds;  // the chunks besides fmt and data
  } cases[] = {
      {"sox", 1, 16, "", {}},
      {"sox", 2, 8, "", {}},
      {"sox", 3, 24, "", {"fact"}},  // sox writes a fact chunk with an extensible format
      {"sox", 2, 32, "", {"fact"}},
      {"ffmpeg", 1, 16, "pcm_s16le", {"LIST"}},  // ffmpeg names itself in a LIST chunk
      {"ffmpeg", 2, 8, "pcm_u8", {"LIST"}},
      {"ffmpeg", 2, 24, "pcm_s24le", {"LIST"}},
      {"ffmpeg", 3, 32, "pcm_s32le", {"LIST"}},
      {"ffmpeg", 2, 32, "pcm_f32le", {"LIST", "fact"}},  // and a fact chunk for float samples
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::to_string(c.channels) + " channels " + std::to_string(c.bits) + " bits");
    const QString path = QString::fromStdString(TempDir() + ".wav");
    if (std::string(c.tool) == "sox") {
      QStringList args = {"-n", "-r", "16000", "-c", QString::number(c.channels), "-b", QString::number(c.bits), path};
      args += soxSynth.split(' ').mid(0, 3 + c.channels);
      RunTool("sox", args);
    } else {
      RunTool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", lavfi, "-ac", QString::number(c.channels), "-c:a", c.codec, path});
    }
    // Float samples come back as they are; integers widened to 32 bits.
    const bool isFloat = c.codec == "pcm_f32le";
    const QByteArray decoded = RunTool("ffmpeg", {"-v", "error", "-i", path, "-f", isFloat ? "f32le" : "s32le", "-"});

    wav::TWaveReader reader(path.toStdString());
    EXPECT_EQ(reader.NumberOfChannel(), c.channels);
    EXPECT_EQ(reader.BitsPerSample(), c.bits);
    EXPECT_EQ(reader.SampleRate(), 16000u);
    std::vector<std::string> ids = ChunkIds(reader);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.chunkIds);
    const wav::TDataChunk& data = *reader.DataChunk();
    ASSERT_EQ(data.SampleCount(), 3200);
    ASSERT_EQ(decoded.size(), 3200 * c.channels * 4);
    const int bytes = c.bits / 8;
    int mismatches = 0;
    for (int f = 0; f < 3200; ++f)
      for (int ch = 0; ch < c.channels; ++ch) {
        int32_t expected;
        std::memcpy(&expected, decoded.constData() + (f * c.channels + ch) * 4, 4);
        const uint8_t* sample = data.GetChannelData(ch) + f * bytes;
        mismatches += isFloat ? std::memcmp(sample, &expected, 4) != 0 : AsS32(sample, bytes) != expected;
      }
    EXPECT_EQ(mismatches, 0);
  }
}
