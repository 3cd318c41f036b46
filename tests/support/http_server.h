// A real HTTP server on 127.0.0.1 for the tests, and a live HLS stream served
// through it whose playlist grows in real time.
#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

// Answers each request with what its handler returns (404 when it returns
// nothing). Every connection gets its own thread and is closed after one
// response. In stall mode connections are accepted and never answered. The
// server stops promptly when stopped or destroyed, even while a client reads
// slowly.
class HttpServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // as received
    std::string Header(const std::string& name) const;          // any case; empty when absent
  };
  struct Response {
    std::string status = "200 OK";
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length and Connection
    std::string body;
    // A body of unknown length instead: each call gives the next piece, an
    // empty one ends it. It goes out without Content-Length; the connection
    // closes after it. Called on the connection's thread.
    std::function<std::string()> stream;
    // Paces a streamed body: after `burst` bytes, no faster than this many
    // bytes a second (0: as fast as the client reads).
    double bytesPerSecond = 0;
    size_t burst = 0;
  };
  using RequestHandler = std::function<std::optional<Response>(const Request& request)>;
  // Answers GET requests with the body returned for the path.
  using Handler = std::function<std::optional<std::string>(const std::string& path)>;

  explicit HttpServer(RequestHandler handler);
  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int Port() const { return port_; }
  // A server that goes down and comes back: Stop closes the listening socket
  // and every open connection (connecting is refused meanwhile); Restart
  // listens on the same port again. Called by the thread that made the server.
  void Stop();
  void Restart();
  std::string Url(const std::string& path) const;  // path starts with "/"
  void SetStall(bool stall) { stall_ = stall; }
  // Faults of a server that breaks off: the connection closes after `bytes`
  // of the body while Content-Length still announces all of it; or
  // Content-Length announces `bytes` more than the body that is sent.
  void SetCutAfter(size_t bytes) { cutAfter_ = bytes; }
  void SetExtraLength(size_t bytes) { extraLength_ = bytes; }
  // Answers "Range: bytes=N-" and "bytes=N-M" requests for bodies (not
  // streamed ones) with 206 and the asked part, or 416 past the end, and says
  // so with "Accept-Ranges: bytes" (off by default: ranges are ignored). A cut
  // then stays at the same byte of the body whatever part is asked for.
  void SetRanges(bool ranges) { ranges_ = ranges; }
  int Requests() const { return requests_; }

  // Serves the files of a directory.
  static Handler Files(const std::string& root);

 private:
  void Listen(int port);  // 0: any free port
  void AcceptLoop();
  void Serve(int connection);
  void Stream(int connection, const Response& response);

  RequestHandler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stall_{false};
  std::atomic<size_t> cutAfter_{SIZE_MAX};
  std::atomic<size_t> extraLength_{0};
  std::atomic<bool> ranges_{false};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // accept thread only, joined after it
};

// A bare client for checking what a server sends, byte for byte.
class RawClient {
 public:
  explicit RawClient(int port);  // connects to 127.0.0.1:port
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  void Send(const std::string& bytes);
  // What arrives until `limit` bytes are in, the server closes or `timeout` passes.
  std::string Receive(size_t limit = SIZE_MAX, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  int socket_ = -1;
};

// A live stream of `source` (any file ffmpeg reads) cut into AAC segments of
// `segmentSeconds` in MPEG-TS. The playlist at Url() starts with
// `initialSegments` and gains one segment per segment duration, with no end
// marker until every segment is out.
class GrowingHls {
 public:
  GrowingHls(const std::string& source, const std::string& workDir, int segmentSeconds, int initialSegments);
  std::string Url() const { return server_->Url("/live.m3u8"); }
  int SegmentCount() const { return static_cast<int>(segments_.size()); }
  HttpServer& Server() { return *server_; }

 private:
  std::optional<std::string> Answer(const std::string& path) const;
  std::string Playlist() const;

  struct Segment {
    std::string extinf;  // the #EXTINF line
    std::string bytes;
  };
  std::vector<Segment> segments_;
  int segmentSeconds_;
  int initialSegments_;
  std::chrono::steady_clock::time_point start_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace testing_support
