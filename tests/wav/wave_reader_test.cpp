// The WAV reader on small files built byte by byte: headers, chunk order,
// the split into channels, cue points, padding, and files that would make a
// careless reader read past their end, divide by zero or allocate gigabytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "support/test_support.h"
#include "support/wav_bytes.h"
#include "wav/wav.h"

using namespace testing_support;
using wav::TFourCC;
using wav::TWaveReader;

namespace {

// Returns the message of the platform::Exception raised while opening the file, or an empty string
// when the reader is built without throwing. In the case tables below, an empty message therefore
// means the file is accepted. Exceptions of any other type are not caught here and fail the test.
std::string ReadError(const Bytes& file) {
  try {
    TWaveReader reader(WriteTemp(file));
  } catch (const platform::Exception& e) {
    return e.what();
  }
  return "";
}

// Interleaved frames whose samples tell their frame and channel apart: each
// byte is (frame * 7 + channel * 3 + byte index) mod 251.
Bytes Frames(int frames, int channels, int sampleBytes) {
  Bytes b;
  // Worked example: frame 2, channel 1, byte 0 gives (14 + 3 + 0) % 251 = 17. A channel mix-up or
  // a shifted frame would then show as wrong bytes.
  for (int f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c)
      for (int k = 0; k < sampleBytes; ++k) b.push_back(static_cast<uint8_t>((f * 7 + c * 3 + k) % 251));
  return b;
}

// Copies one channel's buffer: SampleCount samples of BitsPerSample / 8 bytes each, so three
// 16-bit samples give 6 bytes. A channel index out of range throws inside GetChannelData, as the
// split test checks.
Bytes Channel(const wav::TDataChunk& data, int channel) {
  const uint8_t* p = data.GetChannelData(channel);
  return Bytes(p, p + data.SampleCount() * data.BitsPerSample() / 8);
}

// Lists the IDs of the reader's items in Items order. The format and data chunks are not among
// them (a file with LIST, fmt and data yields only "LIST"), so these lists hold only the remaining
// chunks.
std::vector<std::string> ChunkIds(const TWaveReader& reader) {
  std::vector<std::string> ids;
  for (int i = 0; i < reader.Count(); ++i) ids.push_back(reader.Items(i).Identify().Text());
  return ids;
}

// Builds one 24-byte cue point in the field order of the WAV cue record: name, position, chunk ID
// "data", two zero words, then the sample offset.
Bytes CuePoint(uint32_t id, uint32_t position, uint32_t offset) {
  Bytes b;
  for (uint32_t v : {id, position, static_cast<uint32_t>(TFourCC::FromText("data").value), 0u, 0u, offset}) PutU32(b, v);
  return b;
}

// One channel at 16000 Hz with 16 bits, so block align is 2 and the byte rate is 32000, as the
// LIST test checks.
const Bytes kMono16 = Chunk("fmt ", FmtPayload(1, 16000, 16));

}  // namespace

TEST(WaveReader, HeaderChecksAndTheirMessages) {
  // Appending one byte to one file and dropping the last byte of another makes the file length
  // disagree with the RIFF size field, which must give "Invalid Size" in both directions.
  Bytes oneTooMany = RiffFile({kMono16, Chunk("data", Pcm16({1, 2}))});
  oneTooMany.push_back(0);
  Bytes cutShort = RiffFile({kMono16, Chunk("data", Pcm16({1, 2}))});
  cutShort.pop_back();
  struct Case {
    const char* what;
    Bytes file;
    std::string message;
  } cases[] = {
      {"tags in lower case", RiffFile({kMono16, Chunk("data", Pcm16({1}))}, "riff", "wave"), ""},
      {"tags in mixed case", RiffFile({kMono16}, "RiFf", "WaVe"), ""},
      {"not RIFF", RiffFile({kMono16}, "RIFX"), "Error read RIFF header"},
      {"RIFF text ends at a zero byte", RiffFile({kMono16}, std::string("RIF\0", 4)), "Error read RIFF header"},
      {"not WAVE", RiffFile({kMono16}, "RIFF", "AVI "), "Error read WAVE header"},
      {"one byte too many", oneTooMany, "Invalid Size"},
      {"cut short", cutShort, "Invalid Size"},
      {"empty file", {}, "Error read RIFF header"},
      {"size field cut off", {'R', 'I', 'F', 'F', 4, 0}, "Invalid Size"},
      {"RIFF form without WAVE", {'R', 'I', 'F', 'F', 0, 0, 0, 0}, "Error read WAVE header"},
      // RIFF size + 8 wraps to 4 in 32 bits; a 12-byte file does not match it.
      {"size that wraps around", {'R', 'I', 'F', 'F', 0xFC, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E'}, "Invalid Size"},
      {"no chunks at all", RiffFile({}), ""},
  };
  // Each case must produce exactly its message; an empty message means the reader opened the file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReadError(c.file), c.message);
  }
}

TEST(WaveReader, MalformedChunksRaiseClearErrors) {
  // A 'wavl' list type followed by a slnt chunk that claims 0xFFFFFFFF silent samples. It must be
  // rejected as longer than the file rather than expanded into a buffer.
  Bytes silenceList;
  PutTag(silenceList, "wavl");
  Bytes longSilence;
  PutU32(longSilence, 0xFFFFFFFF);
  silenceList = Concat({silenceList, Chunk("slnt", longSilence)});
  // A cue count of 0x7FFFFFFF with no points at all. The next one declares two points but holds
  // only one 24-byte point, so the count overruns the chunk, not the file.
  Bytes manyCues;
  PutU32(manyCues, 0x7FFFFFFF);
  Bytes twoCuesCounted;
  PutU32(twoCuesCounted, 2);
  twoCuesCounted = Concat({twoCuesCounted, CuePoint(1, 0, 0)});
  // FmtPayload is 16 bytes (two more make the "18-byte PCM format" below); cutting it to 14 loses
  // fields the reader needs.
  Bytes shortFmt = FmtPayload(1, 16000, 16);
  shortFmt.resize(14);
  struct Case {
    const char* what;
    Bytes file;
    std::string message;
  } cases[] = {
      {"data before fmt", RiffFile({Chunk("data", Pcm16({1, 2})), kMono16}), "Data chunk before format chunk"},
      {"wave list before fmt", RiffFile({Chunk("LIST", silenceList), kMono16}), "Data chunk before format chunk"},
      {"zero channels", RiffFile({Chunk("fmt ", FmtPayload(0, 16000, 16)), Chunk("data", Pcm16({1, 2}))}),
       "Data chunk with no channels"},
      {"BitsPerSample 12", RiffFile({Chunk("fmt ", FmtPayload(1, 16000, 12))}), "Invalid SignificantBitPerSample!"},
      {"BitsPerSample 0", RiffFile({Chunk("fmt ", FmtPayload(1, 16000, 0))}), "Invalid SignificantBitPerSample!"},
      {"format chunk of 14 bytes", RiffFile({Chunk("fmt ", shortFmt)}), "Format chunk too short"},
      {"format chunk declared longer than the file", RiffFile({Chunk("fmt ", Bytes(6, 1), 16)}),
       "Format chunk too short"},
      {"chunk header cut off by the end", RiffFile({kMono16, Bytes{'d', 'a', 't', 'a', 4, 0}}),
       "Chunk header cut off by the end of the file"},
      {"cue count beyond the file", RiffFile({Chunk("cue ", manyCues)}), "Error read cue chunk"},
      {"cue count beyond the chunk", RiffFile({Chunk("cue ", twoCuesCounted)}), "Error read cue chunk"},
      {"cue chunk without a count", RiffFile({Chunk("cue ", {})}), "Error read cue chunk"},
      {"silence of 4 G samples", RiffFile({kMono16, Chunk("LIST", silenceList)}), "Wave list silence longer than the file"},
      {"silence chunk without a length", RiffFile({kMono16, Chunk("wavl", Chunk("slnt", {1, 2}))}),
       "Wave list sub-chunk too short"},
  };
  // Same comparison as the header table: the exact message, or an empty one for success.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReadError(c.file), c.message);
  }
}

// A missing file and a directory must both raise. The rfind at position 0 checks that the message
// starts with the open error naming the path, leaving any further detail free.
TEST(WaveReader, FilesThatCannotBeOpenedRaiseTheOpenError) {
  const std::string missing = TempDir() + "-missing.wav";
  for (const std::string& path : {missing, std::string("/tmp")}) {
    SCOPED_TRACE(path);
    try {
      TWaveReader reader(path);
      ADD_FAILURE() << "opened";
    } catch (const platform::Exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Cannot open file \"" + path + "\".", 0), 0u) << e.what();
    }
  }
}

TEST(WaveReader, ListBetweenFmtAndDataIsKeptAsAnOtherChunk) {
  // A LIST of type INFO is not a wave list: it is kept as a plain TOtherChunks. The data chunk
  // after it is still found and split.
  TWaveReader reader(WriteTemp(RiffFile({kMono16, Chunk("LIST", Concat({{'I', 'N', 'F', 'O'}, Chunk("ISFT", {'s', 'o', 'x', 0})})),
                                         Chunk("data", Pcm16({100, -200, 300}))})));
  EXPECT_EQ(ChunkIds(reader), std::vector<std::string>{"LIST"});
  EXPECT_NE(dynamic_cast<wav::TOtherChunks*>(&reader.Items(0)), nullptr);
  EXPECT_EQ(reader.SampleRate(), 16000u);
  EXPECT_EQ(reader.NumberOfChannel(), 1);
  EXPECT_EQ(reader.BitsPerSample(), 16);
  EXPECT_EQ(reader.BlockAlign(), 2);
  EXPECT_EQ(reader.AverageSamplePerSecond(), 32000u);
  ASSERT_NE(reader.DataChunk(), nullptr);
  EXPECT_EQ(reader.DataChunk()->SampleCount(), 3);
  EXPECT_EQ(Channel(*reader.DataChunk(), 0), Pcm16({100, -200, 300}));
  EXPECT_TRUE(reader.CuePoints().empty());
}

TEST(WaveReader, SplitsFramesIntoOneBufferPerChannel) {
  struct Case {
    int channels, bits, frames;
  } cases[] = {
      {2, 16, 1024},  // a 4096-byte chunk: one whole block
      {2, 24, 1500},  // a block and a remainder
      {1, 8, 3000},   {3, 16, 2049}, {2, 32, 1023}, {1, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.bits) + " bits, " +
                 std::to_string(c.frames) + " frames");
    // b is the bytes per sample, e.g. 3 for 24 bits. The Size check below then expects 1500 * 2 *
    // 3 = 9000 bytes for that case.
    const int b = c.bits / 8;
    TWaveReader reader(WriteTemp(RiffFile({Chunk("fmt ", FmtPayload(c.channels, 16000, c.bits)),
                                           Chunk("data", Frames(c.frames, c.channels, b))})));
    const wav::TDataChunk& data = *reader.DataChunk();
    EXPECT_EQ(data.SampleCount(), c.frames);
    EXPECT_EQ(data.Size(), int64_t{c.frames} * c.channels * b);
    for (int ch = 0; ch < c.channels; ++ch) {
      const Bytes all = Frames(c.frames, c.channels, b);
      Bytes expected;
      for (int f = 0; f < c.frames; ++f) {
        // The sample of frame f on channel ch starts at (f * channels + ch) * b in the interleaved
        // bytes; the expected channel gathers these in frame order.
        const auto at = all.begin() + (int64_t{f} * c.channels + ch) * b;
        expected.insert(expected.end(), at, at + b);
      }
      EXPECT_EQ(Channel(data, ch), expected) << "channel " << ch;
    }
    // An index equal to the channel count is the first one out of range and must raise an
    // assertion failure, not read past the buffers.
    EXPECT_THROW(data.GetChannelData(c.channels), platform::EAssertionFailed);
  }
}

TEST(WaveReader, FormatExtensionsEndAtTheDeclaredSize) {
  // The 16-byte PCM payload plus a 2-byte extension size of 0.
  Bytes fmt18 = FmtPayload(1, 16000, 16);
  PutU16(fmt18, 0);  // two spare bytes in a plain PCM format chunk
  // Format tag 0xFFFE with an extension size of 22, followed by 22 filler bytes.
  Bytes extensible = FmtPayload(2, 48000, 24, 0xFFFE);
  PutU16(extensible, 22);
  extensible.resize(extensible.size() + 22, 0xAB);
  struct Case {
    const char* what;
    Bytes fmt;
    uint16_t extraBytes;
  } cases[] = {{"18-byte PCM format", fmt18, 0}, {"extensible format", extensible, 22}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TWaveReader reader(WriteTemp(RiffFile({Chunk("fmt ", c.fmt), Chunk("data", Bytes(12, 1))})));
    EXPECT_EQ(reader.FMTChunk()->ExtraBytes(), c.extraBytes);
    // With no items, the data chunk was found right after the declared format size. Stopping after
    // 16 bytes would read the next ID from inside the extension.
    EXPECT_EQ(reader.Count(), 0) << "the next chunk's ID was read from the right place";
    ASSERT_NE(reader.DataChunk(), nullptr);
    EXPECT_EQ(reader.DataChunk()->DataSize(), 12);
  }
}

TEST(WaveReader, CuePointsOfTheLastCueChunkInFileOrder) {
  Bytes twoPoints;
  PutU32(twoPoints, 2);
  twoPoints = Concat({twoPoints, CuePoint(7, 100, 100), CuePoint(9, 250, 250)});
  Bytes onePoint;
  PutU32(onePoint, 1);
  onePoint = Concat({onePoint, CuePoint(3, 5, 5)});
  {
    // The cue chunk comes after the data chunk, and its points keep their file order. The cue
    // chunk itself also stays among the items.
    TWaveReader reader(WriteTemp(RiffFile({kMono16, Chunk("data", Pcm16({1, 2})), Chunk("cue ", twoPoints)})));
    ASSERT_EQ(reader.CuePoints().size(), 2u);
    EXPECT_EQ(reader.CuePoints()[0]->Identifier, 7u);
    EXPECT_EQ(reader.CuePoints()[0]->Position, 100u);
    EXPECT_EQ(reader.CuePoints()[0]->DataChunkID, TFourCC::FromText("data").value);
    EXPECT_EQ(reader.CuePoints()[1]->Identifier, 9u);
    EXPECT_EQ(reader.CuePoints()[1]->SampleOffset, 250u);
    EXPECT_EQ(ChunkIds(reader), std::vector<std::string>{"cue "});
  }
  // With two cue chunks, only the later one's single point is reported, while both cue chunks stay
  // in the item list, hence Count 2.
  TWaveReader reader(WriteTemp(RiffFile({Chunk("cue ", twoPoints), kMono16, Chunk("cue ", onePoint)})));
  ASSERT_EQ(reader.CuePoints().size(), 1u);
  EXPECT_EQ(reader.CuePoints()[0]->Identifier, 3u);
  EXPECT_EQ(reader.Count(), 2);
}

TEST(WaveReader, EmptyListBeforeAWavlChunkIsNoWaveList) {
  // A LIST with no type bytes is kept as a plain chunk. The bare wavl chunk after it is still read
  // as a wave list holding two samples.
  TWaveReader reader(WriteTemp(RiffFile({kMono16, Chunk("LIST", {}), Chunk("wavl", Chunk("data", Pcm16({4, 5})))})));
  EXPECT_EQ(ChunkIds(reader), (std::vector<std::string>{"LIST", "wavl"}));
  EXPECT_NE(dynamic_cast<wav::TOtherChunks*>(&reader.Items(0)), nullptr);
  EXPECT_EQ(dynamic_cast<wav::TWavlChunk&>(reader.Items(1)).DataChunk().SampleCount(), 2);
}

TEST(WaveReader, FactAndOtherChunksInFileOrder) {
  TWaveReader reader(WriteTemp(RiffFile(
      {kMono16, Chunk("fact", {0x10, 0, 0, 0}), Chunk("junk", Bytes(6, 0)), Chunk("data", Pcm16({5})), Chunk("id3 ", {1})})));
  // Fact, junk and id3 keep their file order. The data chunk between them is not an item.
  EXPECT_EQ(ChunkIds(reader), (std::vector<std::string>{"fact", "junk", "id3 "}));
  EXPECT_EQ(dynamic_cast<wav::TFactChunk&>(reader.Items(0)).BytesInChunk(), (Bytes{0x10, 0, 0, 0}));
  // The odd id3 chunk reports its declared size of 1, without the pad byte.
  EXPECT_EQ(reader.Items(2).Size(), 1);
  // Deleting index 1 removes the junk chunk and closes the gap.
  reader.Delete(1);
  EXPECT_EQ(ChunkIds(reader), (std::vector<std::string>{"fact", "id3 "}));
}

// A chunk ends at its declared size plus the pad byte of an odd size, whatever
// its reading consumed: pad bytes and leftover bytes are never read as the
// next chunk's ID.
TEST(WaveReader, PaddingAndLeftoverBytesAreSkipped) {
  // A cue payload of 28 bytes: a count of 1 and one point.
  const Bytes cue = [] {
    Bytes b;
    PutU32(b, 1);
    return Concat({b, CuePoint(4, 0, 0)});
  }();
  struct Case {
    const char* what;
    Bytes file;
    std::vector<std::string> ids;
    int64_t frames;
  } cases[] = {
      {"odd chunk with its pad byte", RiffFile({kMono16, Chunk("odd ", {1, 2, 3}), Chunk("data", Pcm16({1, 2}))}),
       {"odd "}, 2},
      {"odd chunk last, with its pad byte", RiffFile({kMono16, Chunk("data", Pcm16({1})), Chunk("odd ", {1})}),
       {"odd "}, 1},
      {"odd chunk last, pad byte missing", RiffFile({kMono16, Chunk("data", Pcm16({1})), Chunk("odd ", {1}, -1, false)}),
       {"odd "}, 1},
      // Stereo 16-bit: 9 bytes are two frames and one byte over, then the pad.
      {"data with a leftover byte", RiffFile({Chunk("fmt ", FmtPayload(2, 16000, 16)), Chunk("data", Bytes(9, 1)), Chunk("cue ", cue)}),
       {"cue "}, 2},
      {"data with leftover bytes", RiffFile({Chunk("fmt ", FmtPayload(2, 16000, 16)), Chunk("data", Bytes(10, 1)), Chunk("cue ", cue)}),
       {"cue "}, 2},
      {"cue chunk longer than its points", RiffFile({kMono16, Chunk("cue ", Concat({cue, Bytes(6, 0xEE)})), Chunk("data", Pcm16({3}))}),
       {"cue "}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TWaveReader reader(WriteTemp(c.file));
    EXPECT_EQ(ChunkIds(reader), c.ids);
    ASSERT_NE(reader.DataChunk(), nullptr);
    EXPECT_EQ(reader.DataChunk()->SampleCount(), c.frames);
  }
}

// The first file tests a declared size running past the end of the file; the second, a huge data
// size; the third, a huge chunk placed last.
TEST(WaveReader, SizesBeyondTheFileReadWhatIsThere) {
  Bytes data = Chunk("data", Pcm16({10, 20, 30, 40, 50}), 0xFFFFFFF0);
  TWaveReader reader(WriteTemp(RiffFile({kMono16, Chunk("fact", {1, 2, 3}, 0xFFFFFFFF), data})));
  // The fact chunk declares 4 GiB: it holds the rest of the file, data chunk included.
  ASSERT_EQ(reader.Count(), 1);
  // The fact chunk takes the rest of the file: its 3 bytes, its pad byte and every byte of the
  // data chunk. That is why no data chunk is found.
  EXPECT_EQ(dynamic_cast<wav::TFactChunk&>(reader.Items(0)).BytesInChunk().size(), 3u + 1 + data.size());
  EXPECT_EQ(reader.DataChunk(), nullptr);

  TWaveReader longData(WriteTemp(RiffFile({kMono16, data})));
  const wav::TDataChunk& d = *longData.DataChunk();
  // Size keeps the declared 0xFFFFFFF0, while DataSize counts the 10 bytes actually present, which
  // give 5 samples.
  EXPECT_EQ(d.Size(), 0xFFFFFFF0);
  EXPECT_EQ(d.DataSize(), 10);
  EXPECT_EQ(d.SampleCount(), 5);
  EXPECT_EQ(Channel(d, 0), Pcm16({10, 20, 30, 40, 50}));

  // An oversized chunk at the end is still kept as an item and does not cause an error.
  TWaveReader skipped(WriteTemp(RiffFile({kMono16, Chunk("data", Pcm16({7})), Chunk("big ", {1, 2}, 0xFFFFFFFF)})));
  EXPECT_EQ(ChunkIds(skipped), std::vector<std::string>{"big "});
}

TEST(WaveReader, ReadDataStopsAtTheEndOfTheData) {
  Bytes hundred(100);
  for (int i = 0; i < 100; ++i) hundred[i] = static_cast<uint8_t>(i);
  TWaveReader reader(WriteTemp(RiffFile({kMono16, Chunk("data", hundred), Chunk("junk", Bytes(50, 0xEE))})));
  wav::TDataChunk& data = *reader.DataChunk();
  // The buffer is prefilled with 0xFF so that any byte written past the data shows.
  Bytes buffer(300, 0xFF);
  // After reading, the stream stands after the last chunk, outside the data.
  EXPECT_TRUE(data.Eof());
  EXPECT_EQ(data.ReadData(buffer.data(), 10u), 0u);

  data.SetPossition(0);
  EXPECT_EQ(data.Possition(), 0);
  EXPECT_FALSE(data.Eof());
  // Asking for 200 bytes returns only the 100 data bytes; the junk chunk after them is not read.
  EXPECT_EQ(data.ReadData(buffer.data(), 200u), 100u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 100), hundred);
  EXPECT_EQ(buffer[100], 0xFF) << "nothing of the next chunk is read";
  EXPECT_TRUE(data.Eof());
  EXPECT_EQ(data.ReadData(buffer.data(), 10u), 0u);

  struct Case {
    int64_t offset;
    uint32_t size, read;
  } cases[] = {{90, 200, 10}, {0, 5, 5}, {99, 1, 1}, {100, 10, 0}, {-4, 10, 0}, {1000, 10, 0},
               {INT64_MAX, 10, 0}, {INT64_MIN, 10, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(data.ReadData(buffer.data(), c.offset, c.size), c.read);
    if (c.read) {
      // The data bytes count up from 0, so the first byte read equals the offset.
      EXPECT_EQ(buffer[0], static_cast<uint8_t>(c.offset));
    }
  }

  // Positions far outside the data read nothing.
  for (int64_t position : {INT64_MAX, INT64_MIN, int64_t{-1}}) {
    // SetPossition accepts any value, and reads from such positions return 0.
    data.SetPossition(position);
    EXPECT_EQ(data.ReadData(buffer.data(), 10u), 0u) << position;
  }
  // The position is kept exactly as given, even when it is negative.
  data.SetPossition(-1);
  EXPECT_EQ(data.Possition(), -1);

  // A data chunk built with a null first argument reads nothing through either ReadData form.
  wav::TDataChunk unread(nullptr, 16, 1);
  EXPECT_EQ(unread.ReadData(buffer.data(), 10u), 0u);
  EXPECT_EQ(unread.ReadData(buffer.data(), 0, 10u), 0u);
}

TEST(WaveReader, LaterFormatAndDataChunksReplaceEarlierOnes) {
  // There are three format chunks and two data chunks; the last format sets the reader's sample
  // rate.
  TWaveReader reader(WriteTemp(RiffFile({Chunk("fmt ", FmtPayload(1, 8000, 8)), Chunk("data", {1, 2, 3, 4}),
                                         Chunk("fmt ", FmtPayload(2, 16000, 16)), Chunk("data", Pcm16({1, 2, 3, 4})),
                                         Chunk("fmt ", FmtPayload(1, 44100, 8))})));
  EXPECT_EQ(reader.SampleRate(), 44100u);
  // The data chunk keeps the layout of the format it was split by.
  EXPECT_EQ(reader.DataChunk()->NumberOfChannel(), 2);
  EXPECT_EQ(reader.DataChunk()->BitsPerSample(), 16);
  // The second data chunk was split by the second format (stereo, 16-bit, 4 bytes per frame), so
  // its 8 bytes make 2 frames.
  EXPECT_EQ(reader.DataChunk()->SampleCount(), 2);
}

TEST(WaveReader, ReaderWithoutFormatReportsZeros) {
  // With only a junk chunk there is no format or data, and the getters report zero instead of
  // failing.
  TWaveReader reader(WriteTemp(RiffFile({Chunk("junk", {1, 2})})));
  EXPECT_EQ(reader.FMTChunk(), nullptr);
  EXPECT_EQ(reader.DataChunk(), nullptr);
  EXPECT_EQ(reader.NumberOfChannel(), 0);
  EXPECT_EQ(reader.SampleRate(), 0u);
  EXPECT_EQ(reader.BitsPerSample(), 0);
}

// Wave lists join their data and silence, in file order, into the list's own
// data chunk; silence is 0, or 0x80 for unsigned 8-bit samples.
TEST(WaveReader, WaveListsJoinDataAndSilence) {
  // A slnt payload of 3 inserts three silent frames.
  Bytes three;
  PutU32(three, 3);
  // 2 stereo frames, then 3 silent frames, then 1 frame, giving 6 frames per channel.
  const Bytes body = Concat({Chunk("data", Pcm16({1, -1, 2, -2})), Chunk("slnt", three), Chunk("data", Pcm16({9, -9}))});
  // The 8-bit list: the odd data chunk {200} keeps its pad, the silence adds three 0x80 samples,
  // the junk sub-chunk is skipped, and {10, 20} ends the list, giving 6 samples.
  const Bytes body8 = Concat({Chunk("data", {200}), Chunk("slnt", three), Chunk("junk", {1, 2}), Chunk("data", {10, 20})});
  struct Case {
    const char* what;
    Bytes fmt, list;
    int channels;
    std::vector<Bytes> expected;
  } cases[] = {
      {"LIST of type wavl, stereo 16-bit", Chunk("fmt ", FmtPayload(2, 16000, 16)), Chunk("LIST", Concat({{'w', 'a', 'v', 'l'}, body})),
       2, {Pcm16({1, 2, 0, 0, 0, 9}), Pcm16({-1, -2, 0, 0, 0, -9})}},
      // The odd data sub-chunk keeps its pad byte.
      {"bare wavl chunk, 8-bit", Chunk("fmt ", FmtPayload(1, 16000, 8)), Chunk("wavl", body8),
       1, {Bytes{200, 0x80, 0x80, 0x80, 10, 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The reader prints a notice for wave lists. Capturing it keeps stdout clean and pins its
    // exact text.
    testing::internal::CaptureStdout();
    TWaveReader reader(WriteTemp(RiffFile({c.fmt, c.list})));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "In Wavl! this method is not tested completely!\n");
    ASSERT_EQ(reader.Count(), 1);
    const auto& list = dynamic_cast<wav::TWavlChunk&>(reader.Items(0));
    EXPECT_EQ(list.DataChunk().SampleCount(), 6);
    for (int ch = 0; ch < c.channels; ++ch) EXPECT_EQ(Channel(list.DataChunk(), ch), c.expected[ch]);
    // The list's samples stay in the list's own data chunk, and the reader's DataChunk stays null.
    EXPECT_EQ(reader.DataChunk(), nullptr) << "a wave list's samples stay in the list";
  }
}
