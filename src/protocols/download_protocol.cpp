// "download:<url>": reads <url> and appends every byte it delivers to the file
// named by DownloadFileName(), so what is played is saved as well. Seeks pass
// through to <url>; the file keeps growing at its end, in reading order.
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "protocols/protocols.h"
#include "protocols/schemes.h"

namespace protocols {

namespace {

using avlib::URLSchemeContext;

// Guards downloadFileName, which any thread may set and every open reads.
std::mutex downloadFileNameMutex;
std::string downloadFileName;

// One open "download:" URL, used by the thread that reads it.
struct Download {
  std::string path;
  std::unique_ptr<platform::TFileStream> file;
  AVIOContext* inner = nullptr;
  bool writeFailed = false;  // the file is left as it was at the first failed write
};

// The connection's private block.
struct DownloadConnection {
  Download* download;
};

Download*& DownloadOf(URLSchemeContext* h) { return static_cast<DownloadConnection*>(h->priv_data)->download; }

// Creates (or empties) the file named by DownloadFileName() for `d`.
int CreateSaveFile(Download& d) {
  d.path = DownloadFileName();
  if (d.path.empty()) {
    avlib::avutil.av_log(nullptr, AV_LOG_ERROR, "download: no file to save to (DownloadFileName is empty)\n");
    return AVERROR(EINVAL);
  }
  try {
    d.file = std::make_unique<platform::TFileStream>(d.path, platform::TFileStream::Mode::fmCreate);
  } catch (const std::exception& e) {
    avlib::avutil.av_log(nullptr, AV_LOG_ERROR, "download: %s\n", e.what());
    return AVERROR(EIO);
  }
  return 0;
}

int DownloadOpen(URLSchemeContext* h, const char* url, int flags, AVDictionary** options) {
  const char* innerUrl = WrappedUrl(url, "download");
  if (!innerUrl) return AVERROR(EINVAL);
  auto d = std::make_unique<Download>();
  int ret = CreateSaveFile(*d);
  if (ret < 0) return ret;
  ret = avlib::OpenIO(&d->inner, innerUrl, flags, &h->interrupt_callback, options);
  if (ret < 0) return ret;  // the save file is closed with `d`
  DownloadOf(h) = d.release();
  return 0;
}

int DownloadRead(URLSchemeContext* h, unsigned char* buf, int size) {
  Download* d = DownloadOf(h);
  const int n = avlib::avformat.avio_read_partial(d->inner, buf, size);
  if (n <= 0) return n == 0 ? AVERROR_EOF : n;
  // A file that cannot take more (a full disk) stops the saving, not the reading.
  if (!d->writeFailed && d->file->Write(buf, n) != n) {
    d->writeFailed = true;
    avlib::avutil.av_log(nullptr, AV_LOG_ERROR, "download: could not write to %s; it stays incomplete\n",
                         d->path.c_str());
  }
  return n;
}

int64_t DownloadSeek(URLSchemeContext* h, int64_t pos, int whence) {
  return SeekInner(DownloadOf(h)->inner, pos, whence);
}

int DownloadClose(URLSchemeContext* h) {
  std::unique_ptr<Download> d(DownloadOf(h));
  DownloadOf(h) = nullptr;
  d->file.reset();
  avlib::CloseIO(&d->inner);
  return 0;
}

}  // namespace

const avlib::URLSchemeRecord kDownloadScheme = {"download", DownloadOpen, DownloadRead, nullptr, DownloadSeek,
                                                DownloadClose, nullptr, sizeof(DownloadConnection), nullptr};

void SetDownloadFileName(const std::string& path) {
  std::lock_guard lock(downloadFileNameMutex);
  downloadFileName = path;
}

std::string DownloadFileName() {
  std::lock_guard lock(downloadFileNameMutex);
  return downloadFileName;
}

}  // namespace protocols
