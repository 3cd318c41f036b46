// The two steps every filter-graph builder of the player shares: joining the
// user's filter text between a buffer source and a buffer sink and
// configuring the graph, and setting an integer-list option on a filter.
#pragma once

#include <cstdint>
#include <string>

struct AVFilterContext;
struct AVFilterGraph;

namespace player {

// Links source -> user filters -> sink (or source -> sink when `filters` is
// blank), moves the parsed filters to the front of the graph's filter array
// and configures the graph. Returns avfilter_graph_config's result; raises
// "Parse Graph Failed with Filter %s", "line filter failed" or "config graph failed".
int ConfigureFilterGraph(AVFilterGraph* graph, const std::string& filters, AVFilterContext* source,
                         AVFilterContext* sink);

// Sets the option `name` of `object` to the `terminator`-ended list of
// `size`-byte integers; -22 (invalid argument) when the list would exceed
// 2147483647 bytes.
int SetIntListOption(void* object, const char* name, const void* list, int size, uint64_t terminator, int flags);

}  // namespace player
