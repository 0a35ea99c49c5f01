#include "loop_read.h"

#include <poll.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <memory>

namespace qel::ui {
namespace {

namespace net = boost::asio;

// Whether the socket is ready for `events` right now. The loop's reactor
// reports readiness edge-triggered, so after a wakeup, whose edge is spent,
// a wait is only started on a socket that is not ready yet; what arrives
// afterwards is a new edge, and the loop sees it. The first wait needs no
// look: registering the socket reports what it is ready for already, and
// nothing takes that report before the wait is queued.
bool ready_now(int fd, short events) {
  pollfd p{fd, events, 0};
  int n;
  do n = ::poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  return n != 0;  // an error too: advancing then finds the session failed
}

class LoopRead : public std::enable_shared_from_this<LoopRead> {
 public:
  LoopRead(const net::any_io_executor& loop, db::PooledConnection conn, std::function<void(std::optional<Outcomes>)> done)
      : conn_(std::move(conn)), socket_(loop), done_(std::move(done)) {}

  // The session owns the socket: it is only lent to the loop.
  ~LoopRead() {
    if (socket_.is_open()) socket_.release();
  }

  bool start() {
    boost::system::error_code ec;
    socket_.assign((*conn_)->socket(), ec);
    if (ec) {
      // Never registered: the socket stays the session's, which is given back
      // with its batch unread and so is closed by the pool.
      return false;
    }
    step();
    return true;
  }

 private:
  void step() {
    for (;;) {
      const auto next = (*conn_)->advance();
      if (next == db::Connection::Await::Answered) return finish();
      const short events = next == db::Connection::Await::Readable ? POLLIN : POLLOUT;
      if (woken_ && ready_now((*conn_)->socket(), events)) continue;
      const auto wait = next == db::Connection::Await::Readable ? net::posix::stream_descriptor::wait_read
                                                                  : net::posix::stream_descriptor::wait_write;
      socket_.async_wait(wait, [self = shared_from_this()](const boost::system::error_code& ec) {
        // Cancelled only when the loop shuts down: the session then goes
        // back with its batch unread, and the pool closes it.
        if (ec == net::error::operation_aborted) return;
        self->woken_ = true;
        self->step();
      });
      return;
    }
  }

  void finish() {
    socket_.release();
    auto outcomes = (*conn_)->take_together();
    // Handed back before the answer is given, so that the session is free
    // for the next request that the answer may bring at once.
    conn_.reset();
    done_(std::move(outcomes));
  }

  std::optional<db::PooledConnection> conn_;
  net::posix::stream_descriptor socket_;
  std::function<void(std::optional<Outcomes>)> done_;
  bool woken_ = false;  // a wait has completed since the socket was registered
};

}  // namespace

bool read_on_loop(const net::any_io_executor& loop, db::Pool& pool, std::span<const db::Statement> statements,
                  std::function<void(std::optional<Outcomes>)> done) {
  if (!loop) return false;
  auto conn = pool.try_acquire();
  if (!conn) return false;
  if (!(*conn)->send_together(statements)) return false;
  auto read = std::make_shared<LoopRead>(loop, std::move(*conn), std::move(done));
  return read->start();
}

}  // namespace qel::ui
