/*
 * Polls the storage report until the gate has been clear for enough polls in a row, then
 * finalizes, unless the cap, an interrupt or an error ends the wait first. The loop in
 * wait_and_finalize takes time, sleep and interrupts from a WaitEnv. SystemWaitEnv backs that with
 * process-wide state: a flag and a pipe that the SIGINT handler writes and sleep_for watches, so
 * an interrupt also ends a pause early.
 */
#include "storage_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <climits>

#include "util/debug_string.h"
#include "util/log.h"

namespace qel::cli {
namespace {

auto logger() { return log::target("qel::storage_wait"); }

// Fractions are dropped for the log: 12.9 seconds gives 12.
std::uint64_t whole_secs(std::chrono::steady_clock::duration d) {
  return Duration::from_chrono(std::chrono::duration_cast<std::chrono::nanoseconds>(d)).secs;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  // The opening bracket alone has size 1, so the separator starts with the second item; an empty
  // list gives "[]".
  for (const auto& item : items) out += (out.size() > 1 ? ", " : "") + debug_quote(item);
  return out + "]";
}

ModelResult<storage::StorageStatusReport> read_report(db::Pool& pool) {
  QEL_TRY_DB_ASSIGN(auto conn, pool.acquire());
  return storage::status_report(conn.get());
}

// Drops the row finalize returns; the loop reads a new report instead.
ModelResult<void> finalize(db::Pool& pool) {
  QEL_TRY_DB_ASSIGN(auto conn, pool.acquire());
  QEL_TRY(storage::finalize(conn.get()));
  return {};
}

// SIGINT during a wait. The handler only flips the flag and wakes a sleeper
// through the pipe; both are async-signal-safe.
std::atomic<bool> g_interrupted{false};
// -1 stands for no pipe: sleep_for then polls no descriptor and just waits out its timeout or a
// signal.
int g_wake_pipe[2] = {-1, -1};
struct sigaction g_previous_action;

extern "C" void on_sigint(int) {
  // A second interrupt means "stop now", even inside a statement.
  if (g_interrupted.exchange(true)) _exit(130);
  const char byte = 1;
  // The pipe is non-blocking, so this write cannot hang the handler. The byte is not read back:
  // the pipe stays readable, as the flag stays set.
  [[maybe_unused]] auto written = write(g_wake_pipe[1], &byte, 1);
}

}  // namespace

SystemWaitEnv::SystemWaitEnv() {
  // Flag and pipe are prepared before the handler is installed, so that its first call finds
  // neither a stale flag nor an old descriptor.
  g_interrupted = false;
  if (pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_wake_pipe[0] = g_wake_pipe[1] = -1;
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  // Restartable system calls under way resume after the first interrupt; poll is not restarted, so
  // a sleep still wakes.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &g_previous_action);
}

SystemWaitEnv::~SystemWaitEnv() {
  // The old handling returns before the pipe closes; otherwise a late interrupt could write to a
  // closed or reused descriptor.
  sigaction(SIGINT, &g_previous_action, nullptr);
  for (int& fd : g_wake_pipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

bool SystemWaitEnv::sleep_for(std::chrono::nanoseconds d) {
  // The deadline is fixed once, so waking early does not lengthen the sleep.
  const auto deadline = std::chrono::steady_clock::now() + d;
  while (!g_interrupted) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return true;
    // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would give 0 and spin until the
    // deadline. Waits beyond INT_MAX milliseconds are clamped and continued by the loop.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd wake{g_wake_pipe[0], POLLIN, 0};
    poll(&wake, g_wake_pipe[0] >= 0 ? 1 : 0, static_cast<int>(std::min<long long>(ms, INT_MAX)));
  }
  return false;
}

bool SystemWaitEnv::interrupted() { return g_interrupted; }

Result<std::optional<Duration>, std::string> parse_wait_cap(const std::string& value) {
  if (value.empty()) return std::optional<Duration>{};
  auto d = parse_duration(value);
  if (!d) return Err{"--wait: invalid duration " + debug_quote(value) + ": " + d.error()};
  return std::optional<Duration>(*d);
}

ModelResult<FinalizeWaitOutcome> wait_and_finalize(db::Pool& pool, const std::optional<Duration>& cap, WaitEnv& env) {
  using Outcome = FinalizeWaitOutcome;
  const auto start = env.now();
  std::uint32_t ready_streak = 0;
  std::uint64_t iteration = 0;
  if (cap) {
    logger()->info("storage finalize --wait: starting poll_interval_secs={} required_ready_streak={} wait_cap_secs={}",
                   kPollIntervalSecs, kRequiredReadyStreak, cap->secs);
  } else {
    logger()->info("storage finalize --wait: starting poll_interval_secs={} required_ready_streak={}",
                   kPollIntervalSecs, kRequiredReadyStreak);
  }

  for (;;) {
    if (env.interrupted()) return Outcome{Outcome::Interrupted{}};
    ++iteration;
    QEL_TRY_ASSIGN(auto report, read_report(pool));
    if (report.can_finalize) {
      // Readiness is judged before the cap. With a cap of 3 seconds, a ready poll at 0 and another
      // after the shortened pause still finalize, although the cap is then reached.
      ++ready_streak;
      logger()->info("storage finalize --wait: ready observation iteration={} ready_streak={} required_ready_streak={} "
                     "state={}",
                     iteration, ready_streak, kRequiredReadyStreak, report.state);
      if (ready_streak >= kRequiredReadyStreak) {
        // The last moment an interrupt can still leave the transition alone.
        if (env.interrupted()) return Outcome{Outcome::Interrupted{}};
        logger()->info("storage finalize --wait: gates clear, invoking finalize iteration={} elapsed_secs={}",
                       iteration, whole_secs(env.now() - start));
        QEL_TRY(finalize(pool));
        // Finalize is done by now: an error here ends the wait as failed but does not undo it.
        QEL_TRY_ASSIGN(auto after, read_report(pool));
        return Outcome{Outcome::Finalized{std::move(after)}};
      }
    } else {
      if (ready_streak > 0) {
        logger()->warn("storage finalize --wait: readiness regressed, resetting streak iteration={} blocker_count={}",
                       iteration, report.finalize_blockers.size());
      }
      // Ready polls must be adjacent: ready, blocked, ready leaves the streak at 1.
      ready_streak = 0;
      logger()->info("storage finalize --wait: still blocked iteration={} state={} canonical_live_backlog={} "
                     "blocker_count={} blockers={}",
                     iteration, report.state, report.canonical_live_backlog, report.finalize_blockers.size(),
                     debug_list(report.finalize_blockers));
    }

    std::chrono::nanoseconds pause = std::chrono::seconds(kPollIntervalSecs);
    if (cap) {
      const auto since_start = env.now() - start;
      const Duration elapsed = Duration::from_chrono(std::chrono::duration_cast<std::chrono::nanoseconds>(since_start));
      if (elapsed >= *cap) {
        logger()->warn("storage finalize --wait: cap reached iteration={} elapsed_secs={} cap_secs={}", iteration,
                       elapsed.secs, cap->secs);
        // Read anew, so it can differ from the report just judged, and may even be ready; the
        // outcome is a timeout all the same.
        QEL_TRY_ASSIGN(auto last, read_report(pool));
        return Outcome{Outcome::TimedOut{std::move(last)}};
      }
      const Duration remaining = cap->saturating_sub(elapsed);
      // The last pause shrinks to what is left. With a cap of 12 seconds and quick polls at 0, 5
      // and 10, the pause is 2 and one more poll runs at the cap.
      if (remaining < Duration{kPollIntervalSecs, 0}) pause = remaining.to_chrono();
    }
    if (!env.sleep_for(pause)) return Outcome{Outcome::Interrupted{}};
  }
}

}  // namespace qel::cli
