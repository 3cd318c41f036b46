// An internet radio station on 127.0.0.1 that speaks ICY (shoutcast): an
// endless MP3 stream, the frames of one MP3 looped, paced at its bit rate
// after a burst on connecting, as stations send it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http_server.h"

namespace testing_support {

struct IcyOptions {
  std::string mp3;           // bare MPEG audio frames; fixtures::SpeechMp3Frames() when empty
  int bitRate = 128000;      // of the MP3, for the pace
  double burstSeconds = 1;   // sent at once on connecting
  int metaInterval = 8192;   // bytes of audio between metadata blocks
  std::string name = "Parlivox Test Radio";
  std::string genre = "Speech";
  std::string title = "First title";
};

// Serves the stream at Url(). Every response carries icy-name, icy-genre and
// icy-br. A request with the header "Icy-MetaData: 1" also gets icy-metaint,
// and after every metaInterval bytes of audio a metadata block: a length byte
// L, then 16*L bytes holding "StreamTitle='...';" padded with zeros. The first
// block and the first after a title change carry the title; the others are
// empty (L = 0).
class IcyServer {
 public:
  explicit IcyServer(IcyOptions options = IcyOptions());
  std::string Url() const { return server_->Url("/stream"); }
  const IcyOptions& Options() const { return options_; }
  // The title every connection sends in its next metadata block.
  void SetTitle(const std::string& title);
  std::string Title() const;
  HttpServer& Server() { return *server_; }

  // The metadata block that carries `title`.
  static std::string MetadataBlock(const std::string& title);

 private:
  std::optional<HttpServer::Response> Answer(const HttpServer::Request& request) const;

  IcyOptions options_;
  std::string audio_;
  mutable std::mutex mutex_;
  std::string title_;  // guarded by mutex_
  std::unique_ptr<HttpServer> server_;  // last, so it stops before the rest goes
};

}  // namespace testing_support
