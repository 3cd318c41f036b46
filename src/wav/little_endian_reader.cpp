// Positioned reads on a file descriptor.
#include "little_endian_reader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "messages.h"
#include "platform/platform.h"

namespace wav {

// Opens read-only and close-on-exec; a directory is refused with EISDIR and any other non-regular
// file with EINVAL, closing the descriptor before the raise.
TLittleEndianReader::TLittleEndianReader(const std::string& fileName) {
  fd_ = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  // Saved at once, because the later calls may change errno; it is only reported when open itself
  // failed.
  int error = errno;
  struct stat st {};
  if (fd_ >= 0) {
    // Only a regular file has a size to check the RIFF size against.
    error = ::fstat(fd_, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (error != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  if (fd_ < 0)
    throw platform::Exception("Cannot open file \"" + fileName + "\". " + std::strerror(error));
  size_ = st.st_size;
}

TLittleEndianReader::~TLittleEndianReader() { ::close(fd_); }

int64_t TLittleEndianReader::Left() const {
  // A position before the start or at or past the end leaves nothing, so the result is never
  // negative.
  if (position_ < 0 || position_ >= size_) return 0;
  return size_ - position_;
}

size_t TLittleEndianReader::ReadAvailable(void* buffer, size_t count) {
  // pread takes no negative offset, so a negative position reads nothing.
  if (position_ < 0) return 0;
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd_, static_cast<char*>(buffer) + done, count - done, position_);
    // An interrupted read is retried; end of file (0) or another error stops with what was read so
    // far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
    position_ += n;
  }
  return done;
}

void TLittleEndianReader::ReadExactly(void* buffer, size_t count) {
  if (ReadAvailable(buffer, count) != count) throw platform::Exception(kUnexpectedEnd);
}

uint16_t TLittleEndianReader::ReadU16() {
  uint8_t b[2];
  ReadExactly(b, sizeof b);
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}

uint32_t TLittleEndianReader::ReadU32() {
  uint8_t b[4];
  ReadExactly(b, sizeof b);
  // Each byte is widened before shifting, so b[3] << 24 cannot reach the sign bit of an int.
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

}  // namespace wav
