// protocols: the program's own URL schemes.
//   "stream:<address>[.ext]"  reads, writes and seeks an in-process byte stream
//                             (platform::TStream) registered through TStreamUrl;
//   "buffer:<url>"            reads <url> in whole requests of up to 64 KiB;
//   "download:<url>"          reads <url> and saves every byte it delivers to
//                             the file named by DownloadFileName().
//   "air" (an input format)   turns the ALAC packets a host queues into a
//                             one-stream audio input (TAirAudioSource).
// "live" is an output format that queues what is muxed into it for the host.
// Two stream kinds get special treatment: TAVAsyncStream, which one thread
// fills while the media library reads it, and TAVAESNetStream, which decrypts
// media a server keeps encrypted.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.h"

struct AVAES;
struct AVPacket;
struct AVIOContext;
struct AVIOInterruptCB;

namespace avlib {
class TAVPacketQueue;
class TUrlObject;
}

namespace protocols {

// Adds the three schemes to the program's registry, in the order "stream",
// "buffer", "download", then the input format "air" and the output format
// "live"; they are seen once the media libraries are bound
// (avlib::LoadAVLibraries). The player and the converter call it when they
// are made; calling it again does nothing.
void RegisterProtocols();

// Makes a stream nameable by URL for the life of this object: registers it
// with the program's registry and builds "stream:<address>" (with ".ext" when
// an extension is given, as a hint for format probing). The stream must
// outlive this object and must not be used by anyone else while the media
// library has the URL open.
class TStreamUrl {
 public:
  explicit TStreamUrl(platform::TStream& stream, const std::string& extension = std::string());
  ~TStreamUrl();

  const std::string& Url() const { return url_; }

 private:
  std::unique_ptr<avlib::TUrlObject> object_;
  std::string url_;
};

// A growing in-memory stream: a writer appends at the end (from any thread)
// while the reader (the media library through "stream:") reads at its own
// position. Read returns the bytes read, AVERROR_EOF once the end mark is
// set (even with unread data left), or AVERROR(EAGAIN) after waiting up to
// WaitTimeout ms for data; with Retry on, the 12th empty poll over the
// stream's life (then every 12th) returns AVERROR_EOF instead. A write or the
// end mark wakes a waiting reader at once; the writer never waits for it.
class TAVAsyncStream : public platform::TMemoryStream {
 public:
  TAVAsyncStream() = default;
  ~TAVAsyncStream() override;

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, platform::TSeekOrigin origin) override;
  int64_t Size() override;
  // Read that also gives up with AVERROR_EXIT as soon as `interrupt` says so
  // while it waits (the reader's open or read being stopped).
  int32_t ReadInterruptible(void* buffer, int32_t count, const AVIOInterruptCB* interrupt);

  // The end mark ("EOF": the C library owns that name as a macro).
  bool IsEOF() const;
  void SetEOF(bool eof);
  int32_t WaitTimeout() const { return waitTimeout_.load(); }
  void SetWaitTimeout(int32_t ms) { waitTimeout_.store(ms); }
  bool Retry() const { return retry_.load(); }
  void SetRetry(bool retry) { retry_.store(retry); }

 private:
  // Guarded by mutex_: the bytes and position (the base class), eof_, retryCount_.
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a write or the end mark
  bool eof_ = false;
  int32_t retryCount_ = 0;
  // Plain settings, read by the reader at each poll.
  std::atomic<int32_t> waitTimeout_{100};
  std::atomic<bool> retry_{true};
};

// Media that a server keeps encrypted in 256-byte blocks of AES-128-ECB (16
// independent AES blocks each, no IV), read through "stream:": the stream
// protocol opens the URL given here and hands the connection to the stream,
// which fetches whole blocks and decrypts them. Used by one thread at a time.
class TAVAESNetStream : public platform::TStream {
 public:
  // Raises platform::EAssertionFailed unless `key` is 16 characters (each
  // within Latin-1, as the key is used byte by byte).
  TAVAESNetStream(const std::string& url, const std::string& key);
  ~TAVAESNetStream() override;
  TAVAESNetStream(const TAVAESNetStream&) = delete;
  TAVAESNetStream& operator=(const TAVAESNetStream&) = delete;

  // Plain bytes copied (> 0), or AVERROR_EOF when a whole block cannot be
  // had; a negative error when there is no connection or it cannot be
  // positioned at a block start.
  int32_t Read(void* buffer, int32_t count) override;
  // Raises "no write support".
  int32_t Write(const void* buffer, int32_t count) override;
  // Moves the connection; a negative value without one.
  int64_t Seek(int64_t offset, platform::TSeekOrigin origin) override;
  virtual void Decrypt() {}
  // Raises "no encrypt support".
  virtual void Encrypt();

  const std::string& Url() const { return FUrl; }
  // The connection the stream protocol opened for Url(); not owned.
  AVIOContext* Handle() const { return FHandle; }
  void SetHandle(AVIOContext* handle) { FHandle = handle; }

  // The AES key the stream decrypts with, derived from the caller's key text
  // (what a server that encrypts for this program uses).
  static std::array<uint8_t, 16> DeriveKey(const std::string& key);

 private:
  AVIOContext* FHandle = nullptr;
  std::string FUrl;
  AVAES* FPaes = nullptr;
  std::array<uint8_t, 16> FKey{};
  uint8_t FCache[256] = {};
};

// ---- The "live" output format ------------------------------------------------------

// "live" (registered by RegisterProtocols, no file) keeps what is muxed into
// it in memory for the host: each packet of an audio or a video stream is
// queued in LiveMuxerInstance() with its pts and duration in microseconds
// (dts stays in the stream's time base); packets of other streams are
// ignored. Its default codecs are pcm_s16le and H.264 (Annex B, in-band
// parameter sets). A full list makes the muxing thread wait for room; a
// conversion that is stopped meanwhile ends all the same.

class TLiveMuxer;
// What GetFrame gives, in one record.
struct TLiveFrame {
  AVPacket* pkt = nullptr;  // null: nothing
  uint8_t* frameBuffer = nullptr;
  uint32_t frameSize = 0;
  int64_t pts = 0;
  int32_t duration = 0;
};
// Raised for every queued packet, with the muxer's own packet (times in
// microseconds), on the producing thread while the muxer's lock is held: a
// handler may read the packet but must not wait for another thread that
// calls into this muxer (GetFrame, ReleasePkt, Clear, SetActive), nor call
// into it itself.
using TOnPublishFrameEvent = std::function<void(TLiveMuxer* Sender, bool video, AVPacket* AFrame)>;

// Two lists of encoded packets, oldest first: video (H.264) and audio (PCM).
// A producer (the "live" output's muxing thread) adds; consumers on their
// own threads look at the oldest packet with GetFrame and remove it with
// ReleasePkt.
class TLiveMuxer {
 public:
  // The start code every H.264 packet begins with, which GetFrame skips.
  static constexpr int kStartCodeSize = 4;

  TLiveMuxer();
  virtual ~TLiveMuxer();  // frees what is still queued
  TLiveMuxer(const TLiveMuxer&) = delete;
  TLiveMuxer& operator=(const TLiveMuxer&) = delete;

  // Queues a copy of `pkt`; nothing when inactive. A video packet shorter
  // than the start code is dropped (with a warning). When the list already
  // holds its limit, waits once for room: until a packet of that list is
  // released, the lists are cleared, the muxer is made inactive, or
  // `interrupt` (when given, asked every 20 ms) says stop; then queues the
  // packet even if the list is still full, unless the muxer is inactive.
  // 0, or AVERROR(ENOMEM) when the copy cannot be made.
  int AddPacket(bool video, AVPacket* pkt, const AVIOInterruptCB* interrupt = nullptr);
  // The oldest packet of one list, left queued (the same one comes back until
  // it is released). Waits while the list is empty and the muxer is active;
  // `pkt` is null when there is nothing (and the other outputs are not
  // written). Video: the bytes after the start code. The packet stays valid
  // until ReleasePkt or Clear.
  void GetFrame(bool video, AVPacket*& pkt, uint8_t*& frameBuffer, uint32_t& frameSize, int64_t& pts,
                int32_t& duration);
  TLiveFrame GetFrame(bool video);
  // Removes and frees a packet GetFrame gave. A packet not in that list (one
  // released already, or cleared) is left alone.
  void ReleasePkt(bool Video, AVPacket* pkt);
  // Frees every queued packet; a producer waiting for room goes on.
  void Clear();

  size_t QueuedPackets(bool video) const;
  bool WaitingForRoom() const;  // a producer waits in AddPacket

  // Set it while nothing is muxed into "live".
  TOnPublishFrameEvent OnFrame;
  int32_t MaxAudioPacket() const { return FMaxAudioPacket.load(); }
  void SetMaxAudioPacket(int32_t value) { FMaxAudioPacket.store(value); }
  int32_t MaxVideoPacket() const { return FMaxVideoPacket.load(); }
  void SetMaxVideoPacket(int32_t value) { FMaxVideoPacket.store(value); }
  bool Active() const { return FActive.load(); }
  // Inactive: AddPacket drops packets, a producer waiting for room goes on
  // (dropping its packet), and GetFrame on an empty list returns null at once.
  void SetActive(bool value);

  // Raises OnFrame when a handler is set (under the lock, see OnFrame).
  virtual void DoFrame(bool video, AVPacket* pkt);

 private:
  struct PacketList {
    std::deque<AVPacket*> packets;  // owned
    uint64_t removed = 0;           // counts ReleasePkt and Clear: room was made
  };
  PacketList& ListOf(bool video) { return video ? FH264PktList : FWavPktList; }
  // Waits on FCond until `list` gets room or the wait is to end; see AddPacket.
  void WaitForRoom(std::unique_lock<std::mutex>& lock, PacketList& list, const AVIOInterruptCB* interrupt);

  // Guarded by FMutex: both lists and FWaitRelease.
  mutable std::mutex FMutex;
  std::condition_variable FCond;   // room made in a list, or made inactive
  std::condition_variable FAdded;  // a packet queued, or made inactive
  int FWaitRelease = 0;            // producers waiting for room
  PacketList FH264PktList;
  PacketList FWavPktList;
  // Plain settings, read at each use.
  std::atomic<int32_t> FMaxAudioPacket{300};
  std::atomic<int32_t> FMaxVideoPacket{30};
  std::atomic<bool> FActive{true};
};

// The process-wide muxer that "live" outputs queue into; it lives until the
// process ends.
TLiveMuxer& LiveMuxerInstance();

// ---- The "air" input format (ALAC packets the host queues) ---------------------------------

// What the host hands the "air" input format: the stream's parameters and the
// queue it fills with ALAC packets, one coded frame each. The host keeps the
// record, its text and its queue alive while an input is open on it, and
// starts the queue before it puts packets. Aborting the queue ends the input
// (the reader sees its end) and drops what is still queued: to end after the
// last packet, wait until the queue is empty. Closing the player or stopping
// the converter ends a read that waits for a packet without the host's help.
struct TAirAudioSource {
  // Twelve unsigned decimal numbers separated by blanks: payload type (96),
  // frame length, compatible version, bit depth (8, 16, 24 or 32), rice
  // history multiplier, rice initial history, rice parameter limit, channel
  // count, maximum run, maximum coded frame size, average bit rate, sample rate.
  const char* FormatParameters = nullptr;
  avlib::TAVPacketQueue* PacketQueue = nullptr;
};

// Makes a source openable with the input format "air" for the life of this
// object: registers it and gives the URL to open (its decimal address). An
// input on it must be closed before this object goes.
class TAirSourceUrl {
 public:
  explicit TAirSourceUrl(const TAirAudioSource& source);
  ~TAirSourceUrl();

  const std::string& Url() const;

 private:
  std::unique_ptr<avlib::TUrlObject> object_;
};

// The file "download:" URLs save to, read at every open. Empty until set;
// opening a "download:" URL then fails.
void SetDownloadFileName(const std::string& path);
std::string DownloadFileName();

}  // namespace protocols
