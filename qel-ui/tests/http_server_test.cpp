#include "http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qel::ui {
namespace {

using namespace std::chrono_literals;

// The routes of the servers under test: a fast one, one whose handler takes
// longer than the deadline, one that echoes the length of its body and one
// whose handler throws.
std::shared_ptr<const Router> test_router() {
  auto state = AppState::create(nullptr, false, 0ms, std::nullopt, false);
  std::vector<Route> routes{
      {"GET", "/fast", BodyKind::None, immediate([](const AppState&, const Call&) { return json_ok("1"); }), false},
      {"POST", "/slow", BodyKind::Json,
       blocking([](const AppState&, const Call&) {
         std::this_thread::sleep_for(2500ms);
         return json_ok("\"done\"");
       }),
       false},
      {"POST", "/echo", BodyKind::None,
       immediate([](const AppState&, const Call& call) { return json_ok(std::to_string(call.request.body.size())); }),
       false},
      {"GET", "/throw", BodyKind::None,
       [](const AppState&, Call, Respond) -> void { throw std::runtime_error("handler fault"); }, false},
  };
  return std::make_shared<const Router>(std::move(state), std::move(routes), RouterOptions{});
}

// A server on a free port, by default with a one-second idle deadline.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.idle_timeout = 1s;
    start(options);
  }
  void start(ServerOptions options) {
    auto bound = HttpServer::bind("127.0.0.1", 0, test_router(), options);
    ASSERT_TRUE(bound.ok()) << bound.error();
    server_ = std::move(bound).value();
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  int connect_socket() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server_->port());
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }

  static void send_all(int fd, const std::string& data) {
    ASSERT_EQ(::send(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  }

  // Reads until `marker` has been seen, or the peer closed (then the text so far).
  static std::string read_until(int fd, const std::string& marker) {
    std::string out;
    char buf[4096];
    while (out.find(marker) == std::string::npos) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // Everything the peer sends until it closes (or the receive deadline).
  static std::string read_all(int fd) { return read_until(fd, std::string(1, '\0') + "never"); }

  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string chunked_post(const std::string& chunks) {
  return "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

// Chunk extensions and trailer fields are part of the request's head for its
// limit: past it, 431 and the connection closes, whatever was to follow.
TEST(SessionTest, ChunkExtensionsAndTrailersCountAgainstTheHeaderLimit) {
  std::string many_extensions;
  for (int i = 0; i < 100; ++i) many_extensions += "1;ext=" + std::string(1000, 'e') + "\r\na\r\n";
  struct Case {
    const char* name;
    std::string input;
    const char* status;
  };
  const Case cases[] = {
      {"trailer within the limit", chunked_post("1\r\na\r\n0\r\nX-T: " + std::string(1000, 't') + "\r\n\r\n"),
       "HTTP/1.1 200 "},
      {"one trailer field of 64 KiB", chunked_post("1\r\na\r\n0\r\nX-T: " + std::string(65536, 't') + "\r\n\r\n"),
       "HTTP/1.1 431 "},
      {"many trailer fields", chunked_post("0\r\n" + [] {
         std::string t;
         for (int i = 0; i < 2000; ++i) t += "X-T" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
         return t;
       }() + "\r\n"),
       "HTTP/1.1 431 "},
      {"a trailer that never ends", chunked_post("0\r\nX-T: " + std::string(300000, 't')), "HTTP/1.1 431 "},
      {"many chunk extensions", chunked_post(many_extensions + "0\r\n\r\n"), "HTTP/1.1 431 "},
      {"one chunk extension that never ends", chunked_post("1;" + std::string(300000, 'e')), "HTTP/1.1 431 "},
      {"a last-chunk extension past the limit", chunked_post("0;" + std::string(70000, 'e') + "\r\n\r\n"),
       "HTTP/1.1 431 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = exchange(test_router(), c.input + "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(answer.starts_with(c.status)) << answer.substr(0, 200);
    if (std::string_view(c.status) == "HTTP/1.1 431 ") {
      EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << "nothing is read after the refusal";
      EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    } else {
      EXPECT_EQ(count_of(answer, "HTTP/1.1 200 "), 2u) << answer;
    }
  }
}

// A body framed by a transfer coding this server does not decode would be
// read as no body, and its bytes taken for the next request.
TEST(SessionTest, TransferCodingsOtherThanAFinalChunkedAreRefusedAndTheConnectionClosed) {
  const std::string smuggled = "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* head;
    const char* status;
  };
  const Case cases[] = {
      {"Transfer-Encoding: gzip\r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: xchunked\r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: identity\r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: chunked, gzip\r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: chunked, chunked\r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: ,\r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: gzip\r\nContent-Length: 37\r\n", "HTTP/1.1 400 "},
      {"Content-Length: 37\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: chunked\r\nContent-Length: 37\r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto answer = exchange(test_router(), std::string("POST /echo HTTP/1.1\r\nHost: x\r\n") + c.head + "\r\n" +
                                              "0\r\n\r\n" + smuggled);
    EXPECT_TRUE(answer.starts_with(c.status)) << answer;
    EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  }
  // HTTP/1.0 has no transfer codings: its framing cannot be trusted either.
  auto answer = exchange(test_router(), "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << answer;
  // A plain chunked body still works, and the connection with it.
  answer = exchange(test_router(), chunked_post("3\r\nabc\r\n0\r\n\r\n") + smuggled);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_EQ(count_of(answer, "HTTP/1.1 200 "), 2u) << answer;
}

TEST(SessionTest, EveryAnswerCarriesTheSecurityHeaders) {
  for (const char* input : {"GET /fast HTTP/1.1\r\nHost: x\r\n\r\n", "GET /none HTTP/1.1\r\nHost: x\r\n\r\n",
                            "GET / HTTP/1.1\r\nX: \x01\r\n\r\n", "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    SCOPED_TRACE(input);
    auto answer = exchange(test_router(), input);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer;
    const auto head = answer.substr(0, answer.find("\r\n\r\n"));
    for (const char* header :
         {"X-Content-Type-Options: nosniff\r\n", "X-Frame-Options: DENY\r\n", "Referrer-Policy: same-origin\r\n"}) {
      EXPECT_EQ(count_of(head + "\r\n", header), 1u) << header << head;
    }
  }
}

TEST_F(ServerFixture, AHandlerThatThrowsEndsItsRequestNotTheServer) {
  int fd = connect_socket();
  send_all(fd, "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answer = read_all(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 ")) << answer;
  EXPECT_NE(answer.find(R"({"error":"internal server error"})"), std::string::npos) << answer;
  ::close(fd);
  fd = connect_socket();
  send_all(fd, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(read_until(fd, "\r\n\r\n1").find("200 OK"), std::string::npos);
  ::close(fd);
}

// A full connection table makes room by closing the connection that has
// waited longest for its next request; it refuses only when every
// connection is in the middle of one.
class CappedServer : public ServerFixture {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.max_connections = 4;
    // Long enough that only the cap closes anything, however slow the
    // machine: the idle deadline has its own test.
    options.idle_timeout = 60s;
    start(options);
  }
  // Closed, not merely silent until the receive deadline.
  static bool closed_by_server(int fd) {
    char c;
    auto n = ::recv(fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
};

TEST_F(CappedServer, TheLongestIdleConnectionMakesRoom) {
  // The server notes a connection idle just after its answer is written, so
  // a client can read the answer first: each pause lets that note land
  // before the next connection's, on however loaded a machine.
  const auto settle = [] { std::this_thread::sleep_for(200ms); };
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(connect_socket());
    send_all(idle.back(), "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(read_until(idle.back(), "\r\n\r\n1").find("200 OK"), std::string::npos);
    settle();
  }
  // The first connection is made the most recently used.
  send_all(idle[0], "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(read_until(idle[0], "\r\n\r\n1").find("200 OK"), std::string::npos);
  settle();

  int fresh = connect_socket();
  send_all(fresh, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(read_until(fresh, "\r\n\r\n1").find("200 OK"), std::string::npos);
  EXPECT_TRUE(closed_by_server(idle[1]));
  // The others are still served.
  for (int fd : {idle[0], idle[2], idle[3]}) {
    send_all(fd, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(read_until(fd, "\r\n\r\n1").find("200 OK"), std::string::npos);
  }
  for (int fd : idle) ::close(fd);
  ::close(fresh);
}

TEST_F(CappedServer, ANewConnectionIsRefusedOnlyWhenEveryOneIsMidRequest) {
  std::vector<int> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(connect_socket());
    send_all(busy.back(), "GET /fast HTTP/1.1\r\n");
  }
  std::this_thread::sleep_for(300ms);
  int refused = connect_socket();
  send_all(refused, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(closed_by_server(refused));
  ::close(refused);
  // Each busy connection finishes its request.
  for (int fd : busy) {
    send_all(fd, "Host: x\r\n\r\n");
    EXPECT_NE(read_until(fd, "\r\n\r\n1").find("200 OK"), std::string::npos);
  }
  for (int fd : busy) ::close(fd);
}

TEST_F(ServerFixture, AnIdleConnectionIsClosedAfterTheDeadline) {
  int fd = connect_socket();
  const auto start = std::chrono::steady_clock::now();
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // closed by the server
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);
  ::close(fd);

  // Also between two requests of a kept-alive connection.
  fd = connect_socket();
  send_all(fd, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(read_until(fd, "\r\n\r\n1").find("200 OK"), std::string::npos);
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
}

TEST_F(ServerFixture, AHandlerLongerThanTheDeadlineIsNeverCutAndOthersAreServedMeanwhile) {
  int slow = connect_socket();
  send_all(slow, "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  std::this_thread::sleep_for(200ms);
  // Meanwhile another connection is answered at once.
  int fast = connect_socket();
  const auto start = std::chrono::steady_clock::now();
  send_all(fast, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(read_until(fast, "\r\n\r\n1").find("200 OK"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ::close(fast);
  // The slow answer arrives although it took longer than the idle deadline.
  auto answer = read_until(slow, "\"done\"");
  EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"done\""), std::string::npos) << answer;
  ::close(slow);
}

TEST_F(ServerFixture, HeadBlocksAndBodiesAreBounded) {
  int fd = connect_socket();
  send_all(fd, "GET /fast HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(64 * 1024, 'c') + "\r\n\r\n");
  EXPECT_TRUE(read_until(fd, "\r\n\r\n").starts_with("HTTP/1.1 431 "));
  ::close(fd);

  fd = connect_socket();
  send_all(fd, "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2097153\r\n\r\n");
  auto answer = read_until(fd, "exceeded");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
  EXPECT_NE(answer.find("Failed to buffer the request body: length limit exceeded"), std::string::npos);
  ::close(fd);

  // A refusal made before the body is read closes the connection, so the
  // unread body is never taken for the next request.
  fd = connect_socket();
  send_all(fd, "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello");
  answer = read_until(fd, "json`");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 415 ")) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  ::close(fd);
}

}  // namespace
}  // namespace qel::ui
