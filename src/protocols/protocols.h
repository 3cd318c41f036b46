// protocols: the program's own URL schemes.
//   "stream:<address>[.ext]"  reads, writes and seeks an in-process byte stream
//                             (platform::TStream) registered through TStreamUrl;
//   "buffer:<url>"            reads <url> in whole requests of up to 64 KiB;
//   "download:<url>"          reads <url> and saves every byte it delivers to
//                             the file named by DownloadFileName().
//   "air" (an input format)   turns the ALAC packets a host queues into a
//                             one-stream audio input (TAirAudioSource).
// Two stream kinds get special treatment: TAVAsyncStream, which one thread
// fills while the media library reads it, and TAVAESNetStream, which decrypts
// media a server keeps encrypted.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/platform.h"

struct AVAES;
struct AVIOContext;
struct AVIOInterruptCB;

namespace avlib {
class TAVPacketQueue;
}

namespace protocols {

// Adds the three schemes to the program's registry, in the order "stream",
// "buffer", "download", and the input format "air"; they are seen once the
// media libraries are bound (avlib::LoadAVLibraries). The player and the
// converter call it when they are made; calling it again does nothing.
void RegisterProtocols();

// Keeps an in-process object registered with the program's registry as
// `kind` for the life of this object; Address() is the decimal number that
// names it in URLs. Only a registered object is ever found by its number.
class TUrlObject {
 public:
  TUrlObject(const void* object, const char* kind);
  ~TUrlObject();
  TUrlObject(const TUrlObject&) = delete;
  TUrlObject& operator=(const TUrlObject&) = delete;

  const std::string& Address() const { return address_; }

 private:
  const void* object_;
  std::string address_;
};

// Makes a stream nameable by URL for the life of this object: registers it
// with the program's registry and builds "stream:<address>" (with ".ext" when
// an extension is given, as a hint for format probing). The stream must
// outlive this object and must not be used by anyone else while the media
// library has the URL open.
class TStreamUrl {
 public:
  explicit TStreamUrl(platform::TStream& stream, const std::string& extension = std::string());

  const std::string& Url() const { return url_; }

 private:
  TUrlObject object_;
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

  const std::string& Url() const { return object_.Address(); }

 private:
  TUrlObject object_;
};

// The file "download:" URLs save to, read at every open. Empty until set;
// opening a "download:" URL then fails.
void SetDownloadFileName(const std::string& path);
std::string DownloadFileName();

}  // namespace protocols
