// The small platform layer every component stands on: errors, calls marshalled
// to the UI thread, threads, string lists and loading libraries at run time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// ---- Errors -----------------------------------------------------------------

// The general error: carries a fixed English message that users see.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};
// An internal consistency check failed.
class EAssertionFailed : public Exception {
 public:
  using Exception::Exception;
};
// A text could not be converted to a number.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};
// Assign was given an object of a foreign class.
class EAssignError : public Exception {
 public:
  EAssignError(const std::string& source, const std::string& target)
      : Exception("Cannot assign a " + source + " to a " + target) {}
};

// printf-style formatting into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// `text` without leading and trailing blanks and control characters.
std::string Trim(const std::string& text);

// ---- Persistent objects ---------------------------------------------------------

// An object whose content can be copied from another of its class (or a
// derived one). Assign from any other class raises the assignment error.
class TPersistent {
 public:
  virtual ~TPersistent() = default;
  virtual const char* ClassName() const = 0;
  virtual void Assign(const TPersistent& source) { throw EAssignError(source.ClassName(), ClassName()); }
};

// ---- The UI thread and synchronous calls to it --------------------------------

// The UI thread is the process's main thread.
bool IsUiThread();

// Runs `call` on the UI thread and returns when it has run; rethrows in the
// caller what the call threw. Runs directly when already on the UI thread.
void Synchronize(const std::function<void()>& call);

// Runs the calls that workers are waiting to have run on the UI thread. Waits up
// to `timeoutMs` for one to arrive when none is queued. Returns whether any ran.
// Only the UI thread may call it.
bool CheckSynchronize(int timeoutMs = 0);

// Lets the UI process its pending events and synchronous calls.
void ProcessMessages();

// Shows `text` in a simple message box without blocking the caller (UI thread).
void ShowMessage(const std::string& text);

// Writes a line to the debug log (Qt logging category "parlivox.debuglog", off by default).
void DebugLog(const std::string& line);

// Masks every floating-point exception for the calling thread and the threads
// it starts afterwards.
void MaskFpuExceptions();

// ---- Threads ------------------------------------------------------------------

// Names the calling thread (shown by debuggers and `top -H`; at most 15 bytes).
void SetThreadName(const char* name);

// A thread that is created suspended and runs `body` once started. Waiting for
// it from the UI thread keeps serving the synchronous calls it may be waiting
// on, so a worker that delivers an event while being waited for cannot deadlock.
// Destroying a started thread waits for it.
class Thread {
 public:
  explicit Thread(std::function<void()> body);
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  void Start();
  void WaitFor();
  bool Finished() const;

  // Starts a thread that frees itself when `body` returns.
  static void StartDetached(std::function<void()> body);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Counts running workers of one owner so the owner can wait for all of them
// (serving synchronous calls when it waits on the UI thread).
class WorkerCount {
 public:
  void Enter();
  void Leave();
  void WaitForZero();
  bool WaitForZero(int timeoutMs);  // false when workers are still running after it
  int Count() const;

 private:
  int count_ = 0;  // guarded by the lock of the synchronous-call queue
};

// ---- String lists ------------------------------------------------------------

// An ordered list of UTF-8 lines with case-insensitive name=value access.
class StringList {
 public:
  int Count() const { return static_cast<int>(lines_.size()); }
  const std::string& operator[](int i) const { return lines_.at(i); }
  void Add(const std::string& line) { lines_.push_back(line); }
  void Put(int i, const std::string& line) { lines_.at(i) = line; }
  void Delete(int i) {
    if (i < 0 || i >= Count()) throw EAssertionFailed("string list index out of range");
    lines_.erase(lines_.begin() + i);
  }
  void Clear() { lines_.clear(); }
  void Assign(const StringList& other) { lines_ = other.lines_; }

  // The text form: every line followed by CR LF. Setting it splits on CR LF, LF or CR.
  std::string Text() const;
  void SetText(const std::string& text);

  std::string Name(int i) const;        // part before the first '='
  std::string ValueFromIndex(int i) const;
  int IndexOfName(const std::string& name) const;  // -1 when absent
  std::string Value(const std::string& name) const;  // empty when absent
  void SetValue(const std::string& name, const std::string& value);  // empty value removes

  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// ---- Bitmaps ------------------------------------------------------------------

// A 32-bit BGRA picture (QImage::Format_ARGB32 on this little-endian machine)
// that can be mapped for reading or writing, giving a pointer and a pitch.
class Bitmap {
 public:
  enum class MapAccess { Read, Write };
  struct MapData {
    uint8_t* data = nullptr;
    int pitch = 0;  // bytes per row
  };

  Bitmap();  // empty: 0 x 0
  Bitmap(int width, int height);
  // A bitmap whose rows are `pitch` bytes apart (pitch >= width * 4).
  Bitmap(int width, int height, int pitch);
  ~Bitmap();
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  int Width() const;
  int Height() const;
  void SetSize(int width, int height);  // contents are undefined afterwards
  // Takes `source`'s size and pixels (this bitmap keeps its own row padding).
  void CopyFrom(const Bitmap& source);

  // False when the bitmap cannot be mapped (it is empty or already mapped).
  bool Map(MapAccess access, MapData& data);
  void Unmap();

  // The pixel at (x, y) as 0xAARRGGBB.
  uint32_t Pixel(int x, int y) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

// Keeps a bitmap mapped for the lifetime of the object (when the map succeeded).
class BitmapMapping {
 public:
  BitmapMapping(Bitmap& bitmap, Bitmap::MapAccess access) : bitmap_(bitmap), mapped_(bitmap.Map(access, data_)) {}
  ~BitmapMapping() {
    if (mapped_) bitmap_.Unmap();
  }
  BitmapMapping(const BitmapMapping&) = delete;
  BitmapMapping& operator=(const BitmapMapping&) = delete;

  bool Mapped() const { return mapped_; }
  const Bitmap::MapData& Data() const { return data_; }

 private:
  Bitmap& bitmap_;
  Bitmap::MapData data_;
  bool mapped_;
};

// ---- Byte streams --------------------------------------------------------------

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// A sequence of bytes with a position: read, written and moved by one user at
// a time (derived classes say when they allow more).
class TStream {
 public:
  virtual ~TStream() = default;
  // Bytes read (0 at the end). Streams that feed the media library may also
  // return its negative error codes.
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  // Bytes written.
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  // The new position, or a negative value when the stream cannot move there.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t position) { Seek(position, TSeekOrigin::soBeginning); }
  // The size, found by seeking to the end and back.
  virtual int64_t Size();
};

// Bytes in memory that grow as they are written. Seeking past the end is
// allowed; a write there fills the gap with zeros.
class TMemoryStream : public TStream {
 public:
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }

  const uint8_t* Memory() const { return data_.data(); }
  void Clear();
  // Replaces the content with the file's; raises EFOpenError when it cannot be read.
  void LoadFromFile(const std::string& path);

 private:
  std::vector<uint8_t> data_;
  int64_t position_ = 0;
};

// A file could not be opened or created.
class EFOpenError : public Exception {
 public:
  using Exception::Exception;
};

// A file opened for reading, or created (emptied when it exists) for writing.
class TFileStream : public TStream {
 public:
  enum class Mode { fmOpenRead, fmCreate };
  // Raises EFOpenError ("Cannot open file \"%s\". %s" / "Cannot create file
  // \"%s\". %s" with the system's reason).
  TFileStream(const std::string& path, Mode mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  int32_t Read(void* buffer, int32_t count) override;
  // Bytes written; fewer (or 0) when the system refuses, as on a full disk.
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;

 private:
  int fd_ = -1;
};

// ---- Libraries ----------------------------------------------------------------

using LibHandle = void*;

bool FileExists(const std::string& path);

// The directory of the running program, with a trailing '/'.
std::string ProgramDir();

// Loads a library: a file of exactly that name in the current directory wins;
// otherwise `prefix` + name, where a relative prefix counts from the program's
// directory and an empty one leaves the search to the system. Raises "Can not
// load %s" with `prefix` + name.
LibHandle LoadLibraryWithPrefix(const std::string& prefix, const std::string& name);

// Resolves an entry point; raises "Load %s failed!" with its name when absent.
void* GetLibraryProc(LibHandle handle, const std::string& name);

void FreeLibrary(LibHandle handle);

}  // namespace platform
