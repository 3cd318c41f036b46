// The process-wide mixer device, shared by every player, and one player's
// channel on it. The device is opened by the first channel and closed by the
// last; the rate that opened it is kept for the life of the process. Each
// channel plays a silent 1024-byte chunk forever and overwrites what the mixer
// takes from it with what its fill function writes (through a channel effect,
// or the music hook on channel 0), always under MixerMutex.
#pragma once

#include <cstdint>
#include <mutex>

namespace player {

// Held around every mixer callback of every player.
std::mutex& MixerMutex();

// Writes `len` bytes of the channel's sound into `stream`; runs on the
// mixer's thread with MixerMutex held.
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
  // size 1024; `deviceName` null for the default), then starts this channel.
  // Raises "SDL_OpenAudio:%s", "no chunk movie avaiable:%s" or
  // "no free channel available"; nothing stays open after a failure.
  void Open(const char* deviceName, MixerFill fill, void* owner);
  // Detaches the fill, halts the channel, frees the chunk, and closes the
  // device when this was the last channel. Nothing when not open. Raises
  // "Can not unregister audio mixer:%s" (the channel is released all the same).
  void Close();
  // Left and right gains 0..255 of this channel; nothing when not open.
  void SetPanning(uint8_t left, uint8_t right);

  bool IsOpen() const { return channel_ >= 0; }
  int Channel() const { return channel_; }

  // What the open device really plays (Mix_QuerySpec): rate in Hz, 0 when closed.
  static int DeviceRate();
  // Bytes of one device buffer (the spec's samples x 4), 0 when closed.
  static int DeviceBufferBytes();
  static int OpenCount();

 private:
  static void Effect(int chan, void* stream, int len, void* udata);
  static void MusicHook(void* udata, uint8_t* stream, int len);

  uint8_t chunkBuffer_[kChunkBytes] = {};
  void* chunk_ = nullptr;  // Mix_Chunk*
  int channel_ = -1;
  MixerFill fill_ = nullptr;
  void* owner_ = nullptr;
};

}  // namespace player
