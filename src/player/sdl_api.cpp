// Binding SDL2 and SDL2_mixer at run time, and SDL's start and end.
#include "player/sdl_api.h"

#include <mutex>

#include "avlib/avlib.h"

namespace player {

SdlApi sdl;
MixerApi mix;

const char* const kSdlLibraryName = "libSDL2-2.0.so.0";
const char* const kMixerLibraryName = "libSDL2_mixer-2.0.so.0";

namespace {

// Guarded by SdlLock(): both handles and every slot. SDL is initialised
// exactly while `sdl` is set.
struct SdlState {
  platform::LibHandle sdl = nullptr;
  platform::LibHandle mixer = nullptr;
};

std::mutex& SdlLock() {
  static std::mutex mutex;
  return mutex;
}
SdlState& State() {
  static SdlState state;
  return state;
}

template <typename Slot>
void Bind(Slot& slot, platform::LibHandle handle, const char* name) {
  slot = reinterpret_cast<Slot>(avlib::GetLibProc(handle, name));
}

// An entry point that older SDL builds lack: null when absent.
template <typename Slot>
void BindOptional(Slot& slot, platform::LibHandle handle, const char* name) {
  try {
    Bind(slot, handle, name);
  } catch (const platform::Exception&) {
    slot = nullptr;
  }
}

// Loads a library and fills its table with `bind`; on any failure the table is
// emptied and the library released before the exception goes on.
template <typename Api, typename BindAll>
platform::LibHandle LoadAndBind(const char* name, Api& table, BindAll bindAll) {
  platform::LibHandle handle = avlib::LoadLib(name);
  try {
    bindAll(handle);
  } catch (...) {
    table = Api{};
    platform::FreeLibrary(handle);
    throw;
  }
  return handle;
}

void InitSdl() {
  // SDL would otherwise take SIGINT and SIGTERM for its own event queue,
  // which nothing reads: the host program could not be stopped by them.
  sdl.SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // Only the timer and audio: the program draws no SDL windows, and SDL's video
  // cannot start on a machine without a display.
  if (sdl.SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO) != 0) {
    const std::string error = SdlError();
    sdl.SDL_Quit();
    throw platform::Exception("Could not init SDL " + error);
  }
}

}  // namespace

#define PARLIVOX_BIND_SDL(name) Bind(sdl.name, handle, #name);
#define PARLIVOX_BIND_SDL_OPTIONAL(name) BindOptional(sdl.name, handle, #name);
#define PARLIVOX_BIND_MIX(name) Bind(mix.name, handle, #name);

void LoadSDL() {
  avlib::LoadAVLibraries();
  std::lock_guard<std::mutex> lock(SdlLock());
  SdlState& s = State();
  if (!s.sdl) {
    s.sdl = LoadAndBind(kSdlLibraryName, sdl, [](platform::LibHandle handle) {
      PARLIVOX_SDL_ENTRY_POINTS(PARLIVOX_BIND_SDL)
      PARLIVOX_SDL_OPTIONAL_ENTRY_POINTS(PARLIVOX_BIND_SDL_OPTIONAL)
      InitSdl();
    });
  }
  if (!s.mixer) {
    s.mixer = LoadAndBind(kMixerLibraryName, mix, [](platform::LibHandle handle) {
      PARLIVOX_MIXER_ENTRY_POINTS(PARLIVOX_BIND_MIX)
    });
  }
}

#undef PARLIVOX_BIND_SDL
#undef PARLIVOX_BIND_SDL_OPTIONAL
#undef PARLIVOX_BIND_MIX

void UnloadSDL() {
  std::lock_guard<std::mutex> lock(SdlLock());
  SdlState& s = State();
  if (s.mixer) {
    platform::FreeLibrary(s.mixer);
    s.mixer = nullptr;
    mix = MixerApi{};
  }
  if (s.sdl) {
    sdl.SDL_Quit();
    platform::FreeLibrary(s.sdl);
    s.sdl = nullptr;
    sdl = SdlApi{};
  }
}

bool SDLLoaded() {
  std::lock_guard<std::mutex> lock(SdlLock());
  return State().sdl && State().mixer;
}

std::string SdlError() { return sdl.SDL_GetError ? sdl.SDL_GetError() : std::string(); }

void ReleaseSdlThreadData() {
  if (sdl.SDL_TLSCleanup) sdl.SDL_TLSCleanup();
}

}  // namespace player
