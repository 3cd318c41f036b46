// The test HTTP server on real sockets: what a handler sees and answers,
// byte ranges, bodies streamed and paced, and stopping while a client reads nothing.
#include "support/http_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

namespace {

using namespace std::chrono_literals;
using testing_support::HttpServer;
using testing_support::RawClient;
using Clock = std::chrono::steady_clock;

// Opens a new connection for each call, sends the request whole and returns what comes back. Each
// call therefore adds one to the server's request count.
std::string Exchange(const HttpServer& server, const std::string& request) {
  RawClient client(server.Port());
  client.Send(request);
  return client.Receive();
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Checks what the handler is given, and how the server turns what it returns into a reply.
TEST(HttpServerTest, HandlerSeesTheRequestAndShapesTheResponse) {
  HttpServer server(HttpServer::RequestHandler([](const HttpServer::Request& request) -> std::optional<HttpServer::Response> {
    // An empty optional makes the server answer 404 Not Found, as the second exchange below shows.
    if (request.path == "/missing") return std::nullopt;
    HttpServer::Response response;
    response.status = "201 Created";
    // The lookup "x-probe" finds the header sent as "X-Probe", with its surrounding spaces trimmed
    // to "value 1". A header that was never sent gives "", which still goes out as an empty header
    // line.
    response.headers = {{"X-Echo", request.Header("x-probe")}, {"X-Absent", request.Header("X-Other")}};
    response.body = request.method + " " + request.path;
    return response;
  }));
  const std::string reply = Exchange(server, "POST /thing HTTP/1.1\r\nHost: here\r\nX-Probe:  value 1 \r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\nX-Echo: value 1\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\nX-Absent: \r\n"), std::string::npos) << reply;
  // Content-Length is the body's length: "POST /thing" is 4 + 1 + 6 = 11 bytes.
  EXPECT_NE(reply.find("\r\nContent-Length: 11\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nPOST /thing")) << reply;
  EXPECT_EQ(Exchange(server, "GET /missing HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  // The request that was answered 404 is counted too.
  EXPECT_EQ(server.Requests(), 2);
}

TEST(HttpServerTest, PathHandlersAnswerGetOnly) {
  // A path-only handler; the reply ends with Content-Length and Connection: close, then the body.
  // "at /a" is 5 bytes.
  HttpServer server([](const std::string& path) -> std::optional<std::string> { return "at " + path; });
  EXPECT_TRUE(Exchange(server, "GET /a HTTP/1.1\r\n\r\n").ends_with("Content-Length: 5\r\nConnection: close\r\n\r\nat /a"));
  EXPECT_EQ(Exchange(server, "POST /a HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404", 0), 0u);
}

TEST(HttpServerTest, RangesAreAnsweredWhenSwitchedOn) {
  struct Case {
    const char* what;
    bool ranges;
    size_t cutAfter;
    std::string range;  // the request's Range value; empty: none
    std::string status, contentRange, contentLength, body;
  };
  // SIZE_MAX as cutAfter means no cut. With a cut after byte 6 of the 10, "bytes=3-" still
  // announces 7 bytes, but only bytes 3 to 5 arrive, and a range starting at 8 sends its headers
  // and no body. With ranges off, the Range header is ignored.
  const Case cases[] = {
      {"ranges off", false, SIZE_MAX, "bytes=3-", "200 OK", "", "10", "0123456789"},
      {"no range asked", true, SIZE_MAX, "", "200 OK", "", "10", "0123456789"},
      {"to the end", true, SIZE_MAX, "bytes=3-", "206 Partial Content", "bytes 3-9/10", "7", "3456789"},
      {"a closed range", true, SIZE_MAX, "bytes=2-4", "206 Partial Content", "bytes 2-4/10", "3", "234"},
      {"a range past the end", true, SIZE_MAX, "bytes=10-", "416 Range Not Satisfiable", "bytes */10", "0", ""},
      {"a cut stays at its byte", true, 6, "bytes=3-", "206 Partial Content", "bytes 3-9/10", "7", "345"},
      {"a part beyond the cut", true, 6, "bytes=8-", "206 Partial Content", "bytes 8-9/10", "2", ""},
  };
  // A new server for each case keeps the settings of one case from carrying into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpServer server([](const std::string&) -> std::optional<std::string> { return "0123456789"; });
    server.SetRanges(c.ranges);
    server.SetCutAfter(c.cutAfter);
    const std::string reply =
        Exchange(server, "GET /a HTTP/1.1\r\n" + (c.range.empty() ? "" : "Range: " + c.range + "\r\n") + "\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + c.status + "\r\n", 0), 0u) << reply;
    // Accept-Ranges is present exactly when ranges are on, whether or not the request asked for a
    // range.
    EXPECT_EQ(reply.find("\r\nAccept-Ranges: bytes\r\n") != std::string::npos, c.ranges) << reply;
    EXPECT_EQ(reply.find("\r\nContent-Range: ") != std::string::npos, !c.contentRange.empty()) << reply;
    if (!c.contentRange.empty()) {
      EXPECT_NE(reply.find("\r\nContent-Range: " + c.contentRange + "\r\n"), std::string::npos) << reply;
    }
    EXPECT_NE(reply.find("\r\nContent-Length: " + c.contentLength + "\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.body)) << reply;
  }
}

// Piece i (counting from 0) is `size` bytes of the letter 'a' + i % 26, and an empty string after
// `count` pieces ends the body.
HttpServer::RequestHandler Pieces(int count, size_t size, double bytesPerSecond = 0, size_t burst = 0) {
  return [=](const HttpServer::Request&) -> std::optional<HttpServer::Response> {
    HttpServer::Response response;
    // made counts the pieces handed out, and the mutable closure keeps it between calls. The
    // letter uses the value before the increment, so the third call gives 'c'.
    response.stream = [count, size, made = 0]() mutable {
      return made < count ? std::string(size, static_cast<char>('a' + made++ % 26)) : std::string();
    };
    response.bytesPerSecond = bytesPerSecond;
    response.burst = burst;
    return response;
  };
}

TEST(HttpServerTest, StreamedBodyComesInPiecesUntilAnEmptyOne) {
  HttpServer server(Pieces(30, 1000));
  const std::string reply = Exchange(server, "GET /any HTTP/1.1\r\n\r\n");
  const size_t body = reply.find("\r\n\r\n") + 4;
  // A streamed body is sent without Content-Length; the client reads until the connection closes.
  EXPECT_EQ(reply.find("Content-Length"), std::string::npos) << reply.substr(0, body);
  ASSERT_EQ(reply.size() - body, 30000u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(reply.substr(body + i * 1000, 1000), std::string(1000, 'a' + i % 26));
}

TEST(HttpServerTest, StreamIsPacedAfterItsBurst) {
  // 5000 bytes at once, then 20000 at 20000 bytes a second.
  HttpServer server(Pieces(25, 1000, 20000, 5000));
  RawClient client(server.Port());
  const auto start = Clock::now();
  client.Send("GET /any HTTP/1.1\r\n\r\n");
  // A streamed reply's head is exactly the status line and Connection: close.
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  const std::string burst = client.Receive(head.size() + 5000);
  EXPECT_LT(SecondsSince(start), 0.5);
  EXPECT_EQ(burst.substr(0, head.size()), head);
  const std::string rest = client.Receive(SIZE_MAX, 10s);
  EXPECT_EQ(burst.size() + rest.size(), head.size() + 25000);
  EXPECT_GT(SecondsSince(start), 0.8);
  EXPECT_LT(SecondsSince(start), 3.0);
}

TEST(HttpServerTest, StoppedRefusesConnectionsAndRestartsOnTheSamePort) {
  HttpServer server([](const std::string& path) -> std::optional<std::string> { return "at " + path; });
  const int port = server.Port();
  // A connection open at the stop is closed with it.
  RawClient open(port);
  server.Stop();
  EXPECT_EQ(open.Receive(), "");
  // Connecting to a stopped server throws.
  EXPECT_THROW(RawClient{port}, std::runtime_error);
  server.Stop();  // once stopped, nothing more to do
  server.Restart();
  // Restart listens on the same port again, so a port or URL taken before the stop still works.
  EXPECT_EQ(server.Port(), port);
  EXPECT_TRUE(Exchange(server, "GET /b HTTP/1.1\r\n\r\n").ends_with("\r\n\r\nat /b"));
  server.Restart();  // a running server keeps running
  EXPECT_TRUE(Exchange(server, "GET /c HTTP/1.1\r\n\r\n").ends_with("\r\n\r\nat /c"));
  // The count keeps going across Stop and Restart. Only /b and /c count, since the connection that
  // was open at the stop sent no request.
  EXPECT_EQ(server.Requests(), 2);
}

TEST(HttpServerTest, StopsPromptlyWhileAClientReadsNothing) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<HttpServer>()> start;
  };
  // Three ways a server can be busy with a reader that has stopped: endless 64 KiB pieces; a
  // stream paced at 1000 bytes a second; and a fixed body of 32 << 20 bytes (32 MiB), too large to
  // fit in the socket buffers.
  const Case cases[] = {
      {"an endless stream", [] { return std::make_unique<HttpServer>(Pieces(INT32_MAX, 65536)); }},
      {"a paced stream", [] { return std::make_unique<HttpServer>(Pieces(INT32_MAX, 100, 1000)); }},
      {"a body larger than the socket buffers",
       [] { return std::make_unique<HttpServer>([](const std::string&) { return std::string(32 << 20, 'x'); }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<HttpServer> server = c.start();
    RawClient client(server->Port());
    client.Send("GET /any HTTP/1.1\r\n\r\n");
    // Reading 100 bytes shows the reply has started; the 200 ms pause then lets the server fill
    // the buffers and wait on the client.
    client.Receive(100);  // the answer has begun
    std::this_thread::sleep_for(200ms);
    const auto start = Clock::now();
    // Destroying the server has to stop it, and this must finish within 0.5 s.
    server.reset();
    EXPECT_LT(SecondsSince(start), 0.5);
  }
}

}  // namespace
