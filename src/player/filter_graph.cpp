// The filter-graph steps every graph builder of the player shares.
#include "player/filter_graph.h"

#include <utility>

#include "avlib/avlib.h"
#include "platform/platform.h"

namespace player {

namespace {

// The two in/out descriptors, freed on every way out.
struct TInOuts {
  // `outputs` describes the source's open output pad under the label "in", and `inputs` the sink's
  // open input pad under "out". After parsing, whatever the parser left in either list stays here
  // and the destructor frees it.
  AVFilterInOut* outputs = nullptr;
  AVFilterInOut* inputs = nullptr;
  ~TInOuts() {
    avlib::avfilter.avfilter_inout_free(&outputs);
    avlib::avfilter.avfilter_inout_free(&inputs);
  }
};

}  // namespace

int ConfigureFilterGraph(AVFilterGraph* graph, const std::string& filters, AVFilterContext* source,
                         AVFilterContext* sink) {
  // This count is taken before parsing, so the difference afterwards is exactly the number of
  // filters the parse created.
  const unsigned nb_filters = graph->nb_filters;
  TInOuts io;
  if (!platform::Trim(filters).empty()) {
    io.outputs = avlib::avfilter.avfilter_inout_alloc();
    io.inputs = avlib::avfilter.avfilter_inout_alloc();
    // Returning here is enough: the destructor frees whichever of the two descriptors was
    // allocated.
    if (!io.outputs || !io.inputs) return AVERROR(ENOMEM);
    // "in" and "out" are the labels the user's filter text refers to for the source and the sink.
    io.outputs->name = avlib::avutil.av_strdup("in");
    io.outputs->filter_ctx = source;
    io.outputs->pad_idx = 0;
    io.outputs->next = nullptr;
    io.inputs->name = avlib::avutil.av_strdup("out");
    io.inputs->filter_ctx = sink;
    io.inputs->pad_idx = 0;
    io.inputs->next = nullptr;
    if (!io.outputs->name || !io.inputs->name) return AVERROR(ENOMEM);
    // The parser takes both lists by address and may change them. Anything it leaves in them is
    // still freed by TInOuts.
    if (avlib::avfilter.avfilter_graph_parse_ptr(graph, filters.c_str(), &io.inputs, &io.outputs, nullptr) < 0)
      throw platform::Exception(platform::Format("Parse Graph Failed with Filter %s", filters.c_str()));
  } else if (avlib::avfilter.avfilter_link(source, 0, sink, 0) < 0) {
    // Blank or whitespace-only filter text links the source's pad 0 straight to the sink's pad 0.
    throw platform::Exception("line filter failed");
  }

  // The parsed filters go to the front, ahead of the source and the sink.
  const unsigned added = graph->nb_filters - nb_filters;
  // Example: [S,K] plus parsed A,B,C gives [S,K,A,B,C] and added = 3. The swaps 0↔2, 1↔3 and 2↔4
  // give [A,B,C,K,S], with the parsed filters at indices 0..2 in their own order.
  for (unsigned i = 0; i < added; ++i) std::swap(graph->filters[i], graph->filters[i + nb_filters]);

  // Configuring runs only after the reordering, on the final array.
  const int ret = avlib::avfilter.avfilter_graph_config(graph, nullptr);
  if (ret < 0) throw platform::Exception("config graph failed");
  return ret;
}

int SetIntListOption(void* object, const char* name, const void* list, int size, uint64_t terminator, int flags) {
  // This counts the elements before the first one equal to `terminator`.
  const unsigned count = avlib::avutil.av_int_list_length_for_size(static_cast<unsigned>(size), list, terminator);
  // The limit is checked in double so that count * size cannot wrap. With size 4 the limit is
  // 536870911.75 elements, so 536870912 elements are refused.
  if (static_cast<double>(count) > 2147483647.0 / size) return AVERROR(EINVAL);
  // The check above keeps the byte length within int.
  return avlib::avutil.av_opt_set_bin(object, name, static_cast<const uint8_t*>(list),
                                      static_cast<int>(count * static_cast<unsigned>(size)), flags);
}

}  // namespace player
