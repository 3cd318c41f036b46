// The shared mixer device and the players' channels on it.
//
// Lock order: DeviceLock() -> SDL's audio lock (taken inside the Mix_*
// calls) -> MixerMutex(). The mixer's thread runs effects holding SDL's audio
// lock and takes MixerMutex inside it, so nothing here calls into SDL_mixer
// while holding MixerMutex, and a fill never takes DeviceLock().
#include "player/mixer.h"

#include <cstring>
#include <iterator>

#include "platform/platform.h"
#include "player/sdl_api.h"

namespace player {

namespace {

// Guarded by DeviceLock(): every field; the atomics are written only under it
// so that DeviceRate() and OpenCount() can read them from anywhere.
struct DeviceState {
  int rateIndex = -1;             // into kRates; kept after the first successful open
  std::atomic<int> openCount{0};  // channels holding the device
  std::atomic<int> rate{0};       // what the device plays while open
};

std::mutex& DeviceLock() {
  static std::mutex mutex;
  return mutex;
}
DeviceState& Device() {
  static DeviceState state;
  return state;
}

// Sample frames per mixer pass (SDL_mixer's "chunk size").
constexpr int kPassFrames = 1024;

void EffectDone(int, void*) {}

bool OpenDeviceAt(int rate, const char* deviceName) {
  return mix.Mix_OpenAudioDevice(rate, AUDIO_S16SYS, MixerChannel::kChannels, kPassFrames, deviceName,
                                 SDL_AUDIO_ALLOW_FREQUENCY_CHANGE) >= 0;
}

// Opens the device: the first time with each rate in turn, keeping the first
// that works, afterwards with the kept rate. DeviceLock() held.
void OpenDevice(const char* deviceName) {
  DeviceState& d = Device();
  bool opened = false;
  if (d.rateIndex < 0) {
    for (int i = 0; i < static_cast<int>(std::size(MixerChannel::kRates)) && !opened; ++i) {
      opened = OpenDeviceAt(MixerChannel::kRates[i], deviceName);
      if (opened) d.rateIndex = i;
    }
  } else {
    opened = OpenDeviceAt(MixerChannel::kRates[d.rateIndex], deviceName);
  }
  if (!opened) throw platform::Exception(platform::Format("SDL_OpenAudio:%s", SdlError().c_str()));
  int rate = 0;
  mix.Mix_QuerySpec(&rate, nullptr, nullptr);
  d.rate = rate;
}

// DeviceLock() held.
void CloseDevice() {
  mix.Mix_CloseAudio();
  Device().rate = 0;
}

}  // namespace

std::mutex& MixerMutex() {
  static std::mutex mutex;
  return mutex;
}

MixerChannel::~MixerChannel() {
  try {
    Close();
  } catch (const platform::Exception&) {
  }
}

void MixerChannel::Open(const char* deviceName, MixerFill fill, void* owner) {
  if (!mix.Mix_OpenAudioDevice) throw platform::EAssertionFailed("SDL_mixer is not loaded");
  std::lock_guard<std::mutex> lock(DeviceLock());
  if (IsOpen()) throw platform::EAssertionFailed("mixer channel opened twice");
  DeviceState& d = Device();
  const bool opensDevice = d.openCount == 0;
  if (opensDevice) OpenDevice(deviceName);
  std::memset(chunkBuffer_, 0, sizeof chunkBuffer_);
  fill_ = fill;
  owner_ = owner;
  Mix_Chunk* chunk = nullptr;
  int channel = -1;
  try {
    chunk = mix.Mix_QuickLoad_RAW(chunkBuffer_, kChunkBytes);
    if (!chunk) throw platform::Exception(platform::Format("no chunk movie avaiable:%s", SdlError().c_str()));
    channel = mix.Mix_PlayChannelTimed(-1, chunk, -1, -1);
    if (channel < 0) throw platform::Exception("no free channel available");
    // Every channel, 0 included, takes its sound from the effect: panning is
    // an effect registered after it, so it applies to that sound.
    if (!mix.Mix_RegisterEffect(channel, Effect, EffectDone, this)) {
      throw platform::Exception(platform::Format("Can not register audio mixer:%s", SdlError().c_str()));
    }
  } catch (...) {
    if (channel >= 0) mix.Mix_HaltChannel(channel);
    if (chunk) mix.Mix_FreeChunk(chunk);
    if (opensDevice) CloseDevice();
    throw;
  }
  chunk_ = chunk;
  channel_ = channel;
  ++d.openCount;
}

void MixerChannel::Close() {
  bool unregistered;
  std::string unregisterError;
  {
    std::lock_guard<std::mutex> lock(DeviceLock());
    if (!IsOpen()) return;
    unregistered = mix.Mix_UnregisterEffect(channel_, Effect) != 0;
    if (!unregistered) unregisterError = SdlError();
    // Halting also removes what effects the channel still has (its panning).
    mix.Mix_HaltChannel(channel_);
    channel_ = -1;
    mix.Mix_FreeChunk(static_cast<Mix_Chunk*>(chunk_));
    chunk_ = nullptr;
    DeviceState& d = Device();
    if (--d.openCount == 0) CloseDevice();
  }
  // SDL_mixer removes effects under its audio lock, so no pass can start the
  // fill any more; a pass that had already called it has returned once
  // MixerMutex is free.
  { std::lock_guard<std::mutex> barrier(MixerMutex()); }
  if (!unregistered) {
    throw platform::Exception(platform::Format("Can not unregister audio mixer:%s", unregisterError.c_str()));
  }
}

void MixerChannel::SetPanning(uint8_t left, uint8_t right) {
  std::lock_guard<std::mutex> lock(DeviceLock());
  if (IsOpen()) mix.Mix_SetPanning(channel_, left, right);
}

int MixerChannel::DeviceRate() { return Device().rate; }

int MixerChannel::OpenCount() { return Device().openCount; }

void MixerChannel::Effect(int, void* stream, int len, void* udata) {
  auto* self = static_cast<MixerChannel*>(udata);
  std::lock_guard<std::mutex> lock(MixerMutex());
  try {
    self->fill_(self->owner_, static_cast<uint8_t*>(stream), len);
  } catch (...) {
    // An exception must not cross SDL's C frames; the pass plays silence.
    std::memset(stream, 0, static_cast<size_t>(len));
  }
}

}  // namespace player
