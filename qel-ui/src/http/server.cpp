#include "http/server.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "extract.h"
#include "util/debug_string.h"
#include "util/log.h"

namespace qel::ui {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

auto logger() { return log::target("qel_ui::server"); }

bool is_http_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

// Head, chunk extensions and trailer over the limit. The buffer holds at
// most a little more than a head, so a chunk-size line or a trailer that
// will not fit in it is the same fault as a head that will not.
bool is_header_overflow(const beast::error_code& ec) {
  return ec == http::error::header_limit || ec == http::error::buffer_overflow;
}

// Lets one event of a kind through per interval and counts the others, so
// that a flood (descriptors exhausted, the connection table full, a client
// that makes every request fail) costs one log line a second, not one per
// event.
class Throttle {
 public:
  // The number of events held back since the last one let through, or
  // nothing when this one is to be held back too.
  std::optional<std::uint64_t> pass() {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) {
      ++held_;
      return std::nullopt;
    }
    next_ = now + 1s;
    return std::exchange(held_, 0);
  }

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point next_{};
  std::uint64_t held_ = 0;
};

// A connection that can be closed from another thread while it waits for
// its next request.
class Evictable {
 public:
  virtual ~Evictable() = default;
  virtual void evict() = 0;
};

// The open connections of a server, shared by its event loops: how many
// there are and which of them wait for a next request, oldest first. The
// idle ones are linked through their slots, so that resting and waking,
// twice per request, allocate nothing.
class Registry {
 public:
  // A connection's place in the registry; guarded by the registry's mutex.
  struct Slot {
    Slot* prev = nullptr;
    Slot* next = nullptr;
    std::weak_ptr<Evictable> who;
    bool idle = false;
    bool gone = false;  // evicted or closed: its place is no longer counted
  };

  explicit Registry(size_t cap) : cap_(std::max<size_t>(1, cap)) {}

  size_t cap() const { return cap_; }

  enum class Admission { open, replaced_idle, refused };
  // Makes room for a new connection. The connection it replaces, if any, is
  // returned to be evicted (outside the lock: its end may take the lock).
  Admission admit(std::shared_ptr<Evictable>& victim) {
    std::lock_guard lock(mutex_);
    if (open_ < cap_) {
      ++open_;
      return Admission::open;
    }
    if (!take_oldest(victim)) return Admission::refused;
    return Admission::replaced_idle;  // its place passes to the newcomer
  }

  // Closes the longest idle connection to free its descriptor; false when
  // every connection is mid-request.
  bool evict_oldest() {
    std::shared_ptr<Evictable> victim;
    {
      std::lock_guard lock(mutex_);
      if (!take_oldest(victim)) return false;
      --open_;
    }
    if (victim) victim->evict();
    return true;
  }

  // The connection waits for the next request, with no byte of it yet;
  // false once the server is shutting down, when it is to close instead.
  bool rest(Slot& slot, const std::shared_ptr<Evictable>& who) {
    std::lock_guard lock(mutex_);
    if (draining_.load(std::memory_order_relaxed)) return false;
    if (slot.gone || slot.idle) return true;
    if (slot.who.expired()) slot.who = who;
    slot.prev = newest_;
    slot.next = nullptr;
    (newest_ ? newest_->next : oldest_) = &slot;
    newest_ = &slot;
    slot.idle = true;
    return true;
  }

  // Shutting down: no connection rests from now on, and every idle one is
  // returned to be evicted (outside the lock, as in admit).
  std::vector<std::shared_ptr<Evictable>> stop_resting() {
    std::vector<std::shared_ptr<Evictable>> idle;
    std::lock_guard lock(mutex_);
    draining_.store(true, std::memory_order_relaxed);
    for (std::shared_ptr<Evictable> victim; take_oldest(victim); victim.reset()) {
      --open_;
      if (victim) idle.push_back(std::move(victim));
    }
    return idle;
  }

  // Read on every answer: no lock.
  bool draining() const { return draining_.load(std::memory_order_relaxed); }

  size_t open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

  // A request has begun; false when the connection was evicted meanwhile.
  bool wake(Slot& slot) {
    std::lock_guard lock(mutex_);
    unlink(slot);
    return !slot.gone;
  }

  void close(Slot& slot) {
    std::lock_guard lock(mutex_);
    unlink(slot);
    if (!slot.gone) --open_;
    slot.gone = true;
  }

 private:
  void unlink(Slot& slot) {
    if (!slot.idle) return;
    (slot.prev ? slot.prev->next : oldest_) = slot.next;
    (slot.next ? slot.next->prev : newest_) = slot.prev;
    slot.prev = slot.next = nullptr;
    slot.idle = false;
  }

  bool take_oldest(std::shared_ptr<Evictable>& victim) {
    if (!oldest_) return false;
    Slot& slot = *oldest_;
    unlink(slot);
    slot.gone = true;
    // A connection whose last owner is already letting go closes by itself.
    victim = slot.who.lock();
    return true;
  }

  mutable std::mutex mutex_;
  const size_t cap_;
  size_t open_ = 0;
  std::atomic<bool> draining_{false};  // set under mutex_
  Slot* oldest_ = nullptr;
  Slot* newest_ = nullptr;
};

// What every connection of one server shares.
struct Shared {
  Shared(std::shared_ptr<const Router> r, ServerOptions o)
      : router(std::move(r)), options(o), registry(connection_cap(o)) {}

  std::shared_ptr<const Router> router;
  ServerOptions options;
  Registry registry;
  Throttle faults;
};

void log_fault(Shared& shared, std::string_view what, std::string_view detail) {
  if (auto held = shared.faults.pass()) {
    logger()->warn("{} error={} similar_since_last={}", what, detail, *held);
  }
}

// The request parser: the head into a Request as it arrives, the body into
// its text. Chunk extensions and trailer fields are charged to what is left
// of the header limit once the head is in (trailer fields are not kept:
// handlers see the head). Nothing here throws on a long field, unlike a
// parser that keeps its fields in a table with 16-bit offsets.
class RequestParser : public http::basic_parser<true> {
 public:
  Request request;
  http::verb method = http::verb::unknown;
  int version = 11;

  void charge_from(size_t budget) { budget_ = budget; }

 private:
  void charge(size_t n, beast::error_code& ec) {
    if (n > budget_) {
      ec = http::error::header_limit;
      return;
    }
    budget_ -= n;
  }

  void on_request_impl(http::verb m, beast::string_view method_text, beast::string_view target, int v,
                       beast::error_code&) override {
    method = m;
    version = v;
    request.method = std::string(method_text);
    request.target = std::string(target);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = http::error::bad_version;
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code& ec) override {
    if (!head_done_) {
      request.headers.emplace_back(std::string(name), std::string(value));
      return;
    }
    charge(name.size() + value.size() + 4, ec);
  }
  void on_header_impl(beast::error_code&) override { head_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    // The body limit is in force by now: a declared length above it never
    // gets here.
    if (length) request.body.reserve(static_cast<size_t>(*length));
  }
  size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view extensions, beast::error_code& ec) override {
    charge(extensions.size(), ec);
  }
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  bool head_done_ = false;
  size_t budget_ = 0;
};

std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// The answer to a request whose body cannot be delimited safely, or nothing.
// Only "chunked" is a transfer coding this server decodes, and it must come
// last and once: anything else, read as "no body", would leave the body's
// bytes to be taken for the next request.
std::optional<Response> framing_refusal(const Request& head, int version) {
  std::vector<std::string> codings;
  bool has_encoding = false, has_length = false;
  for (const auto& [name, value] : head.headers) {
    if (header_name_equals(name, "content-length")) has_length = true;
    if (!header_name_equals(name, "transfer-encoding")) continue;
    has_encoding = true;
    size_t start = 0;
    while (start <= value.size()) {
      auto comma = value.find(',', start);
      if (comma == std::string::npos) comma = value.size();
      auto coding = lower_trimmed(std::string_view(value).substr(start, comma - start));
      if (!coding.empty()) codings.push_back(std::move(coding));
      start = comma + 1;
    }
  }
  if (!has_encoding) return std::nullopt;
  auto bad = [] { return Response::text(400, "Bad Request: the request's transfer coding is not supported"); };
  // An HTTP/1.0 message with a transfer coding, or one that also declares a
  // length, has framing that two readers may take differently.
  if (version < 11 || has_length || codings.empty() || codings.back() != "chunked") return bad();
  if (std::count(codings.begin(), codings.end(), "chunked") > 1) return bad();
  if (codings.size() > 1) return Response::text(501, "Not Implemented: transfer codings other than chunked");
  return std::nullopt;
}

// Headers every answer carries unless its handler chose otherwise: no
// content sniffing, no framing by other pages, no full URL to other origins.
constexpr std::pair<std::string_view, std::string_view> kSecurityHeaders[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "same-origin"},
};

Response internal_error() { return Response::json(500, R"({"error":"internal server error"})"); }

// The most a session buffers beyond what the parser has taken: a head at
// the limit plus a read's worth. Chunk data and bodies pass through.
size_t buffer_limit(const ServerOptions& options) { return options.header_limit + 16 * 1024; }

template <class Protocol>
class Session : public Evictable, public std::enable_shared_from_this<Session<Protocol>> {
  using Stream = beast::basic_stream<Protocol>;

 public:
  Session(typename Protocol::socket socket, std::shared_ptr<Shared> shared)
      : stream_(std::move(socket)), buffer_(buffer_limit(shared->options)), shared_(std::move(shared)),
        options_(shared_->options) {
    if constexpr (std::is_same_v<Protocol, net::ip::tcp>) {
      beast::error_code ec;
      auto endpoint = stream_.socket().remote_endpoint(ec);
      if (!ec) peer_ = endpoint.address().to_string();
    }
  }

  ~Session() override { shared_->registry.close(slot_); }

  void start() {
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->guarded([&] { self->await(); }); });
  }

  void evict() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->close(); });
  }

 private:
  // Every step of the session runs through here: whatever it throws ends
  // this connection, never the event loop that runs every other one.
  template <class F>
  void guarded(F&& step) noexcept {
    try {
      step();
    } catch (const std::exception& e) {
      drop(e.what());
    } catch (...) {
      drop("unknown exception");
    }
  }

  void drop(std::string_view what) noexcept {
    try {
      log_fault(*shared_, "connection closed after an unexpected failure", what);
    } catch (...) {
    }
    close();
  }

  // A completion handler that runs `method` guarded.
  auto step(void (Session::*method)(beast::error_code, std::size_t)) {
    return [self = this->shared_from_this(), method](beast::error_code ec, std::size_t n) {
      self->guarded([&] { ((*self).*method)(ec, n); });
    };
  }

  // Between requests: until the first byte of the next one, the connection
  // is idle and may be closed to make room for a new one. One deadline
  // covers the wait and the whole head, so that a client sending its head a
  // byte at a time gets no longer than an idle one.
  void await() {
    stream_.expires_after(options_.idle_timeout);
    if (buffer_.size() > 0) return read_header();
    if (!shared_->registry.rest(slot_, this->shared_from_this())) return close();
    stream_.async_read_some(buffer_.prepare(std::min<size_t>(buffer_.max_size(), 16 * 1024)),
                            step(&Session::on_first_bytes));
  }

  void on_first_bytes(beast::error_code ec, std::size_t n) {
    buffer_.commit(n);
    if (!shared_->registry.wake(slot_) || ec) return close();
    read_header();
  }

  void read_header() {
    parser_.emplace();
    parser_->request.peer = peer_;
    parser_->header_limit(static_cast<std::uint32_t>(options_.header_limit));
    // The body limit is set once the head is in: a declared length above it
    // is answered after the head's own checks (an unsupported media type
    // first), not as a failed head.
    parser_->body_limit(boost::none);
    keep_alive_ = true;
    head_only_ = false;
    head_bytes_ = 0;
    // A head already in the buffer is parsed here: the read would find it
    // complete and hand it over through the loop's queue, a round trip that
    // cost a good part of a small request.
    if (buffer_.size() > 0) {
      beast::error_code ec;
      const auto used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      head_bytes_ += used;
      if (ec != http::error::need_more) return on_header(ec, 0);
    }
    http::async_read_header(stream_, buffer_, *parser_, step(&Session::on_header));
  }

  void on_header(beast::error_code ec, std::size_t read_bytes) {
    const size_t head_bytes = head_bytes_ + read_bytes;
    if (is_header_overflow(ec)) return finish_with(Response::text(431, "Request Header Fields Too Large"));
    if (ec) {
      if (is_http_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return finish_with(Response::text(400, "Bad Request"));
      }
      return close();
    }
    keep_alive_ = parser_->keep_alive();
    head_only_ = parser_->method == http::verb::head;
    if (auto refusal = framing_refusal(parser_->request, parser_->version)) return finish_with(std::move(*refusal));

    try {
      admitted_ = shared_->router->admit(parser_->request);
    } catch (const std::exception& e) {
      return fail_request("request refused after an unexpected failure", e.what());
    } catch (...) {
      return fail_request("request refused after an unexpected failure", "unknown exception");
    }
    if (admitted_.answer) {
      if (!parser_->is_done()) {
        keep_alive_ = false;
        unread_input_ = true;
      }
      return write(std::move(*admitted_.answer));
    }
    if (auto length = parser_->content_length(); length && *length > options_.body_limit) {
      return finish_with(body_too_large());
    }
    if (parser_->is_done()) return dispatch_request();
    parser_->charge_from(options_.header_limit - std::min(head_bytes, options_.header_limit));
    parser_->body_limit(options_.body_limit);
    stream_.expires_after(options_.idle_timeout);
    http::async_read(stream_, buffer_, *parser_, step(&Session::on_body));
  }

  void on_body(beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit) return finish_with(body_too_large());
    if (is_header_overflow(ec)) return finish_with(Response::text(431, "Request Header Fields Too Large"));
    if (ec) {
      if (is_http_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return finish_with(body_unreadable(ec.message()));
      }
      return close();
    }
    dispatch_request();
  }

  void dispatch_request() {
    // No deadline while the handler runs: it is never cut, and its answer
    // is written under a deadline of its own.
    stream_.expires_never();
    auto self = this->shared_from_this();
    // The first answer wins: one from the handler after the session has
    // answered a failure of the call itself is dropped, and the reverse.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    Request request = std::move(parser_->request);
    try {
      shared_->router->handle(std::move(request), std::exchange(admitted_, {}), [self, answered](Response response) {
        if (answered->exchange(true)) return;
        net::dispatch(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
          self->guarded([&] { self->write(std::move(response)); });
        });
      });
    } catch (const std::exception& e) {
      if (!answered->exchange(true)) return fail_request("request failed with an unexpected error", e.what());
      log_fault(*shared_, "request failed after its answer", e.what());
    } catch (...) {
      if (!answered->exchange(true)) return fail_request("request failed with an unexpected error", "unknown exception");
      log_fault(*shared_, "request failed after its answer", "unknown exception");
    }
  }

  void fail_request(std::string_view what, std::string_view detail) {
    log_fault(*shared_, what, detail);
    finish_with(internal_error());
  }

  // Answers and closes: the rest of the request stays unread.
  void finish_with(Response response) {
    keep_alive_ = false;
    unread_input_ = true;
    write(std::move(response));
  }

  void write(Response r) {
    for (const auto& [name, value] : kSecurityHeaders) {
      if (!r.header(name)) r.headers.emplace_back(name, value);
    }
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), 11);
    try {
      for (auto& [name, value] : r.headers) res->insert(name, value);
    } catch (const std::exception& e) {
      // A header the message cannot hold (a value past 64 KiB): the answer
      // cannot be sent as built.
      log_fault(*shared_, "answer replaced: a header could not be written", e.what());
      keep_alive_ = false;
      return write(internal_error());
    }
    // While the server shuts down, the answer under way is the last.
    if (shared_->registry.draining()) keep_alive_ = false;
    res->keep_alive(keep_alive_);
    if (head_only_) {
      res->content_length(r.body.size());
    } else {
      res->body() = std::move(r.body);
      res->prepare_payload();
    }
    stream_.expires_after(options_.idle_timeout);
    http::async_write(stream_, *res, [self = this->shared_from_this(), res](beast::error_code ec, std::size_t) {
      self->guarded([&] {
        if (ec) return self->close();
        if (!self->keep_alive_) return self->unread_input_ ? self->linger() : self->close();
        self->await();
      });
    });
  }

  // After an answer that leaves input unread. Closing with unread input
  // resets the connection, and the reset may discard the answer before the
  // client reads it; so the server ends its side, then reads and drops what
  // the client still sends, for a moment and a bounded amount, and closes.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(Protocol::socket::shutdown_send, ignored);
    stream_.expires_after(std::min<std::chrono::steady_clock::duration>(options_.idle_timeout, 2s));
    lingered_ = 0;
    drain();
  }

  void drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(16 * 1024), step(&Session::on_drained));
  }

  void on_drained(beast::error_code ec, std::size_t n) {
    lingered_ += n;
    if (ec || lingered_ > kMostLingered) return close();
    drain();
  }

  void close() noexcept {
    beast::error_code ignored;
    stream_.socket().shutdown(Protocol::socket::shutdown_send, ignored);
    stream_.close();
  }

  Stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<Shared> shared_;
  const ServerOptions& options_;
  Registry::Slot slot_;
  std::optional<RequestParser> parser_;
  std::string peer_;
  // What the router decided from the current request's head, handed to it
  // with the whole request so that the route is matched once.
  Router::Admission admitted_;
  static constexpr size_t kMostLingered = 1024 * 1024;
  size_t lingered_ = 0;
  bool unread_input_ = false;
  size_t head_bytes_ = 0;  // of the current head, parsed before its read
  bool keep_alive_ = true;
  bool head_only_ = false;
};

// Runs a loop until it stops. An exception that escapes a handler anyway
// (one thrown inside the socket library's own steps) takes that handler's
// connection with it, not the loop: the loop picks up where it was.
void run_loop(net::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (const std::exception& e) {
      logger()->error("event loop recovered from an unexpected failure error={}", e.what());
    } catch (...) {
      logger()->error("event loop recovered from an unexpected failure error=unknown exception");
    }
  }
}

std::string os_error(const beast::error_code& ec) {
  return fmt::format("Os {{ code: {}, message: {} }}", ec.value(), debug_quote(ec.message()));
}

bool out_of_descriptors(const beast::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

size_t connection_cap(const ServerOptions& options) {
  if (options.max_connections > 0) return options.max_connections;
  // Room for what else the process keeps open: the listening socket, the
  // event loops' own descriptors, database connections, log files.
  constexpr size_t kMargin = 32, kMost = 1024;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMost;
  const auto soft = static_cast<size_t>(limit.rlim_cur);
  return std::clamp<size_t>(soft > kMargin ? soft - kMargin : 1, 1, kMost);
}

// One event loop per I/O thread, each connection on one of them for its
// whole life. Threads sharing one loop hand each socket event from the
// thread that waits on the kernel to another that runs it, a wakeup that
// cost several times the rest of a small request; a loop of its own runs
// the handler on the thread that saw the event.
struct HttpServer::Impl {
  explicit Impl(size_t threads) : loops(make_loops(threads)), acceptor(*loops.front()), retry(*loops.front()) {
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
  std::shared_ptr<Shared> shared;
  // After a failed accept, the next waits: a condition that persists (no
  // descriptor left) would otherwise fail again at once, forever.
  net::steady_timer retry;
  std::chrono::milliseconds backoff{0};
  Throttle accept_log;
  Throttle cap_log;
  std::atomic<std::uint64_t> replaced{0}, refused{0};

  // The graceful shutdown; touched only by the accepting loop's thread,
  // and read by run()'s caller after the loops have ended.
  std::unique_ptr<net::signal_set> signals;
  std::chrono::milliseconds grace{0};
  std::optional<std::chrono::steady_clock::time_point> shutdown_began;
  std::optional<net::steady_timer> drained_check;
  Ending ending;

  void stop_loops() {
    for (auto& loop : loops) loop->stop();
  }

  void await_signal() {
    signals->async_wait([this](beast::error_code ec, int signal) {
      if (ec) return;
      if (shutdown_began) return stop_loops();  // asked twice: at once
      ending.signal = signal;
      begin_shutdown(grace);
      await_signal();
    });
  }

  void begin_shutdown(std::chrono::milliseconds wait) {
    if (shutdown_began) return;
    shutdown_began = std::chrono::steady_clock::now();
    beast::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
    for (auto& idle : shared->registry.stop_resting()) idle->evict();
    drained_check.emplace(*loops.front());
    check_drained(*shutdown_began + wait);
  }

  // Every connection closes after its answer; the loops stop when none is
  // left or the grace is over, whichever comes first.
  void check_drained(std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    const size_t open = shared->registry.open();
    if (open == 0 || now >= deadline) {
      ending.unfinished = open;
      ending.waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - *shutdown_began);
      return stop_loops();
    }
    drained_check->expires_after(std::min<std::chrono::steady_clock::duration>(20ms, deadline - now));
    drained_check->async_wait([this, deadline](beast::error_code ec) {
      if (!ec) check_drained(deadline);
    });
  }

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
        std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(1), shared->options.idle_timeout / 2);
    for (auto& loop : loops) {
      ticks.push_back(std::make_unique<net::steady_timer>(*loop));
      tick(*ticks.back(), period);
    }
  }

  void accept() {
    if (!acceptor.is_open()) return;  // shutting down
    net::io_context& loop = *loops[next_loop];
    next_loop = (next_loop + 1) % loops.size();
    acceptor.async_accept(loop, [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      try {
        if (ec) return back_off(ec);
        backoff = 0ms;
        admit(std::move(socket));
      } catch (const std::exception& e) {
        logger()->error("accepting a connection failed error={}", e.what());
      }
      accept();
    });
  }

  void back_off(const beast::error_code& ec) {
    // Out of descriptors: the longest idle connection gives its back.
    const bool freed = out_of_descriptors(ec) && shared->registry.evict_oldest();
    backoff = backoff == 0ms ? 10ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
    if (auto held = accept_log.pass()) {
      logger()->warn("accept failed error={} retry_in_ms={} idle_connection_closed={} failures_since_last={}",
                     ec.message(), backoff.count(), freed, *held);
    }
    retry.expires_after(backoff);
    retry.async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec) accept();
    });
  }

  void admit(tcp::socket socket) {
    std::shared_ptr<Evictable> victim;
    const auto admission = shared->registry.admit(victim);
    if (admission != Registry::Admission::open) {
      (admission == Registry::Admission::refused ? refused : replaced)++;
      if (cap_log.pass()) {
        logger()->warn("connection limit reached max_connections={} idle_closed={} refused={}",
                       shared->registry.cap(), replaced.exchange(0), refused.exchange(0));
      }
    }
    if (victim) victim->evict();
    if (admission == Registry::Admission::refused) return;  // the socket closes here
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Session<tcp>>(std::move(socket), shared)->start();
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(const std::string& host, std::uint16_t port,
                                                                  std::shared_ptr<const Router> router,
                                                                  ServerOptions options) {
  auto impl = std::make_unique<Impl>(options.io_threads);
  impl->shared = std::make_shared<Shared>(std::move(router), options);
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
    threads.emplace_back([loop = impl_->loops[i].get()] { run_loop(*loop); });
  }
  run_loop(*impl_->loops.front());
  for (auto& t : threads) t.join();
}

void HttpServer::stop() { impl_->stop_loops(); }

void HttpServer::shutdown(std::chrono::milliseconds grace) {
  net::post(*impl_->loops.front(), [impl = impl_.get(), grace] { impl->begin_shutdown(grace); });
}

void HttpServer::shutdown_on(std::initializer_list<int> signals, std::chrono::milliseconds grace) {
  impl_->signals = std::make_unique<net::signal_set>(*impl_->loops.front());
  for (int signal : signals) impl_->signals->add(signal);
  impl_->grace = grace;
  impl_->await_signal();
}

HttpServer::Ending HttpServer::ending() const { return impl_->ending; }

std::string exchange(std::shared_ptr<const Router> router, std::string_view input, ServerOptions options) {
  using local = net::local::stream_protocol;
  net::io_context loop(1);
  local::socket server_end(loop), client(loop);
  net::local::connect_pair(server_end, client);
  auto shared = std::make_shared<Shared>(std::move(router), options);
  std::shared_ptr<Evictable> none;
  shared->registry.admit(none);
  std::make_shared<Session<local>>(std::move(server_end), shared)->start();

  std::string sent(input), answer;
  net::async_write(client, net::buffer(sent), [&](beast::error_code, std::size_t) {
    beast::error_code ignored;
    client.shutdown(local::socket::shutdown_send, ignored);
  });
  std::array<char, 16 * 1024> chunk{};
  std::function<void(beast::error_code, std::size_t)> on_read = [&](beast::error_code ec, std::size_t n) {
    answer.append(chunk.data(), n);
    if (!ec) client.async_read_some(net::buffer(chunk), on_read);
  };
  client.async_read_some(net::buffer(chunk), on_read);
  run_loop(loop);
  return answer;
}

}  // namespace qel::ui
