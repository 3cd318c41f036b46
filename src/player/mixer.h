// The process-wide mixer device, shared by every player, and one player's
// channel on it. The device is opened by the first channel and closed by the
// last; the rate that opened it is kept for the life of the process. Each
// channel plays a silent 1024-byte chunk forever and overwrites what the mixer
// takes from it with what its fill function writes, through a channel effect,
// always under MixerMutex. SDL_mixer's panning runs after that effect, so it
// applies to the fill's sound on every channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace player {

// Held around every mixer callback of every player.
std::mutex& MixerMutex();

// Writes `len` bytes of the channel's sound into `stream`; runs on the
// mixer's thread with MixerMutex held (and SDL's audio lock). It must not open
// or close channels; an exception it lets out becomes silence.
using MixerFill = void (*)(void* owner, uint8_t* stream, int len);

class MixerChannel {
 public:
  // The output rates tried, in order, when the device is first opened.
  static constexpr int kRates[4] = {44100, 48000, 96000, 192000};
  static constexpr int kChannels = 2;
  static constexpr int kChunkBytes = 1024;

  MixerChannel() = default;
  ~MixerChannel();  // closes, swallowing a failure
  MixerChannel(const MixerChannel&) = delete;
  MixerChannel& operator=(const MixerChannel&) = delete;

  // Opens the device when no channel holds it (signed 16-bit stereo, chunk
  // size 1024; `deviceName` null for the default; ignored while another
  // channel holds the device), then starts this channel. Raises
  // "SDL_OpenAudio:%s", "no chunk movie avaiable:%s",
  // "no free channel available" or "Can not register audio mixer:%s";
  // nothing stays open after a failure. Opening an open channel is an
  // assertion failure.
  void Open(const char* deviceName, MixerFill fill, void* owner);
  // Detaches the fill, halts the channel, frees the chunk, and closes the
  // device when this was the last channel. Nothing when not open. Once it
  // returns the fill is never called again. Raises
  // "Can not unregister audio mixer:%s" after releasing everything all the same.
  // Neither Open nor Close may be called with MixerMutex held.
  void Close();
  // Left and right gains 0..255 of this channel from the next mixer pass on;
  // (255, 255) passes samples unchanged. Nothing when not open.
  void SetPanning(uint8_t left, uint8_t right);

  bool IsOpen() const { return channel_ >= 0; }
  int Channel() const { return channel_; }

  // The rate the open device really plays (Mix_QuerySpec; it may differ from
  // the one asked for), 0 while no channel holds the device.
  static int DeviceRate();
  static int OpenCount();
  // DeviceRate and OpenCount take no lock: they may be called from a fill.

 private:
  static void Effect(int chan, void* stream, int len, void* udata);

  // Written by Open and Close under the device lock; read by the mixer's
  // thread only while the effect is registered.
  uint8_t chunkBuffer_[kChunkBytes] = {};
  void* chunk_ = nullptr;  // Mix_Chunk*
  std::atomic<int> channel_{-1};
  MixerFill fill_ = nullptr;
  void* owner_ = nullptr;
};

}  // namespace player
