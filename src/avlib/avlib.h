// avlib: the media libraries bound at run time, the once-per-process set-up,
// the log bridge that routes library log lines to the component owning the
// calling thread, BGRA picture buffers, and the registry of the program's own
// URL schemes and formats.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/aes.h>
#include <libavutil/bprint.h>
#include <libavutil/display.h>
#include <libavutil/fifo.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/threadmessage.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "avlib/entry_points.h"
#include "avlib/tool_interface.h"
#include "platform/platform.h"

namespace avlib {

// ---- Loading ------------------------------------------------------------------

// Directory prefix tried when a library is not in the current directory; empty
// by default (the system's search).
extern std::string AVLibPath;

// Loads one library: a file of that name in the current directory wins, then
// AVLibPath + name. Raises "Can not load %s" (AVLibPath + name).
platform::LibHandle LoadLib(const std::string& name);
// Raises "Load %s failed!" when the entry point is absent.
void* GetLibProc(platform::LibHandle handle, const std::string& name);

// Binds what is not bound yet (the seven media libraries, then the tool
// library) and runs the once-per-process set-up. Safe to call again and from
// several threads. A library whose binding fails part-way is released, so a
// later call tries it afresh; libraries bound before the failure stay bound.
// A tool library with the optional ffmpeg_set_host is lent ToolHost() while
// the media libraries are set up: here, and whenever LoadToolLibrary binds
// it again after that.
void LoadAVLibraries();
// Releases the seven media libraries (taking ToolHost() back from the tool
// library first); the next LoadAVLibraries binds and sets everything up again.
void UnloadAVLibraries();
void LoadToolLibrary();
void UnloadToolLibrary();
bool LibrariesInitialized();

// File names of the libraries (the sonames of the FFmpeg found at build time).
extern const char* const kMediaLibraryNames[7];  // binding order
// The tool library's file name; a path may be given to load a particular copy.
extern std::string ToolLibraryName;

// ---- Entry-point tables ---------------------------------------------------------
// One slot per entry point, named as the library exports it and typed from its
// declaration. Slots are empty until bound and emptied when unloaded.

// Some entry points are deprecated in this FFmpeg; their slots are still typed from them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#define PARLIVOX_AVLIB_SLOT(name) decltype(&::name) name = nullptr;
struct AVUtilApi { PARLIVOX_AVUTIL_ENTRY_POINTS(PARLIVOX_AVLIB_SLOT) };
struct SwResampleApi { PARLIVOX_SWRESAMPLE_ENTRY_POINTS(PARLIVOX_AVLIB_SLOT) };
struct SwScaleApi { PARLIVOX_SWSCALE_ENTRY_POINTS(PARLIVOX_AVLIB_SLOT) };
struct AVCodecApi { PARLIVOX_AVCODEC_ENTRY_POINTS(PARLIVOX_AVLIB_SLOT) };
struct AVFormatApi { PARLIVOX_AVFORMAT_ENTRY_POINTS(PARLIVOX_AVLIB_SLOT) };
struct AVFilterApi { PARLIVOX_AVFILTER_ENTRY_POINTS(PARLIVOX_AVLIB_SLOT) };
struct AVDeviceApi { PARLIVOX_AVDEVICE_ENTRY_POINTS(PARLIVOX_AVLIB_SLOT) };
struct ToolApi { PARLIVOX_TOOL_ENTRY_POINTS(PARLIVOX_AVLIB_SLOT) };
#undef PARLIVOX_AVLIB_SLOT
#pragma GCC diagnostic pop

extern AVUtilApi avutil;
extern SwResampleApi swresample;
extern SwScaleApi swscale;
extern AVCodecApi avcodec;
extern AVFormatApi avformat;
extern AVFilterApi avfilter;
extern AVDeviceApi avdevice;
extern ToolApi tool;

// "stream:1234.mp4" -> 1234: drops the first "stream:", a trailing extension,
// and reads the rest as a decimal integer (platform::EConvertError otherwise).
int64_t StreamUrlToKey(const std::string& url);

// ---- Packet queue ---------------------------------------------------------------------

// TAVPacketQueue: hands compressed packets from a producer (the player's read
// thread, or a host receiving a network stream) to one consumer. Every packet
// carries the queue's serial at the time it was queued, so a consumer
// recognises and drops packets queued before a flush (a seek) or a restart.
// Unbounded: the producer bounds it by its count and byte size.
class TAVPacketQueue {
 public:
  // A new queue is aborted, with serial 0. `EofPkt` is the owner's
  // end-of-stream marker packet; the queue only hands it to its consumers.
  explicit TAVPacketQueue(AVPacket* EofPkt);
  ~TAVPacketQueue();  // flushes; frees the FIFO
  TAVPacketQueue(const TAVPacketQueue&) = delete;
  TAVPacketQueue& operator=(const TAVPacketQueue&) = delete;

  // Moves the content of `pkt` into the queue (`pkt` is left empty and
  // reusable). 0, or negative when refused (aborted, out of memory); a refused
  // packet is unreferenced.
  int Put(AVPacket* pkt);
  // Queues the empty `pkt` for `stream_index`: a drain request for the decoder.
  int put_nullpacket(AVPacket* pkt, int stream_index);
  // 1: a packet was moved into `pkt` (its serial into *Aserial when given);
  // -1: aborted, or empty and `block` is 0. A blocking Get waits until a put
  // or an abort.
  int Get(AVPacket* pkt, int block, int* Aserial);
  // A blocking Get that gives up after `timeout`: 1, -1 as Get, or 0 when
  // nothing came in time (for a consumer that must also watch for a stop of
  // its own).
  int GetFor(AVPacket* pkt, std::chrono::milliseconds timeout, int* Aserial);
  void Flush();  // drops every packet and starts a new serial
  void Abort();  // refuses puts and ends every wait
  void Start();  // clears the abort flag and starts a new serial

  // Read without the lock by the read thread's fill test and the decoders.
  bool AbortRequest() const { return FAbortRequest.load(); }
  int NbPackets() const { return FNbPackets.load(); }
  int Size() const { return FSize.load(); }  // bytes: sum of (packet size + 16)
  int Serial() const { return FSerial.load(); }
  int64_t Duration() const { return FDuration.load(); }
  // The serial as clocks follow it.
  const std::atomic<int>* SerialPtr() const { return &FSerial; }
  AVPacket* EofPkt() const { return FEofPkt; }

 private:
  int Put_Private(AVPacket* pkt);  // FMutex held
  // Moves the first queued packet into `pkt`; false when empty. FMutex held.
  bool TakeFirst(AVPacket* pkt, int* Aserial);

  AVPacket* const FEofPkt;
  // Guarded by FMutex; the atomics are also read without it.
  std::mutex FMutex;
  std::condition_variable FCond;  // signalled on every put and on abort
  AVFifo* FPktList = nullptr;     // {AVPacket*, serial} elements
  std::atomic<int> FSerial{0};
  std::atomic<int64_t> FDuration{0};
  std::atomic<int> FNbPackets{0};
  std::atomic<int> FSize{0};
  std::atomic<bool> FAbortRequest{true};
};

// ---- Log bridge ------------------------------------------------------------------

enum TAVLogLevel { llPanic, llFatal, llError, llWarning, llInfo, llVerbose, llDebug };
// The media library's numeric level of a TAVLogLevel ordinal; anything outside
// 0..5 maps to 48 (debug).
int AVLogLevelValue(int ordinal);

// Receives the media library's log lines of the threads it is registered for.
class IAVLogger {
 public:
  virtual ~IAVLogger() = default;
  virtual void DoLog(int level, const std::string& text) = 0;  // on the logging thread
  virtual int GetAVLogLevel() = 0;  // highest numeric level wanted
};

// The calling thread's id, as the logger registry keys it.
uint32_t CurrentThreadId();
// Registers `logger` for a thread, replacing any entry the id already has (a
// thread that ended without unregistering leaves one). The registry keeps a
// reference until the entry is removed. Safe from any thread.
void RegisterLogger(uint32_t threadId, std::shared_ptr<IAVLogger> logger);
void UnregisterLogger(uint32_t threadId);  // absent ids are ignored
size_t RegisteredLoggerCount();
// The callback installed with av_log_set_callback: formats a line that the
// calling thread's logger admits (cut at 2048 bytes, read as UTF-8, trimmed,
// dropped when empty) and hands it to that logger. Never lets an exception out.
void LogCallback(void* avcl, int level, const char* fmt, va_list args);

// ---- BGRA picture buffers -----------------------------------------------------------

// Wraps a packed 32-bit BGRA buffer (rows of width x 4 bytes, top to bottom)
// that its creator owns, for copying to and from UI bitmaps.
class TAVBitmap {
 public:
  TAVBitmap(void* buffer, int32_t videoWidth, int32_t videoHeight)
      : FBuffer(buffer), FVideoWidth(videoWidth), FVideoHeight(videoHeight) {}
  // Resizes the bitmap to the buffer's size if needed, then copies into it.
  void CopyDataToBitmap(platform::Bitmap& bitmap) const;
  // Raises "Bitmap Width incorrect" / "Bitmap Height incorrect" when the sizes differ.
  void CopyDataFromBitmap(platform::Bitmap& bitmap) const;

  void* Buffer() const { return FBuffer; }
  int32_t VideoWidth() const { return FVideoWidth; }
  int32_t VideoHeight() const { return FVideoHeight; }

 private:
  void* FBuffer;
  int32_t FVideoWidth;
  int32_t FVideoHeight;
};
// The copies behind the two methods; neither checks or changes sizes. Nothing
// is copied when the bitmap cannot be mapped (CopyBitmapToBuffer then says
// false).
void CopyBufferToBitmap(const void* buffer, platform::Bitmap& bitmap, int32_t width, int32_t height);
bool CopyBitmapToBuffer(void* buffer, platform::Bitmap& bitmap, int32_t width, int32_t height);
// Copies `height` rows of `width` BGRA pixels between buffers whose rows are
// the given pitches apart: one block when both are packed, else row by row.
void CopyBgraRows(uint8_t* dst, int dstPitch, const uint8_t* src, int srcPitch, int width, int height);

// ---- The program's URL schemes and formats ----------------------------------------------

// A URL scheme of the program's own. The callbacks follow the media library's
// protocol contract: open returns 0 or a negative error; read returns bytes
// (> 0), AVERROR_EOF or another negative error; seek takes whence 0/1/2 or
// AVSEEK_SIZE and returns the position, the size or a negative value.
struct URLSchemeContext {
  void* priv_data;            // privDataSize zeroed bytes for the scheme
  const char* filename;       // the URL being opened
  int flags;                  // AVIO_FLAG_READ / AVIO_FLAG_WRITE
  int max_packet_size;
  AVIOInterruptCB interrupt_callback;
};
struct URLSchemeRecord {
  const char* name;
  int (*url_open2)(URLSchemeContext* h, const char* url, int flags, AVDictionary** options);
  int (*url_read)(URLSchemeContext* h, unsigned char* buf, int size);
  int (*url_write)(URLSchemeContext* h, const unsigned char* buf, int size);
  int64_t (*url_seek)(URLSchemeContext* h, int64_t pos, int whence);
  int (*url_close)(URLSchemeContext* h);
  int (*url_get_file_handle)(URLSchemeContext* h);
  int priv_data_size;
  const char* default_whitelist;
};

// Records are added by the modules that own them (at program start) and are
// seen by the lookups below only while the registry is switched on, which
// LoadAVLibraries does once the libraries are bound.
void AddURLScheme(const URLSchemeRecord* record);
void AddInputFormat(const AVInputFormat* format);
void AddOutputFormat(const AVOutputFormat* format);
void RemoveURLScheme(const URLSchemeRecord* record);
void RemoveInputFormat(const AVInputFormat* format);
void RemoveOutputFormat(const AVOutputFormat* format);
void SetRegistryEnabled(bool enabled);

// Opening an address and looking up formats go through the registry first,
// then the media library.
const AVInputFormat* FindInputFormat(const char* name);
const AVOutputFormat* FindOutputFormat(const char* name);
// avformat_open_input through the registry: a URL with one of the program's
// schemes is read through that scheme's callbacks. Close with CloseInput.
int OpenInput(AVFormatContext** ps, const char* url, const AVInputFormat* fmt, AVDictionary** options);
void CloseInput(AVFormatContext** ps);
// avformat_alloc_output_context2 with the registry's output formats first.
int AllocOutputContext(AVFormatContext** ctx, const AVOutputFormat* oformat, const char* formatName,
                       const char* filename);

// A byte connection to `url` for reading or writing (AVIO_FLAG_READ /
// AVIO_FLAG_WRITE): through the program's scheme when the URL names one (its
// reads retry the scheme's AVERROR(EAGAIN) until `interrupt` asks to stop,
// then give AVERROR_EXIT), else avio_open2. Returns 0 or a negative error and
// leaves *pb empty on failure. Close it with CloseIO, whichever kind it is.
// Used for inputs, outputs and the inner connections of wrapping schemes.
int OpenIO(AVIOContext** pb, const char* url, int flags, const AVIOInterruptCB* interrupt, AVDictionary** options);
// Flushes and closes a connection from OpenIO; empties *pb. Returns 0 or the
// error of the final flush.
int CloseIO(AVIOContext** pb);

// In-process objects that URLs may name by their decimal address. A number
// from a URL is resolved only while that object is registered, and only as
// the kind it was registered as ("stream", ...), so one kind of object is
// never taken for another; it is never dereferenced otherwise.
void RegisterUrlObject(const void* object, const char* kind = "");
void UnregisterUrlObject(const void* object);
// The object registered with this address and kind, or nullptr.
void* ResolveUrlObject(int64_t key, const char* kind = "");
// The same for a URL's text that is the whole address in decimal (an
// unsigned 64-bit number, digits only); nullptr for any other text.
void* ResolveUrlObjectText(const char* text, const char* kind);

// Makes an object nameable by URL for the life of this handle: registers it
// as `kind` and gives its address in decimal, the text that names it.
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

// The registry's functions as the tool library's host table, none of which
// lets an exception out: the loader hands it to a tool library that has
// ffmpeg_set_host.
const TToolHost* ToolHost();

}  // namespace avlib
