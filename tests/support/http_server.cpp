#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test_support.h"

namespace testing_support {

namespace {

constexpr int kPollMs = 20;

// Waits until the socket is readable or the server stops; false on stop.
bool WaitReadable(int fd, const std::atomic<bool>& stop) {
  pollfd p{fd, POLLIN, 0};
  while (!stop) {
    const int n = poll(&p, 1, kPollMs);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

void SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client went away
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpServer::~HttpServer() {
  stop_ = true;
  acceptor_.join();
  for (std::thread& t : connections_) t.join();
  close(listener_);
}

std::string HttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpServer::AcceptLoop() {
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
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (!WaitReadable(connection, stop_)) return;
    const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<size_t>(n));
  }
  ++requests_;
  if (stall_) {
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    return;
  }
  std::istringstream line(request.substr(0, request.find("\r\n")));
  std::string method, path;
  line >> method >> path;
  const std::optional<std::string> body = method == "GET" ? handler_(path) : std::nullopt;
  const std::string status = body ? "200 OK" : "404 Not Found";
  const std::string content = body ? *body : std::string();
  SendAll(connection, "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(content.size() + extraLength_) +
                          "\r\nConnection: close\r\n\r\n" + content.substr(0, cutAfter_));
}

HttpServer::Handler HttpServer::Files(const std::string& root) {
  return [root](const std::string& path) -> std::optional<std::string> {
    if (path.find("..") != std::string::npos) return std::nullopt;
    std::ifstream in(root + path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
}

GrowingHls::GrowingHls(const std::string& source, const std::string& workDir, int segmentSeconds,
                       int initialSegments)
    : segmentSeconds_(segmentSeconds), initialSegments_(initialSegments) {
  const std::string command = std::string(FFMPEG_PROGRAM) + " -nostdin -v error -y -i '" + source +
                              "' -vn -c:a aac -ar 48000 -f hls -hls_time " + std::to_string(segmentSeconds) +
                              " -hls_list_size 0 -hls_segment_filename '" + workDir + "/seg%03d.ts' '" + workDir +
                              "/all.m3u8'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot cut " + source + " into segments");
  std::ifstream playlist(workDir + "/all.m3u8");
  std::string line, extinf;
  while (std::getline(playlist, line)) {
    if (line.rfind("#EXTINF", 0) == 0) extinf = line;
    else if (!line.empty() && line[0] != '#') {
      const std::vector<char> bytes = ReadFile(workDir + "/" + line);
      segments_.push_back({extinf, std::string(bytes.begin(), bytes.end())});
    }
  }
  if (segments_.empty()) throw std::runtime_error("no segments made of " + source);
  start_ = std::chrono::steady_clock::now();
  server_ = std::make_unique<HttpServer>([this](const std::string& path) { return Answer(path); });
}

std::string GrowingHls::Playlist() const {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const int grown = static_cast<int>(elapsed / std::chrono::seconds(segmentSeconds_));
  const int available = std::min(SegmentCount(), initialSegments_ + grown);
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + std::to_string(segmentSeconds_ + 1) +
                     "\n#EXT-X-MEDIA-SEQUENCE:0\n";
  for (int i = 0; i < available; ++i)
    text += segments_[i].extinf + "\nseg" + std::to_string(i) + ".ts\n";
  if (available == SegmentCount()) text += "#EXT-X-ENDLIST\n";
  return text;
}

std::optional<std::string> GrowingHls::Answer(const std::string& path) const {
  if (path == "/live.m3u8") return Playlist();
  int index = -1;
  if (std::sscanf(path.c_str(), "/seg%d.ts", &index) == 1 && index >= 0 && index < SegmentCount())
    return segments_[index].bytes;
  return std::nullopt;
}

}  // namespace testing_support
