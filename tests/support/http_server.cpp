#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "test_support.h"

namespace testing_support {

namespace {

// Bounds every wait (readable, send, stall, pacing) so that a stop is seen within about this many
// milliseconds.
constexpr int kPollMs = 20;

// Waits until the socket is readable or the server stops; false on stop.
bool WaitReadable(int fd, const std::atomic<bool>& stop) {
  pollfd p{fd, POLLIN, 0};
  while (!stop) {
    // A timeout or EINTR loops to check stop again; a hang-up or error also counts as readable,
    // and the following recv or accept then reports it.
    const int n = poll(&p, 1, kPollMs);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

// Sends everything unless the client goes away or the server stops; a client
// that reads slowly holds the sender no longer than one poll after a stop.
bool SendAll(int fd, std::string_view data, const std::atomic<bool>& stop) {
  size_t sent = 0;
  while (sent < data.size()) {
    pollfd p{fd, POLLOUT, 0};
    // Checked on every round, even after a short send, so a client that never reads cannot hold
    // the thread past a stop.
    if (stop) return false;
    const int ready = poll(&p, 1, kPollMs);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    // MSG_DONTWAIT keeps send from blocking beyond the poll. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of SIGPIPE.
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) return false;  // the client went away
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Header names are compared without regard to case.
bool SameLetters(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// The first line is split on whitespace into method and path. Header lines are read up to the
// blank line, which after getline is a lone "\r". Bytes after the header block are ignored.
HttpServer::Request ParseRequest(const std::string& text) {
  HttpServer::Request request;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  std::istringstream(line) >> request.method >> request.path;
  while (std::getline(lines, line) && line != "\r") {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The value is trimmed of leading spaces and of trailing spaces and "\r". For "X:\r", value is
    // 2 and end is 1, so the value is "".
    const size_t value = line.find_first_not_of(' ', colon + 1);
    const size_t end = line.find_last_not_of("\r ");
    request.headers.emplace_back(line.substr(0, colon),
                                 value == std::string::npos || end < value ? "" : line.substr(value, end - value + 1));
  }
  return request;
}

// The part of a body of `size` bytes that a "Range: bytes=..." value asks
// for, as [first, last]; nothing for a value this server does not answer.
struct ByteRange {
  size_t first = 0;
  size_t last = 0;
};
// For a body of 10 bytes, "bytes=5-" gives [5,9] and "bytes=5-20" is clamped to [5,9].
// "bytes=3-2", "bytes=-5" and trailing text all give nothing. A first past the end is returned as
// parsed, so the caller can answer 416.
std::optional<ByteRange> ParseRange(const std::string& value, size_t size) {
  unsigned long long first = 0, last = 0;
  char dash = 0;
  int end = 0;
  // %n records where the text after the dash starts; it is set only when both conversions succeed.
  if (std::sscanf(value.c_str(), "bytes=%llu%c%n", &first, &dash, &end) != 2 || dash != '-') return std::nullopt;
  const std::string rest = value.substr(static_cast<size_t>(end));
  if (rest.empty()) return ByteRange{static_cast<size_t>(first), size == 0 ? 0 : size - 1};
  if (std::sscanf(rest.c_str(), "%llu%n", &last, &end) != 1 || static_cast<size_t>(end) != rest.size() ||
      last < first)
    return std::nullopt;
  return ByteRange{static_cast<size_t>(first), std::min<size_t>(static_cast<size_t>(last), size == 0 ? 0 : size - 1)};
}

}  // namespace

std::string HttpServer::Request::Header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (SameLetters(key, name)) return value;
  return {};
}

// Adapts a path handler. Non-GET requests and paths without a body get nothing, which Serve turns
// into a 404; a body goes out with the default 200 status.
HttpServer::HttpServer(Handler handler)
    : HttpServer(RequestHandler([handler = std::move(handler)](const Request& request) -> std::optional<Response> {
        if (request.method != "GET") return std::nullopt;
        std::optional<std::string> body = handler(request.path);
        if (!body) return std::nullopt;
        Response response;
        response.body = std::move(*body);
        return response;
      })) {}

HttpServer::HttpServer(RequestHandler handler) : handler_(std::move(handler)) { Listen(0); }

// Stopping here joins every thread before the handler and the thread objects are destroyed.
HttpServer::~HttpServer() { Stop(); }

void HttpServer::Listen(int port) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  // The port is taken again at once after a stop, though closed connections linger.
  const int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  // getsockname gives the port the system picked when port is 0.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener_);
    listener_ = -1;
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  // Kept so that Restart binds the same port.
  port_ = ntohs(address.sin_port);
  // Cleared before the thread starts, because a previous Stop left it set.
  stop_ = false;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void HttpServer::Stop() {
  // Does nothing once stopped, so the destructor after an explicit Stop is harmless.
  if (listener_ < 0) return;
  stop_ = true;
  // The acceptor is joined first: only it appends to connections_, so the vector no longer changes
  // while it is joined.
  acceptor_.join();
  for (std::thread& t : connections_) t.join();
  connections_.clear();
  close(listener_);
  listener_ = -1;
}

void HttpServer::Restart() {
  if (listener_ < 0) Listen(port_);
}

std::string HttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpServer::AcceptLoop() {
  // Ends when stop is set; a failed accept is skipped.
  while (WaitReadable(listener_, stop_)) {
    const int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0) continue;
    connections_.emplace_back([this, connection] {
      Serve(connection);
      close(connection);
    });
  }
}

void HttpServer::Serve(int connection) {
  std::string request;
  char buffer[4096];
  // Only the request head is read. A stop, a close or an error returns without answering, and the
  // thread then closes the socket.
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (!WaitReadable(connection, stop_)) return;
    const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<size_t>(n));
  }
  // Counted as soon as the head arrives, whether the request is then stalled, answered or given a
  // 404.
  ++requests_;
  if (stall_) {
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    return;
  }
  const Request parsed = ParseRequest(request);
  const std::optional<Response> response = handler_(parsed);
  // A handler that returns nothing yields 404 with an empty body.
  std::string status = response ? response->status : std::string("404 Not Found");
  std::string headers;
  if (response)
    for (const auto& [name, value] : response->headers) headers += name + ": " + value + "\r\n";
  // A streamed body bypasses ranges, cuts and extra length.
  if (response && response->stream) {
    if (SendAll(connection, "HTTP/1.1 " + status + "\r\n" + headers + "Connection: close\r\n\r\n", stop_))
      Stream(connection, *response);
    return;
  }
  const std::string content = response ? response->body : std::string();
  // The body's bytes [first, end) go out, cut at cutAfter_.
  size_t first = 0, end = content.size();
  // Only statuses starting with "200" take part. A request without a Range header still gets
  // Accept-Ranges and the whole body, because ParseRange of "" fails.
  if (ranges_ && response && status.rfind("200", 0) == 0) {
    headers += "Accept-Ranges: bytes\r\n";
    if (const std::optional<ByteRange> range = ParseRange(parsed.Header("Range"), content.size())) {
      if (range->first >= content.size()) {
        status = "416 Range Not Satisfiable";
        headers += "Content-Range: bytes */" + std::to_string(content.size()) + "\r\n";
        first = end = 0;
      } else {
        status = "206 Partial Content";
        headers += "Content-Range: bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" +
                   std::to_string(content.size()) + "\r\n";
        first = range->first;
        end = range->last + 1;
      }
    }
  }
  // cutAfter_ counts from the start of the body, not from the range. With cutAfter_ 100 and range
  // 60-199, bytes 60..99 (40 bytes) go out while Content-Length announces 140.
  const size_t cut = std::clamp<size_t>(cutAfter_, first, end);
  // Status line, headers and body go out in one SendAll, and Content-Length ignores the cut.
  SendAll(connection,
          "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(end - first + extraLength_) +
              "\r\nConnection: close\r\n\r\n" + content.substr(first, cut - first),
          stop_);
}

// Pacing starts at the first call. Once sent exceeds burst, the next piece waits until start +
// (sent - burst) / rate. With burst 1000, a rate of 500 and 2000 bytes sent, that is 2 s after
// start.
void HttpServer::Stream(int connection, const Response& response) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  size_t sent = 0;
  while (!stop_) {
    const std::string piece = response.stream();
    if (piece.empty()) return;
    if (response.bytesPerSecond > 0 && sent > response.burst) {
      const std::chrono::duration<double> ahead(static_cast<double>(sent - response.burst) / response.bytesPerSecond);
      const Clock::time_point due = start + std::chrono::duration_cast<Clock::duration>(ahead);
      // Sleeps in slices no longer than kPollMs so that a stop ends the wait.
      while (!stop_ && Clock::now() < due)
        std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(kPollMs)));
    }
    if (!SendAll(connection, piece, stop_)) return;
    sent += piece.size();
  }
}

HttpServer::Handler HttpServer::Files(const std::string& root) {
  return [root](const std::string& path) -> std::optional<std::string> {
    // Any path containing ".." is refused; the rest is appended to root, and an unreadable file
    // yields 404.
    if (path.find("..") != std::string::npos) return std::nullopt;
    std::ifstream in(root + path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
}

RawClient::RawClient(int port) {
  socket_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // Connecting blocks; on failure the socket is closed before throwing.
  if (socket_ < 0 || connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (socket_ >= 0) close(socket_);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
}

RawClient::~RawClient() { close(socket_); }

void RawClient::Send(const std::string& bytes) {
  // A flag that is never set, so Send runs until every byte is out or the server fails.
  const std::atomic<bool> never{false};
  if (!SendAll(socket_, bytes, never)) throw std::runtime_error("the server went away");
}

// Each poll waits only for the time left. Stops at the limit, the deadline, a close or an error,
// and returns what arrived without throwing.
std::string RawClient::Receive(size_t limit, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string received;
  char buffer[16384];
  while (received.size() < limit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{socket_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    // The read size is capped so that the result never exceeds limit.
    const ssize_t n = recv(socket_, buffer, std::min(sizeof buffer, limit - received.size()), 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  return received;
}

GrowingHls::GrowingHls(const std::string& source, const std::string& workDir, int segmentSeconds,
                       int initialSegments)
    : segmentSeconds_(segmentSeconds), initialSegments_(initialSegments) {
  // Runs ffmpeg through the shell and waits for it to finish; the paths are single-quoted.
  const std::string command = std::string(FFMPEG_PROGRAM) + " -nostdin -v error -y -i '" + source +
                              "' -vn -c:a aac -ar 48000 -f hls -hls_time " + std::to_string(segmentSeconds) +
                              " -hls_list_size 0 -hls_segment_filename '" + workDir + "/seg%03d.ts' '" + workDir +
                              "/all.m3u8'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot cut " + source + " into segments");
  std::ifstream playlist(workDir + "/all.m3u8");
  std::string line, extinf;
  while (std::getline(playlist, line)) {
    // Each segment file line is paired with the latest #EXTINF. Segments are served as
    // seg<index>.ts, whatever name ffmpeg gave them.
    if (line.rfind("#EXTINF", 0) == 0) extinf = line;
    else if (!line.empty() && line[0] != '#') {
      const std::vector<char> bytes = ReadFile(workDir + "/" + line);
      segments_.push_back({extinf, std::string(bytes.begin(), bytes.end())});
    }
  }
  if (segments_.empty()) throw std::runtime_error("no segments made of " + source);
  // The playlist clock starts here, after cutting, so ffmpeg's run time does not count as elapsed.
  start_ = std::chrono::steady_clock::now();
  // server_ is declared last and therefore destroyed first, which stops its threads while
  // segments_ still exists.
  server_ = std::make_unique<HttpServer>([this](const std::string& path) { return Answer(path); });
}

std::string GrowingHls::Playlist() const {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  // Whole segment durations elapsed. With 2 s segments, 3 initial segments and 5.1 s elapsed,
  // grown is 2 and 5 segments are listed, capped at the total.
  const int grown = static_cast<int>(elapsed / std::chrono::seconds(segmentSeconds_));
  const int available = std::min(SegmentCount(), initialSegments_ + grown);
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + std::to_string(segmentSeconds_ + 1) +
                     "\n#EXT-X-MEDIA-SEQUENCE:0\n";
  for (int i = 0; i < available; ++i)
    text += segments_[i].extinf + "\nseg" + std::to_string(i) + ".ts\n";
  // The end marker appears only once every segment is listed.
  if (available == SegmentCount()) text += "#EXT-X-ENDLIST\n";
  return text;
}

std::optional<std::string> GrowingHls::Answer(const std::string& path) const {
  if (path == "/live.m3u8") return Playlist();
  int index = -1;
  // The index must lie within the cut segments; anything else is a 404.
  if (std::sscanf(path.c_str(), "/seg%d.ts", &index) == 1 && index >= 0 && index < SegmentCount())
    return segments_[index].bytes;
  return std::nullopt;
}

}  // namespace testing_support
