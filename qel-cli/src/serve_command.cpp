#include "serve_command.h"

#include <fmt/format.h>

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "access.h"
#include "admin/job_rollups.h"
#include "app.h"
#include "auth/accounts.h"
#include "callback_router.h"
#include "database.h"
#include "duration.h"
#include "http/server.h"
#include "util/hex.h"
#include "util/log.h"

namespace qel::cli {
namespace {

// A statement or lock timeout as PostgreSQL takes it: whole milliseconds
// (rounded up), at most its largest integer setting; 0 is no limit.
Result<std::chrono::milliseconds, CommandError> timeout_setting(const char* option, const std::string& text) {
  auto d = parse_duration(text);
  if (!d) return Err{CommandError::message(fmt::format("invalid value '{}' for '{}': {}", text, option, d.error()))};
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d->to_chrono());
  if (ms.count() > std::numeric_limits<std::int32_t>::max()) {
    return Err{CommandError::message(fmt::format("invalid value '{}' for '{}': at most 24 days", text, option))};
  }
  return ms;
}

Result<db::PoolOptions, CommandError> server_pool_options(const ServerPoolOptions& o) {
  db::PoolOptions p;
  p.max_connections = o.pool_max;
  p.min_connections = o.pool_min;
  p.acquire_timeout = std::chrono::seconds(o.pool_acquire_timeout);
  p.idle_timeout = std::chrono::seconds(o.pool_idle_timeout);
  p.max_lifetime = std::chrono::seconds(o.pool_max_lifetime);
  QEL_TRY_ASSIGN(p.session.statement_timeout, timeout_setting("--statement-timeout", o.statement_timeout));
  QEL_TRY_ASSIGN(p.session.lock_timeout, timeout_setting("--lock-timeout", o.lock_timeout));
  return p;
}

Result<ui::HostPolicy, CommandError> host_policy(const std::string& bound, const ListenOptions& o) {
  auto policy = ui::HostPolicy::restricted(bound, o.allowed_hosts);
  if (!policy) return Err{CommandError::message(std::move(policy).error())};
  return std::move(policy).value();
}

Result<std::optional<ui::CallbackKey>, CommandError> decode_key(const std::optional<std::string>& text) {
  if (!text) return std::optional<ui::CallbackKey>{};
  auto key = parse_callback_secret(*text);
  if (!key) return Err{CommandError::message("invalid callback secret: " + key.error())};
  return std::optional<ui::CallbackKey>(*key);
}

ui::ServerOptions server_options(const ListenOptions& listen) {
  ui::ServerOptions o;
  o.io_threads = std::max(2u, std::thread::hardware_concurrency());
  o.max_connections = static_cast<size_t>(listen.max_connections);
  return o;
}

// An answer of a few hundred kilobytes is built on a database thread and
// freed on an I/O thread. With the allocator's default thresholds each free
// handed the pages back to the kernel (a TLB flush on every core) and the
// next answer faulted them in again, which cost more than building the
// answer. Answers up to a few megabytes now reuse the heap.
void keep_answer_memory() {
#ifdef __GLIBC__
  constexpr int kLargestHeapAllocation = 4 << 20;
  mallopt(M_MMAP_THRESHOLD, kLargestHeapAllocation);
  mallopt(M_TRIM_THRESHOLD, 4 * kLargestHeapAllocation);
#endif
}

// How long requests under way may take to finish once SIGTERM or SIGINT
// asks the server to stop: well within what a service manager waits
// before it kills (systemd's default is 90 seconds).
constexpr std::chrono::seconds kShutdownGrace{5};

// How often a writable server folds the job rollups: the dashboard's cache
// lifetime, so the pending deltas stay within a few seconds' writes.
constexpr std::chrono::seconds kRollupFoldInterval{5};

const char* signal_name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "signal";
  }
}

// Binds "{host}:{port}", logs the listening line and serves until SIGTERM
// or SIGINT, which stop it gracefully: `name` ("QEL UI") logs one line and
// the command ends with status 0.
CommandResult listen_and_serve(const std::string& host, std::uint16_t port, const ListenOptions& listen,
                               ui::Router router, const char* name,
                               const std::function<void(const std::string& address)>& announce) {
  keep_answer_memory();
  auto shared = std::make_shared<const ui::Router>(std::move(router));
  auto server = ui::HttpServer::bind(host, port, shared, server_options(listen));
  if (!server) return Err{CommandError{server.error()}};
  (*server)->shutdown_on({SIGTERM, SIGINT}, kShutdownGrace);
  announce(fmt::format("{}:{}", host, port));
  (*server)->run();
  const auto ending = (*server)->ending();
  log::target("qel")->info("{} stopped signal={} unfinished_connections={} waited_ms={}", name,
                           signal_name(ending.signal), ending.unfinished, ending.waited.count());
  if (ending.unfinished > 0) {
    // A handler still running would answer into a server being torn down;
    // ending the process here drops those connections, and PostgreSQL rolls
    // back whatever transaction they had open.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

Result<std::array<std::uint8_t, 32>, std::string> parse_callback_secret(const std::string& text) {
  // Any hex at all is decoded before its length is judged, so that a
  // malformed key is called malformed whatever its length.
  std::vector<std::uint8_t> bytes(text.size() / 2);
  if (text.size() % 2 != 0 || !util::decode_hex(text, bytes)) {
    return Err{std::string("callback secret must be valid hex")};
  }
  std::array<std::uint8_t, 32> key{};
  if (bytes.size() != key.size()) {
    return Err{std::string("callback secret must be exactly 32 bytes (64 hex characters)")};
  }
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

namespace {

// Whether `host` is a loopback address or name.
bool loopback(const std::string& host) {
  static const auto v4 = *ui::Cidr::parse("127.0.0.0/8");
  static const auto v6 = *ui::Cidr::parse("::1/128");
  return host == "localhost" || v4.contains(host) || v6.contains(host);
}

// The session key from QEL_SESSION_KEY, or one made for this process (with
// the warning that a restart then ends every session).
Result<ui::SessionKey, CommandError> session_key() {
  if (const char* text = std::getenv("QEL_SESSION_KEY"); text && *text) {
    auto key = parse_callback_secret(text);
    if (!key) {
      return Err{CommandError::message("QEL_SESSION_KEY must be exactly 32 bytes of hex (64 hex characters)")};
    }
    return *key;
  }
  log::target("qel")->warn(
      "QEL_SESSION_KEY is not set; using a key made at start: a restart signs everyone out, and several servers "
      "need one shared key");
  return auth::random_key();
}

// Access control of `qel serve`. Without principals a server bound beyond
// loopback would let anyone act: it refuses to start unless told to.
Result<ui::AccessSettings, CommandError> access_settings(const ServeOptions& o, db::Pool& pool) {
  ui::AccessSettings settings;
  settings.cookie_secure = o.cookie_secure;
  settings.open_without_accounts = o.insecure_no_auth || loopback(o.host);
  for (const auto& text : o.trusted_proxies) {
    auto cidr = ui::Cidr::parse(text);
    if (!cidr) return Err{CommandError::message("invalid --trusted-proxy " + text + ": expected an address or CIDR")};
    settings.trusted_proxies.push_back(*cidr);
  }
  if (!settings.open_without_accounts) {
    auto conn = pool.acquire();
    if (!conn) return Err{CommandError::database(conn.error())};
    QEL_TRY_ASSIGN(bool any, from_model(auth::any_principal(conn->get())));
    if (!any) {
      return Err{CommandError::message(fmt::format(
          "refusing to listen on {} without accounts: add a principal first (qel auth add-user NAME --role "
          "operator), or pass --insecure-no-auth to run without access control",
          o.host))};
    }
  }
  if (o.insecure_no_auth && !loopback(o.host)) {
    log::target("qel")->warn("--insecure-no-auth: without principals anyone who reaches {} may act", o.host);
  }
  QEL_TRY_ASSIGN(settings.session_key, session_key());
  return settings;
}

}  // namespace

CommandResult run_serve(const ServeOptions& o, const std::optional<std::string>& database_url) {
  if (o.cache_ttl > ui::kMaxCacheTtlSeconds) {
    return Err{CommandError::message(
        fmt::format("--cache-ttl must be at most {} seconds (1000 years)", ui::kMaxCacheTtlSeconds))};
  }
  QEL_TRY_ASSIGN(auto hosts, host_policy(o.host, o.listen));
  QEL_TRY_ASSIGN(auto pool_options, server_pool_options(o.pool));
  QEL_TRY_ASSIGN(auto bulk_timeout, timeout_setting("--bulk-statement-timeout", o.bulk_statement_timeout));
  QEL_TRY_ASSIGN(auto url, require_database_url(database_url));
  QEL_TRY_ASSIGN(auto pool, open_pool(url, pool_options));
  ui::AdminSettings settings;
  QEL_TRY_ASSIGN(settings.callback_key, decode_key(o.callback_hmac_secret));
  settings.cache_ttl = std::chrono::seconds(o.cache_ttl);
  settings.force_read_only = o.read_only;
  settings.hosts = std::move(hosts);
  settings.bulk_statement_timeout = bulk_timeout;
  QEL_TRY_ASSIGN(settings.access, access_settings(o, *pool));
  auto router = ui::build_router(pool, std::move(settings));
  if (!router) return Err{CommandError::database(router.error())};
  // A server that can write keeps the job rollups folded, so that the
  // deltas the polled reads add up stay few; a read-only one leaves them.
  std::optional<admin::RollupFolder> folder;
  if (!o.read_only) {
    if (auto read_only = ui::probe_read_only(*pool); read_only && !*read_only) {
      folder.emplace(pool, kRollupFoldInterval);
    }
  }
  return listen_and_serve(o.host, o.port, o.listen, std::move(router).value(), "QEL UI",
                          [&](const std::string& address) {
    if (o.read_only) {
      log::target("qel")->info("QEL UI listening on http://{} (forced read-only)", address);
    } else {
      log::target("qel")->info("QEL UI listening on http://{}", address);
    }
  });
}

CommandResult run_callbacks_serve(const CallbacksServeOptions& o, const std::optional<std::string>& database_url) {
  if (o.callback_hmac_secret && o.allow_unsigned) {
    return Err{CommandError::message("--callback-hmac-secret and --allow-unsigned are mutually exclusive")};
  }
  QEL_TRY_ASSIGN(auto key, decode_key(o.callback_hmac_secret));
  if (!key && !o.allow_unsigned) {
    return Err{CommandError::message(
        "a callback signing secret is required by default; pass --callback-hmac-secret <hex32> or, for a "
        "trusted-network deployment, --allow-unsigned")};
  }
  // Signed routes: any Host, unless the operator names the hosts.
  auto hosts = ui::HostPolicy::any();
  if (!o.listen.allowed_hosts.empty()) {
    QEL_TRY_ASSIGN(hosts, host_policy(o.host, o.listen));
  }
  QEL_TRY_ASSIGN(auto pool_options, server_pool_options(o.pool));
  QEL_TRY_ASSIGN(auto url, require_database_url(database_url));
  QEL_TRY_ASSIGN(auto pool, open_pool(url, pool_options));
  if (auto writable = ui::require_writable(*pool); !writable) return Err{CommandError{writable.error().debug()}};
  auto state = ui::AppState::create(pool, false, std::chrono::seconds(0), key, o.allow_unsigned);
  auto router = ui::build_callback_router(std::move(state), o.path_prefix, std::move(hosts));
  return listen_and_serve(o.host, o.port, o.listen, std::move(router), "QEL callback receiver",
                          [&](const std::string& address) {
    if (key) {
      log::target("qel")->info("QEL callback receiver listening on http://{}", address);
    } else {
      log::target("qel")->warn(
          "QEL callback receiver listening on http://{} (UNSIGNED \xE2\x80\x94 only safe on a trusted network)",
          address);
    }
  });
}

}  // namespace qel::cli
