// The registry's functions as the tool library's host table: the loader hands
// it to the tool library, whose opens and format lookups then see the
// program's URL schemes and formats. The tool library calls these as C
// functions, so none of them lets an exception out.
#include "avlib/avlib.h"
#include "avlib/guarded.h"

namespace avlib {

namespace {

const AVInputFormat* HostFindInputFormat(const char* name) noexcept {
  return Guarded<const AVInputFormat*>(nullptr, nullptr, "Finding an input format",
                                       [&] { return FindInputFormat(name); });
}

int HostOpenInput(AVFormatContext** ps, const char* url, const AVInputFormat* fmt, AVDictionary** options) noexcept {
  return Guarded(AVERROR_EXTERNAL, nullptr, "Opening an input", [&] { return OpenInput(ps, url, fmt, options); });
}

void HostCloseInput(AVFormatContext** ps) noexcept {
  Guarded(0, nullptr, "Closing an input", [&] { return CloseInput(ps), 0; });
}

int HostAllocOutputContext(AVFormatContext** ctx, const AVOutputFormat* oformat, const char* formatName,
                           const char* filename) noexcept {
  return Guarded(AVERROR_EXTERNAL, nullptr, "Choosing an output format",
                 [&] { return AllocOutputContext(ctx, oformat, formatName, filename); });
}

int HostOpenIO(AVIOContext** pb, const char* url, int flags, const AVIOInterruptCB* interrupt,
               AVDictionary** options) noexcept {
  return Guarded(AVERROR_EXTERNAL, nullptr, "Opening a connection",
                 [&] { return OpenIO(pb, url, flags, interrupt, options); });
}

int HostCloseIO(AVIOContext** pb) noexcept {
  return Guarded(AVERROR_EXTERNAL, nullptr, "Closing a connection", [&] { return CloseIO(pb); });
}

}  // namespace

const TToolHost* ToolHost() {
  static const TToolHost host = {sizeof(TToolHost), HostFindInputFormat, HostOpenInput,  HostCloseInput,
                                 HostAllocOutputContext, HostOpenIO,   HostCloseIO};
  return &host;
}

}  // namespace avlib
