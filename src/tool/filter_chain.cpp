// A simple filter graph: buffer (or abuffer) -> the filters -> buffersink
// (or abuffersink), each run's own, on one thread.
#include <string>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/error.h>
}

#include "tool/run_state.h"

namespace tool {

FilterChain::~FilterChain() { FreeChain(*this); }

// Freeing the graph frees every filter in it, so the source and sink pointers must be cleared too.
// An empty sourceArgs marks the chain as not built, and a second call does nothing.
void FreeChain(FilterChain& chain) {
  avfilter_graph_free(&chain.graph);
  chain.source = chain.sink = nullptr;
  chain.sourceArgs.clear();
}

// Any earlier graph is discarded first, so the chain is always rebuilt from scratch.
int BuildChain(FilterChain& chain, AVMediaType kind, const std::string& sourceArgs, const std::string& description) {
  FreeChain(chain);
  const bool audio = kind == AVMEDIA_TYPE_AUDIO;
  chain.graph = avfilter_graph_alloc();
  if (!chain.graph) return AVERROR(ENOMEM);
  // One thread per graph: runs must not compete for a shared pool.
  chain.graph->nb_threads = 1;
  int ret = avfilter_graph_create_filter(&chain.source, avfilter_get_by_name(audio ? "abuffer" : "buffer"), "in",
                                         sourceArgs.c_str(), nullptr, chain.graph);
  if (ret >= 0)
    ret = avfilter_graph_create_filter(&chain.sink, avfilter_get_by_name(audio ? "abuffersink" : "buffersink"),
                                       "out", nullptr, nullptr, chain.graph);
  if (ret < 0) return ret;
  // With no filters, the source links straight to the sink.
  if (description.empty()) {
    ret = avfilter_link(chain.source, 0, chain.sink, 0);
  } else {
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    if (outputs && inputs) {
      // The description's "[in]" and "[out]" labels, or its unlabelled ends, attach to the source
      // and sink.
      outputs->name = av_strdup("in");
      outputs->filter_ctx = chain.source;
      inputs->name = av_strdup("out");
      inputs->filter_ctx = chain.sink;
      ret = avfilter_graph_parse_ptr(chain.graph, description.c_str(), &inputs, &outputs, nullptr);
    } else {
      ret = AVERROR(ENOMEM);
    }
    avfilter_inout_free(&outputs);
    avfilter_inout_free(&inputs);
  }
  if (ret >= 0) ret = avfilter_graph_config(chain.graph, nullptr);
  if (ret < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Failed to set up the %s filters '%s': %s\n", audio ? "audio" : "video",
           description.c_str(), ErrorText(ret).c_str());
    FreeChain(chain);
    return ret;
  }
  // sourceArgs is set only on success, so a non-empty value means the chain is configured with
  // these arguments.
  chain.sourceArgs = sourceArgs;
  return 0;
}

}  // namespace tool
