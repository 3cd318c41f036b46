// The host table a program hands the tool library (ffmpeg_set_host): the
// library opens inputs and outputs and finds formats by name through the
// host's functions as far as the host's table reaches, keeps the two calls
// of a pair (open and close) from one side, and goes back to plain FFmpeg
// calls without a host. The host here forwards to FFmpeg and counts.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "tool_harness.h"

namespace {

using namespace tool_harness;

struct Counts {
  int find = 0, open = 0, close = 0, alloc = 0, openIO = 0, closeIO = 0;
  bool operator==(const Counts&) const = default;
};
Counts counts;

const AVInputFormat* CountFind(const char* name) {
  ++counts.find;
  return av_find_input_format(name);
}
int CountOpen(AVFormatContext** ps, const char* url, const AVInputFormat* fmt, AVDictionary** options) {
  ++counts.open;
  return avformat_open_input(ps, url, fmt, options);
}
void CountClose(AVFormatContext** ps) {
  ++counts.close;
  avformat_close_input(ps);
}
int CountAlloc(AVFormatContext** ctx, const AVOutputFormat* oformat, const char* formatName, const char* filename) {
  ++counts.alloc;
  return avformat_alloc_output_context2(ctx, oformat, formatName, filename);
}
int CountOpenIO(AVIOContext** pb, const char* url, int flags, const AVIOInterruptCB* interrupt,
                AVDictionary** options) {
  ++counts.openIO;
  return avio_open2(pb, url, flags, interrupt, options);
}
int CountCloseIO(AVIOContext** pb) {
  ++counts.closeIO;
  return avio_closep(pb);
}

constexpr TToolHost kFullHost = {sizeof(TToolHost), CountFind, CountOpen, CountClose, CountAlloc, CountOpenIO,
                                 CountCloseIO};

class ToolHostTest : public DirTest {
 protected:
  void SetUp() override {
    DirTest::SetUp();
    in_ = dir_ + "/in.wav";
    ASSERT_TRUE(Ffmpeg("-f lavfi -i sine=frequency=500:duration=1 -ar 16000 '" + in_ + "'"));
    counts = {};
  }
  void TearDown() override {
    ffmpeg_set_host(nullptr);
    DirTest::TearDown();
  }
  // One run with -f before -i and a file output, which uses every call once.
  int Convert() { return RunTool("-f wav -i " + in_ + " -ac 2 " + dir_ + "/out.wav", nullptr); }
  std::string in_;
};

TEST_F(ToolHostTest, HostCallsAreUsedAsFarAsTheTableReaches) {
  auto without = [](auto TToolHost::*slot) {
    TToolHost host = kFullHost;
    host.*slot = nullptr;
    return host;
  };
  auto upTo = [](size_t size) {
    TToolHost host = kFullHost;
    host.size = static_cast<int32_t>(size);
    return host;
  };
  struct Case {
    const char* name;
    TToolHost host;
    Counts expected;
  };
  const Case cases[] = {
      {"the whole table", kFullHost, {1, 1, 1, 1, 1, 1}},
      {"an older host that knows only the format lookup", upTo(offsetof(TToolHost, openInput)), {1, 0, 0, 0, 0, 0}},
      {"an older host without connections", upTo(offsetof(TToolHost, openIO)), {1, 1, 1, 1, 0, 0}},
      {"a size that ends inside a slot", upTo(offsetof(TToolHost, closeIO) + 4), {1, 1, 1, 1, 0, 0}},
      {"no input close: inputs open plainly", without(&TToolHost::closeInput), {1, 0, 0, 1, 1, 1}},
      {"no connection open: outputs open plainly", without(&TToolHost::openIO), {1, 1, 1, 1, 0, 0}},
      {"no format calls", without(&TToolHost::findInputFormat), {0, 1, 1, 1, 1, 1}},
      {"a table of size 0", upTo(0), {}},
      {"a negative size", upTo(static_cast<size_t>(-8)), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    counts = {};
    ffmpeg_set_host(&c.host);
    EXPECT_EQ(Convert(), 0);
    EXPECT_EQ(counts, c.expected);
    EXPECT_EQ(ProbeStream(dir_ + "/out.wav", "a:0")["channels"], "2");
  }
}

TEST_F(ToolHostTest, TheLibraryKeepsItsOwnCopyAndCanBeTakenBack) {
  {
    TToolHost host = kFullHost;
    ffmpeg_set_host(&host);
  }  // the host's table is gone; the library's copy stays
  EXPECT_EQ(Convert(), 0);
  EXPECT_EQ(counts, (Counts{1, 1, 1, 1, 1, 1}));

  ffmpeg_set_host(nullptr);
  counts = {};
  EXPECT_EQ(Convert(), 0);
  EXPECT_EQ(counts, Counts{});
  EXPECT_GT(Duration(dir_ + "/out.wav"), 0.9);
}

}  // namespace
