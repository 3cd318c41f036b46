// SDL2 and SDL2_mixer bound at run time through the loader, by this system's
// sonames. Slots are typed from the libraries' own declarations and are empty
// until LoadSDL binds them.
#pragma once

#include <SDL2/SDL.h>
#include <SDL2/SDL_mixer.h>

#include <string>

namespace player {

#define PARLIVOX_SDL_ENTRY_POINTS(X) \
  X(SDL_Init) \
  X(SDL_GetError) \
  X(SDL_Quit) \
  X(SDL_PauseAudio) \
  X(SDL_MixAudio) \
  X(SDL_MixAudioFormat) \
  X(SDL_TLSCleanup) \
  X(SDL_CreateWindowFrom) \
  X(SDL_CreateWindow) \
  X(SDL_SetHint) \
  X(SDL_CreateRenderer) \
  X(SDL_DestroyWindow) \
  X(SDL_SetWindowSize) \
  X(SDL_SetWindowFullscreen) \
  X(SDL_SetWindowPosition) \
  X(SDL_ShowWindow) \
  X(SDL_DestroyTexture) \
  X(SDL_RenderPresent) \
  X(SDL_DestroyRenderer) \
  X(SDL_QueryTexture) \
  X(SDL_CreateTexture) \
  X(SDL_SetTextureBlendMode) \
  X(SDL_LockTexture) \
  X(SDL_UnlockTexture) \
  X(SDL_UpdateYUVTexture) \
  X(SDL_UpdateTexture) \
  X(SDL_SetYUVConversionMode) \
  X(SDL_RenderCopyEx) \
  X(SDL_RenderCopy) \
  X(SDL_HideWindow) \
  X(SDL_SetRenderDrawColor) \
  X(SDL_RenderClear) \
  X(SDL_GetRendererInfo) \
  X(SDL_GetCurrentVideoDriver)

// Looked up without failing when absent.
#define PARLIVOX_SDL_OPTIONAL_ENTRY_POINTS(X) \
  X(SDL_GetAudioDeviceName) \
  X(SDL_GetNumAudioDevices)

#define PARLIVOX_MIXER_ENTRY_POINTS(X) \
  X(Mix_OpenAudio) \
  X(Mix_AllocateChannels) \
  X(Mix_OpenAudioDevice) \
  X(Mix_QuerySpec) \
  X(Mix_CloseAudio) \
  X(Mix_SetPanning) \
  X(Mix_QuickLoad_RAW) \
  X(Mix_FreeChunk) \
  X(Mix_PlayChannelTimed) \
  X(Mix_Volume) \
  X(Mix_RegisterEffect) \
  X(Mix_UnregisterEffect) \
  X(Mix_HaltChannel) \
  X(Mix_HookMusic)

#define PARLIVOX_SDL_SLOT(name) decltype(&::name) name = nullptr;
struct SdlApi {
  PARLIVOX_SDL_ENTRY_POINTS(PARLIVOX_SDL_SLOT)
  PARLIVOX_SDL_OPTIONAL_ENTRY_POINTS(PARLIVOX_SDL_SLOT)
};
struct MixerApi { PARLIVOX_MIXER_ENTRY_POINTS(PARLIVOX_SDL_SLOT) };
#undef PARLIVOX_SDL_SLOT

extern SdlApi sdl;
extern MixerApi mix;

extern const char* const kSdlLibraryName;    // "libSDL2-2.0.so.0"
extern const char* const kMixerLibraryName;  // "libSDL2_mixer-2.0.so.0"

// Binds the media libraries (avlib::LoadAVLibraries), then SDL2 and SDL2_mixer
// when not bound yet, and initialises SDL's timer and audio. Raises the
// loader's messages, or "Could not init SDL " followed by SDL's error. Safe to
// call again and from several threads.
void LoadSDL();
// Releases SDL2_mixer and SDL2 (after SDL_Quit) and empties their slots; the
// media libraries stay bound. Call it once every mixer channel is closed.
void UnloadSDL();
bool SDLLoaded();

// SDL's last error text.
std::string SdlError();

// SDL keeps a thread's error text in thread-local storage that it frees only
// for threads it started itself: any other thread that called into SDL (the
// player's own threads) calls this just before it ends. Harmless when SDL is
// not loaded.
void ReleaseSdlThreadData();

}  // namespace player
