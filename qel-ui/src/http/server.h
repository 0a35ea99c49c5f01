// The HTTP/1.1 server: one session per connection, requests handled one
// after another on it (keep-alive), each read bounded and each read or
// write under the idle deadline. The deadline is off while a handler runs,
// so a slow but working request is never cut and its answer always sent.
//
// Limits: a header block above header_limit is answered 431, and so are
// chunk extensions and trailer fields that, with the head, go past it; a
// body above body_limit 413. A connection whose request body is left unread
// (refused before reading, too large, or framed in a way that cannot be
// trusted) is closed after the answer. No input ends the process: whatever
// a request makes throw ends that request or that connection.
//
// At max_connections, a new connection closes the one that has waited
// longest for its next (or first) request with no byte of it yet, so that
// idle sockets never lock the operator out; it is refused only while every
// connection is mid-request. When the process runs out of descriptors, the
// accept loop closes the longest idle connection and waits before it tries
// again, longer each time (up to a second), logging once a second at most.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "router.h"
#include "util/result.h"

namespace qel::ui {

struct ServerOptions {
  size_t io_threads = 2;
  std::chrono::seconds idle_timeout{60};
  size_t header_limit = 64 * 1024;
  size_t body_limit = kMaxBodyBytes;
  // Open connections at most; 0 picks 1,024 or the descriptor limit less a
  // margin, whichever is lower.
  size_t max_connections = 0;
};

// The connection cap `options` asks for, with 0 resolved against the
// process's descriptor limit.
size_t connection_cap(const ServerOptions& options);

class HttpServer {
 public:
  // Resolves "host" and binds the first address that can be bound. The
  // error is the operating system's, in its diagnostic form.
  static Result<std::unique_ptr<HttpServer>, std::string> bind(const std::string& host, std::uint16_t port,
                                                               std::shared_ptr<const Router> router,
                                                               ServerOptions options = {});
  ~HttpServer();

  // The bound port (the chosen one when 0 was asked for).
  std::uint16_t port() const;
  // Serves until stop(), on io_threads threads (the caller's among them).
  void run();
  // Ends run() at once: connections are dropped, answers under way too.
  void stop();
  // Ends run() gracefully: no connection is accepted any more, idle ones
  // are closed, and the requests under way finish, each connection closing
  // after its answer, for at most `grace`; then run() returns. Any thread.
  void shutdown(std::chrono::milliseconds grace);
  // Before run(): one of `signals` makes run() end through shutdown(grace);
  // another one while it waits ends it at once.
  void shutdown_on(std::initializer_list<int> signals, std::chrono::milliseconds grace);

  // How a graceful shutdown went, read once run() has returned: the signal
  // that began it (0: none, or shutdown()), the connections still busy when
  // the grace ran out (0 when every answer went out), and the time taken.
  struct Ending {
    int signal = 0;
    size_t unfinished = 0;
    std::chrono::milliseconds waited{0};
  };
  Ending ending() const;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs one connection exactly as the server does, over a local socket pair
// instead of a TCP socket: the client sends `input` and then stops sending;
// the answer is every byte the server wrote before it closed. For fuzzing
// and tests of the session with no listening socket.
std::string exchange(std::shared_ptr<const Router> router, std::string_view input, ServerOptions options = {});

}  // namespace qel::ui
