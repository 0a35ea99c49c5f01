#include "http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace qel::ui {
namespace {

using namespace std::chrono_literals;

// A server on a free port with a one-second idle deadline, a fast route and
// one whose handler takes longer than the deadline.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = AppState::create(nullptr, false, 0ms, std::nullopt, false);
    std::vector<Route> routes{
        {"GET", "/fast", BodyKind::None, immediate([](const AppState&, const Call&) { return json_ok("1"); }), false},
        {"POST", "/slow", BodyKind::Json,
         blocking([](const AppState&, const Call&) {
           std::this_thread::sleep_for(2500ms);
           return json_ok("\"done\"");
         }),
         false},
    };
    ServerOptions options;
    options.idle_timeout = 1s;
    auto bound = HttpServer::bind("127.0.0.1", 0,
                                  std::make_shared<const Router>(std::move(state), std::move(routes), RouterOptions{}),
                                  options);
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

  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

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
