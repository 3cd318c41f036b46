// Joining the user's filter text between a buffer source and sink, and setting
// integer-list options, on the real filter library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "avlib/avlib.h"
#include "platform/platform.h"
#include "player/filter_graph.h"

namespace {

using player::ConfigureFilterGraph;
using player::SetIntListOption;

class FilterGraphTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { avlib::LoadAVLibraries(); }
  void SetUp() override {
    graph_ = avlib::avfilter.avfilter_graph_alloc();
    ASSERT_NE(graph_, nullptr);
    ASSERT_GE(avlib::avfilter.avfilter_graph_create_filter(
                  &src_, avlib::avfilter.avfilter_get_by_name("abuffer"), "src",
                  "time_base=1/44100:sample_rate=44100:sample_fmt=fltp:channel_layout=mono", nullptr, graph_),
              0);
    ASSERT_GE(avlib::avfilter.avfilter_graph_create_filter(
                  &sink_, avlib::avfilter.avfilter_get_by_name("abuffersink"), "sink", nullptr, nullptr, graph_),
              0);
  }
  void TearDown() override { avlib::avfilter.avfilter_graph_free(&graph_); }

  std::string FilterName(unsigned i) const { return graph_->filters[i]->filter->name; }
  // The sink's "sample_fmts" option as the library prints it (hex bytes).
  std::string SampleFormats() const {
    uint8_t* text = nullptr;
    EXPECT_GE(avlib::avutil.av_opt_get(sink_, "sample_fmts", AV_OPT_SEARCH_CHILDREN, &text), 0);
    std::string result = text ? reinterpret_cast<char*>(text) : "";
    avlib::avutil.av_free(text);
    return result;
  }

  AVFilterGraph* graph_ = nullptr;
  AVFilterContext* src_ = nullptr;
  AVFilterContext* sink_ = nullptr;
};

TEST_F(FilterGraphTest, BlankTextLinksSourceToSinkDirectly) {
  EXPECT_GE(ConfigureFilterGraph(graph_, " \t ", src_, sink_), 0);
  ASSERT_EQ(src_->nb_outputs, 1u);
  EXPECT_EQ(src_->outputs[0]->dst, sink_);
  EXPECT_EQ(graph_->nb_filters, 2u);
}

TEST_F(FilterGraphTest, ParsedFiltersComeFirstAndBadTextRaisesTheParseMessage) {
  EXPECT_GE(ConfigureFilterGraph(graph_, "volume=0.5,aresample=8000", src_, sink_), 0);
  ASSERT_GE(graph_->nb_filters, 4u);
  EXPECT_EQ(FilterName(0), "volume");
  EXPECT_EQ(FilterName(1), "aresample");
  EXPECT_EQ(src_->outputs[0]->dst, graph_->filters[0]);
  EXPECT_EQ(sink_->inputs[0]->src, graph_->filters[1]);

  avlib::avfilter.avfilter_graph_free(&graph_);
  SetUp();
  try {
    ConfigureFilterGraph(graph_, "nosuchfilter=1", src_, sink_);
    FAIL() << "no exception";
  } catch (const platform::Exception& e) {
    EXPECT_STREQ(e.what(), "Parse Graph Failed with Filter nosuchfilter=1");
  }
}

// Stand-ins for the two entry points, so a list "longer" than 2 GiB needs no memory.
unsigned fakeLength = 0;
int setBinCalls = 0;
int setBinLength = 0;
unsigned FakeListLength(unsigned, const void*, uint64_t) { return fakeLength; }
int FakeSetBin(void*, const char*, const uint8_t*, int len, int) {
  ++setBinCalls;
  setBinLength = len;
  return 0;
}

TEST_F(FilterGraphTest, IntListOptionSetsTheSinkFormatsAndRefusesOverlongLists) {
  const int formats[] = {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_NONE};
  ASSERT_EQ(SetIntListOption(sink_, "sample_fmts", formats, sizeof(formats[0]),
                             static_cast<uint64_t>(AV_SAMPLE_FMT_NONE), AV_OPT_SEARCH_CHILDREN),
            0);
  EXPECT_EQ(SampleFormats(), "01000000");  // one little-endian int: AV_SAMPLE_FMT_S16
  EXPECT_GE(ConfigureFilterGraph(graph_, "", src_, sink_), 0);
  EXPECT_EQ(sink_->inputs[0]->format, AV_SAMPLE_FMT_S16);  // a converter was put in front of the sink

  // The element count comes from av_int_list_length_for_size, which only takes
  // element sizes of 1, 2, 4 or 8 bytes: the count is faked to go past the limit.
  const auto realLength = avlib::avutil.av_int_list_length_for_size;
  avlib::avutil.av_int_list_length_for_size = FakeListLength;
  fakeLength = 268435456;  // x 8 bytes = 2^31 > 2147483647
  EXPECT_EQ(SetIntListOption(sink_, "sample_fmts", formats, 8, 0, AV_OPT_SEARCH_CHILDREN), -22);
  EXPECT_EQ(SampleFormats(), "01000000");  // untouched
  const auto realSetBin = avlib::avutil.av_opt_set_bin;
  avlib::avutil.av_opt_set_bin = FakeSetBin;
  fakeLength = 268435455;  // x 8 = 2147483640: allowed
  EXPECT_EQ(SetIntListOption(sink_, "sample_fmts", formats, 8, 0, AV_OPT_SEARCH_CHILDREN), 0);
  EXPECT_EQ(setBinCalls, 1);
  EXPECT_EQ(setBinLength, 2147483640);
  avlib::avutil.av_opt_set_bin = realSetBin;
  avlib::avutil.av_int_list_length_for_size = realLength;
}

}  // namespace
