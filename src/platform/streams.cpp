// Byte streams: the abstract stream, bytes in memory, and files.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/platform.h"

namespace platform {

// Puts the position back afterwards, so the caller's reading place is unchanged. A stream that
// cannot seek to its end returns that negative value as its size.
int64_t TStream::Size() {
  const int64_t position = Seek(0, TSeekOrigin::soCurrent);
  const int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(position, TSeekOrigin::soBeginning);
  return size;
}

// ---- TMemoryStream ------------------------------------------------------------

int32_t TMemoryStream::Read(void* buffer, int32_t count) {
  // After a Seek past the end, `left` is negative and nothing is read. With 10 bytes at position
  // 7, a count of 5 reads 3 and leaves the position at 10.
  const int64_t left = static_cast<int64_t>(data_.size()) - position_;
  if (count <= 0 || left <= 0) return 0;
  const auto n = static_cast<int32_t>(std::min<int64_t>(count, left));
  std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  // The position may lie past the end. With 4 bytes at position 6, writing 2 resizes to 8, and the
  // new bytes 4 and 5 are zeros.
  const auto end = static_cast<size_t>(position_) + static_cast<size_t>(count);
  if (end > data_.size()) {
    // Grows by half again at least, so appending in small pieces stays linear.
    if (end > data_.capacity()) data_.reserve(std::max(end, data_.capacity() + data_.capacity() / 2));
    data_.resize(end);
  }
  std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
  position_ = static_cast<int64_t>(end);
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = 0;
  switch (origin) {
    case TSeekOrigin::soBeginning: base = 0; break;
    case TSeekOrigin::soCurrent: base = position_; break;
    case TSeekOrigin::soEnd: base = static_cast<int64_t>(data_.size()); break;
  }
  // A position before the start, or one a write could not reach, is refused.
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return -1;
  position_ = base + offset;
  return position_;
}

void TMemoryStream::Clear() {
  data_.clear();
  position_ = 0;
}

void TMemoryStream::LoadFromFile(const std::string& path) {
  TFileStream file(path, TFileStream::Mode::fmOpenRead);
  const int64_t size = file.Size();
  // Read takes 32-bit counts, so larger files are refused, as is a negative size from a failed
  // seek.
  if (size < 0 || size > INT32_MAX) throw EFOpenError(Format("Cannot open file \"%s\". File too large", path.c_str()));
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  int64_t done = 0;
  // A read may return fewer bytes than asked for. A read error, or a file that shrank, ends the
  // loop early, and the content is cut to what was read.
  while (done < size) {
    const int32_t n = file.Read(bytes.data() + done, static_cast<int32_t>(size - done));
    if (n <= 0) break;
    done += n;
  }
  bytes.resize(static_cast<size_t>(done));
  data_ = std::move(bytes);
  position_ = 0;
}

// ---- TFileStream --------------------------------------------------------------

TFileStream::TFileStream(const std::string& path, Mode mode) {
  const bool create = mode == Mode::fmCreate;
  // The mode 0666 is reduced by the process umask. O_CLOEXEC keeps the descriptor from passing to
  // child programs.
  fd_ = create ? ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
               : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0)
    throw EFOpenError(Format(create ? "Cannot create file \"%s\". %s" : "Cannot open file \"%s\". %s", path.c_str(),
                             std::strerror(errno)));
}

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

int32_t TFileStream::Read(void* buffer, int32_t count) {
  if (count <= 0) return 0;
  ssize_t n;
  // Retries when a signal interrupts the read. Any other error is reported as 0, the same as the
  // end of the file.
  do n = ::read(fd_, buffer, static_cast<size_t>(count));
  while (n < 0 && errno == EINTR);
  return n < 0 ? 0 : static_cast<int32_t>(n);
}

int32_t TFileStream::Write(const void* buffer, int32_t count) {
  int32_t done = 0;
  while (done < count) {
    // write may take only part of the bytes, so the loop resumes after them. A count of 0 or less
    // writes nothing.
    const ssize_t n = ::write(fd_, static_cast<const uint8_t*>(buffer) + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<int32_t>(n);
  }
  return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET : origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
  // lseek returns -1 on failure, which matches the stream rule of a negative value for a position
  // it cannot reach.
  return ::lseek(fd_, offset, whence);
}

}  // namespace platform
