// Binding the media libraries and the tool library at run time, and the
// once-per-process set-up of the media library.
#include "avlib/avlib.h"
#include "avlib/loader_internal.h"

#include <mutex>

namespace avlib {

std::string AVLibPath;
std::string ToolLibraryName = "libfftools.so";

#define PARLIVOX_SONAME(lib, major) "lib" lib ".so." AV_STRINGIFY(major)
const char* const kMediaLibraryNames[7] = {
    PARLIVOX_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR),     PARLIVOX_SONAME("swresample", LIBSWRESAMPLE_VERSION_MAJOR),
    PARLIVOX_SONAME("swscale", LIBSWSCALE_VERSION_MAJOR),   PARLIVOX_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR),
    PARLIVOX_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR), PARLIVOX_SONAME("avfilter", LIBAVFILTER_VERSION_MAJOR),
    PARLIVOX_SONAME("avdevice", LIBAVDEVICE_VERSION_MAJOR),
};
#undef PARLIVOX_SONAME

AVUtilApi avutil;
SwResampleApi swresample;
SwScaleApi swscale;
AVCodecApi avcodec;
AVFormatApi avformat;
AVFilterApi avfilter;
AVDeviceApi avdevice;
ToolApi tool;

namespace {

enum MediaLibrary { kAVUtil, kSwResample, kSwScale, kAVCodec, kAVFormat, kAVFilter, kAVDevice };

// Guarded by LoaderLock(): the handles, every slot, and the set-up state. The
// public functions take it; the *Locked helpers expect it held.
struct LoaderState {
  platform::LibHandle media[7] = {};
  platform::LibHandle tool = nullptr;
  // The tool library's ffmpeg_set_host; empty when it has none.
  decltype(&::ffmpeg_set_host) toolSetHost = nullptr;
  bool initialized = false;
  int initializationRuns = 0;
};

std::mutex& LoaderLock() {
  static std::mutex mutex;
  return mutex;
}
LoaderState& State() {
  static LoaderState state;
  return state;
}

#define PARLIVOX_BIND(table, name) table.name = reinterpret_cast<decltype(table.name)>(GetLibProc(handle, #name));
#define PARLIVOX_BIND_tool(name) PARLIVOX_BIND(tool, name)

// Fills one library's slots in table order; on failure the slots are emptied
// and the exception goes on.
template <typename Api, typename Bind>
void BindTable(Api& table, Bind bind) {
  try {
    bind();
  } catch (...) {
    table = Api{};
    throw;
  }
}

void BindMedia(MediaLibrary lib, platform::LibHandle handle) {
  switch (lib) {
#define PARLIVOX_CASE(id, table, LIST)                                            \
  case id:                                                                      \
    BindTable(table, [&] {                                                      \
      _Pragma("GCC diagnostic push")                                            \
      _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")           \
      LIST(PARLIVOX_BIND_##table)                                               \
      _Pragma("GCC diagnostic pop")                                             \
    });                                                                         \
    break;
#define PARLIVOX_BIND_avutil(name) PARLIVOX_BIND(avutil, name)
#define PARLIVOX_BIND_swresample(name) PARLIVOX_BIND(swresample, name)
#define PARLIVOX_BIND_swscale(name) PARLIVOX_BIND(swscale, name)
#define PARLIVOX_BIND_avcodec(name) PARLIVOX_BIND(avcodec, name)
#define PARLIVOX_BIND_avformat(name) PARLIVOX_BIND(avformat, name)
#define PARLIVOX_BIND_avfilter(name) PARLIVOX_BIND(avfilter, name)
#define PARLIVOX_BIND_avdevice(name) PARLIVOX_BIND(avdevice, name)
    PARLIVOX_CASE(kAVUtil, avutil, PARLIVOX_AVUTIL_ENTRY_POINTS)
    PARLIVOX_CASE(kSwResample, swresample, PARLIVOX_SWRESAMPLE_ENTRY_POINTS)
    PARLIVOX_CASE(kSwScale, swscale, PARLIVOX_SWSCALE_ENTRY_POINTS)
    PARLIVOX_CASE(kAVCodec, avcodec, PARLIVOX_AVCODEC_ENTRY_POINTS)
    PARLIVOX_CASE(kAVFormat, avformat, PARLIVOX_AVFORMAT_ENTRY_POINTS)
    PARLIVOX_CASE(kAVFilter, avfilter, PARLIVOX_AVFILTER_ENTRY_POINTS)
    PARLIVOX_CASE(kAVDevice, avdevice, PARLIVOX_AVDEVICE_ENTRY_POINTS)
#undef PARLIVOX_CASE
  }
}

void ClearMedia(MediaLibrary lib) {
  switch (lib) {
    case kAVUtil: avutil = {}; break;
    case kSwResample: swresample = {}; break;
    case kSwScale: swscale = {}; break;
    case kAVCodec: avcodec = {}; break;
    case kAVFormat: avformat = {}; break;
    case kAVFilter: avfilter = {}; break;
    case kAVDevice: avdevice = {}; break;
  }
}

void LoadToolLibraryLocked() {
  LoaderState& s = State();
  if (s.tool) return;
  platform::LibHandle handle = LoadLib(ToolLibraryName);
  try {
    BindTable(tool, [&] { PARLIVOX_TOOL_ENTRY_POINTS(PARLIVOX_BIND_tool) });
  } catch (...) {
    platform::FreeLibrary(handle);
    throw;
  }
  s.tool = handle;
  // Optional: a tool library without it converts with plain FFmpeg calls.
  try {
    s.toolSetHost = reinterpret_cast<decltype(s.toolSetHost)>(GetLibProc(handle, "ffmpeg_set_host"));
  } catch (const platform::Exception&) {
    s.toolSetHost = nullptr;
  }
}

// Hands the tool library the registry's table (nullptr takes it back: the
// tool library then opens with its own FFmpeg calls). It is lent only while
// the media libraries are set up, as the registry's functions call them.
void LendToolHostLocked(const TToolHost* host) {
  LoaderState& s = State();
  if (s.toolSetHost) s.toolSetHost(host);
}

}  // namespace

platform::LibHandle LoadLib(const std::string& name) { return platform::LoadLibraryWithPrefix(AVLibPath, name); }

void* GetLibProc(platform::LibHandle handle, const std::string& name) {
  return platform::GetLibraryProc(handle, name);
}

void LoadAVLibraries() {
  std::lock_guard<std::mutex> lock(LoaderLock());
  LoaderState& s = State();
  for (int i = kAVUtil; i <= kAVDevice; ++i) {
    if (s.media[i]) continue;
    platform::LibHandle handle = LoadLib(kMediaLibraryNames[i]);
    try {
      BindMedia(static_cast<MediaLibrary>(i), handle);
    } catch (...) {
      // Release the half-bound library so a later call binds it afresh.
      platform::FreeLibrary(handle);
      throw;
    }
    s.media[i] = handle;
  }
  LoadToolLibraryLocked();
  if (!s.initialized) {
    avutil.av_log_set_flags(AV_LOG_SKIP_REPEATED);
    avutil.av_log_set_callback(LogCallback);
    avformat.avformat_network_init();
    avdevice.avdevice_register_all();
    SetRegistryEnabled(true);
    s.initialized = true;
    ++s.initializationRuns;
  }
  LendToolHostLocked(ToolHost());
}

void UnloadAVLibraries() {
  std::lock_guard<std::mutex> lock(LoaderLock());
  LoaderState& s = State();
  LendToolHostLocked(nullptr);
  SetRegistryEnabled(false);
  for (MediaLibrary lib : {kAVCodec, kAVDevice, kAVFormat, kSwScale, kAVFilter, kSwResample, kAVUtil}) {
    if (!s.media[lib]) continue;
    if (lib == kAVFormat) avformat.avformat_network_deinit();
    platform::FreeLibrary(s.media[lib]);
    s.media[lib] = nullptr;
    ClearMedia(lib);
  }
  s.initialized = false;
}

void LoadToolLibrary() {
  std::lock_guard<std::mutex> lock(LoaderLock());
  LoadToolLibraryLocked();
  LendToolHostLocked(State().initialized ? ToolHost() : nullptr);
}

void UnloadToolLibrary() {
  std::lock_guard<std::mutex> lock(LoaderLock());
  LoaderState& s = State();
  if (!s.tool) return;
  platform::FreeLibrary(s.tool);
  s.tool = nullptr;
  s.toolSetHost = nullptr;
  // Every slot is emptied, ffmpeg_cleanup too: it would point into the freed library.
  tool = ToolApi{};
}

bool LibrariesInitialized() {
  std::lock_guard<std::mutex> lock(LoaderLock());
  return State().initialized;
}

int InitializationRuns() {
  std::lock_guard<std::mutex> lock(LoaderLock());
  return State().initializationRuns;
}

platform::LibHandle LoadedHandle(int index) {
  std::lock_guard<std::mutex> lock(LoaderLock());
  return index < 7 ? State().media[index] : State().tool;
}

}  // namespace avlib
