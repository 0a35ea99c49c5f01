#include "http/server.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "util/debug_string.h"
#include "util/log.h"

namespace qel::ui {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

auto logger() { return log::target("qel_ui::server"); }

bool is_http_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<const Router> router, const ServerOptions& options)
      : stream_(std::move(socket)), router_(std::move(router)), options_(options) {}

  void start() {
    net::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::read_header, shared_from_this()));
  }

 private:
  void read_header() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options_.header_limit));
    // The body limit is set once the head is in: a declared length above it
    // is answered after the head's own checks (an unsupported media type
    // first), not as a failed head.
    parser_->body_limit(boost::none);
    request_ = Request{};
    stream_.expires_after(options_.idle_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::on_header, shared_from_this()));
  }

  void on_header(beast::error_code ec, std::size_t) {
    if (ec == http::error::header_limit) {
      return finish_with(Response::text(431, "Request Header Fields Too Large"));
    }
    if (ec) {
      if (is_http_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return finish_with(Response::text(400, "Bad Request"));
      }
      return close();
    }
    const auto& head = parser_->get();
    request_.method = std::string(head.method_string());
    request_.target = std::string(head.target());
    for (const auto& field : head) request_.headers.emplace_back(field.name_string(), field.value());
    keep_alive_ = head.keep_alive();
    head_only_ = head.method() == http::verb::head;

    if (auto early = router_->admit(request_)) {
      if (!parser_->is_done()) keep_alive_ = false;
      return write(std::move(*early));
    }
    if (auto length = parser_->content_length(); length && *length > options_.body_limit) {
      return finish_with(body_too_large());
    }
    if (parser_->is_done()) return dispatch_request();
    parser_->body_limit(options_.body_limit);
    stream_.expires_after(options_.idle_timeout);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::on_body, shared_from_this()));
  }

  void on_body(beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit) return finish_with(body_too_large());
    if (ec) {
      if (is_http_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return finish_with(body_unreadable(ec.message()));
      }
      return close();
    }
    request_.body = std::move(parser_->get().body());
    dispatch_request();
  }

  void dispatch_request() {
    // No deadline while the handler runs: it is never cut, and its answer
    // is written under a deadline of its own.
    stream_.expires_never();
    auto self = shared_from_this();
    router_->handle(
        std::move(request_),
        [self](Response response) {
          net::dispatch(self->stream_.get_executor(),
                        [self, response = std::move(response)]() mutable { self->write(std::move(response)); });
        },
        stream_.get_executor());
  }

  // Answers and closes: the rest of the request stays unread.
  void finish_with(Response response) {
    keep_alive_ = false;
    write(std::move(response));
  }

  void write(Response r) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), 11);
    for (auto& [name, value] : r.headers) res->insert(name, value);
    res->keep_alive(keep_alive_);
    if (head_only_) {
      res->content_length(r.body.size());
    } else {
      res->body() = std::move(r.body);
      res->prepare_payload();
    }
    stream_.expires_after(options_.idle_timeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      if (!self->keep_alive_) return self->close();
      self->read_header();
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const Router> router_;
  const ServerOptions& options_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request request_;
  bool keep_alive_ = true;
  bool head_only_ = false;
};

std::string os_error(const beast::error_code& ec) {
  return fmt::format("Os {{ code: {}, message: {} }}", ec.value(), debug_quote(ec.message()));
}

}  // namespace

// One event loop per I/O thread, each connection on one of them for its
// whole life. Threads sharing one loop hand each socket event from the
// thread that waits on the kernel to another that runs it, a wakeup that
// cost several times the rest of a small request; a loop of its own runs
// the handler on the thread that saw the event.
struct HttpServer::Impl {
  explicit Impl(size_t threads) : loops(make_loops(threads)), acceptor(*loops.front()) {
    for (auto& loop : loops) guards.emplace_back(loop->get_executor());
  }

  static std::vector<std::unique_ptr<net::io_context>> make_loops(size_t threads) {
    std::vector<std::unique_ptr<net::io_context>> made;
    for (size_t i = 0; i < std::max<size_t>(1, threads); ++i) made.push_back(std::make_unique<net::io_context>(1));
    return made;
  }

  std::vector<std::unique_ptr<net::io_context>> loops;
  // One per loop, always due before any connection's deadline (see tick).
  std::vector<std::unique_ptr<net::steady_timer>> ticks;
  tcp::acceptor acceptor;
  // Keep every loop running while it has no connection.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  size_t next_loop = 0;  // touched only by the accepting loop's thread
  std::shared_ptr<const Router> router;
  ServerOptions options;

  // A loop sets its kernel timer only when its earliest timer changes. Every
  // request sets a deadline for its read and one for its answer, and each of
  // them would be the earliest, costing a system call apiece; with a timer
  // of the loop's own that is always due sooner, a deadline never is, and
  // the kernel timer is set twice per period instead. Nothing waits on the
  // tick: deadlines still fire at their time, as the loop keeps its timers
  // in order and sets the kernel timer to the next one whenever one fires.
  void tick(net::steady_timer& timer, std::chrono::steady_clock::duration period) {
    timer.expires_after(period);
    timer.async_wait([this, &timer, period](beast::error_code ec) {
      if (!ec) tick(timer, period);
    });
  }

  void start_ticks() {
    const std::chrono::steady_clock::duration period =
        std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(1), options.idle_timeout / 2);
    for (auto& loop : loops) {
      ticks.push_back(std::make_unique<net::steady_timer>(*loop));
      tick(*ticks.back(), period);
    }
  }

  void accept() {
    net::io_context& loop = *loops[next_loop];
    next_loop = (next_loop + 1) % loops.size();
    acceptor.async_accept(loop, [this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == net::error::operation_aborted) return;
        logger()->warn("accept failed error={}", ec.message());
      } else {
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Session>(std::move(socket), router, options)->start();
      }
      accept();
    });
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(const std::string& host, std::uint16_t port,
                                                                  std::shared_ptr<const Router> router,
                                                                  ServerOptions options) {
  auto impl = std::make_unique<Impl>(options.io_threads);
  impl->router = std::move(router);
  impl->options = options;
  beast::error_code ec;
  tcp::resolver resolver(*impl->loops.front());
  auto endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec) return Err{os_error(ec)};
  beast::error_code last = net::error::host_not_found;
  for (const auto& entry : endpoints) {
    tcp::acceptor acceptor(*impl->loops.front());
    if (acceptor.open(entry.endpoint().protocol(), ec)) { last = ec; continue; }
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (acceptor.bind(entry.endpoint(), ec)) { last = ec; continue; }
    if (acceptor.listen(net::socket_base::max_listen_connections, ec)) { last = ec; continue; }
    impl->acceptor = std::move(acceptor);
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
  }
  return Err{os_error(last)};
}

std::uint16_t HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void HttpServer::run() {
  impl_->start_ticks();
  impl_->accept();
  std::vector<std::thread> threads;
  for (size_t i = 1; i < impl_->loops.size(); ++i) {
    threads.emplace_back([loop = impl_->loops[i].get()] { loop->run(); });
  }
  impl_->loops.front()->run();
  for (auto& t : threads) t.join();
}

void HttpServer::stop() {
  for (auto& loop : impl_->loops) loop->stop();
}

}  // namespace qel::ui
