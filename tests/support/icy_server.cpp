/*
 * Serves a looping MP3 as an ICY stream through an HttpServer. The constructor loads the audio
 * into a string and then makes the server, whose handler is Answer. For each GET of /stream,
 * Answer builds a response with the station's headers, a pace taken from the bit rate, and a
 * stream closure that owns that connection's position in the audio. When the client asks for
 * metadata, that closure sends a metadata block after every metaInterval bytes of audio. The title
 * lives behind mutex_, so a SetTitle from the test's thread reaches every connection at its next
 * block.
 */
#include "icy_server.h"

#include <algorithm>

#include "media_fixtures.h"
#include "test_support.h"

namespace testing_support {

namespace {

constexpr size_t kPiece = 4096;  // the most audio sent in one go
// The length byte can count at most 255 blocks, which is 4080 bytes, so longer title text is cut.
constexpr size_t kMaxBlocks = 255;

}  // namespace

// title_ is initialised from options_ after the move, which works because options_ is declared
// first; server_ is made last, so the handler captures a fully built object.
IcyServer::IcyServer(IcyOptions options) : options_(std::move(options)), title_(options_.title) {
  if (options_.mp3.empty()) options_.mp3 = fixtures::SpeechMp3Frames();
  const std::vector<char> bytes = ReadFile(options_.mp3);
  audio_.assign(bytes.begin(), bytes.end());
  // The stream wraps its position modulo audio_.size(), so the audio must not be empty.
  if (audio_.empty()) throw std::runtime_error(options_.mp3 + " is empty");
  server_ = std::make_unique<HttpServer>(
      HttpServer::RequestHandler([this](const HttpServer::Request& request) { return Answer(request); }));
}

void IcyServer::SetTitle(const std::string& title) {
  std::lock_guard lock(mutex_);
  title_ = title;
}

std::string IcyServer::Title() const {
  std::lock_guard lock(mutex_);
  return title_;
}

std::string IcyServer::MetadataBlock(const std::string& title) {
  std::string text = "StreamTitle='" + title + "';";
  // For example, "First title" gives the 26-character "StreamTitle='First title';", so (26+15)/16
  // = 2 blocks, padded with zeros to 32 bytes, and 33 bytes with the length byte.
  const size_t blocks = std::min(kMaxBlocks, (text.size() + 15) / 16);
  text.resize(blocks * 16, '\0');
  return static_cast<char>(blocks) + text;
}

std::optional<HttpServer::Response> IcyServer::Answer(const HttpServer::Request& request) const {
  if (request.method != "GET" || request.path != "/stream") return std::nullopt;
  const bool metadata = request.Header("Icy-MetaData") == "1";
  HttpServer::Response response;
  response.headers = {{"Content-Type", "audio/mpeg"},
                      {"icy-name", options_.name},
                      {"icy-genre", options_.genre},
                      {"icy-br", std::to_string(options_.bitRate / 1000)}};
  if (metadata) response.headers.emplace_back("icy-metaint", std::to_string(options_.metaInterval));
  // At the default 128000 b/s this is 16000 bytes a second, and with burstSeconds = 1 the burst is
  // 16000 bytes.
  response.bytesPerSecond = options_.bitRate / 8.0;
  response.burst = static_cast<size_t>(options_.burstSeconds * response.bytesPerSecond);
  // Without metadata untilBlock starts at SIZE_MAX and is never decreased, so no block is ever
  // made.
  const size_t interval = metadata ? static_cast<size_t>(options_.metaInterval) : SIZE_MAX;
  // Each connection's state: where it is in the audio, the bytes left before the next block, and
  // the title it last sent. That title starts empty, so the first block always carries the title.
  response.stream = [this, interval, position = size_t{0}, untilBlock = interval,
                     sent = std::optional<std::string>()]() mutable -> std::string {
    if (untilBlock == 0) {
      untilBlock = interval;
      const std::string title = Title();
      // An unchanged title is sent as a lone zero byte, which is a block of length 0.
      if (sent == title) return std::string(1, '\0');
      sent = title;
      return MetadataBlock(title);
    }
    // A piece never runs past the end of the audio or past a block boundary. With an interval of
    // 1000, each piece is 1000 bytes, followed by a block.
    const size_t n = std::min({kPiece, audio_.size() - position, untilBlock});
    const std::string piece = audio_.substr(position, n);
    position = (position + n) % audio_.size();
    if (untilBlock != SIZE_MAX) untilBlock -= n;
    return piece;
  };
  return response;
}

}  // namespace testing_support
