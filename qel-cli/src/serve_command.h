// `qel serve` (the admin API, the web front end and the callback endpoints)
// and `qel callbacks serve` (the callback endpoints alone). Both run until
// the process is ended from outside.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_error.h"

namespace qel::cli {

struct ServerPoolOptions {
  std::uint32_t pool_max = 10;
  std::uint32_t pool_min = 2;
  std::uint64_t pool_idle_timeout = 300;
  std::uint64_t pool_max_lifetime = 1800;
  std::uint64_t pool_acquire_timeout = 10;
  // Durations (duration.h); "0s" turns the limit off.
  std::string statement_timeout = "30s";
  std::string lock_timeout = "10s";
};

// What both servers share about who may reach them.
struct ListenOptions {
  // Host names answered besides loopback and the bound address; "*": any.
  std::vector<std::string> allowed_hosts;
  // Open connections at most; 0 chooses from the descriptor limit.
  std::uint64_t max_connections = 0;
};

struct ServeOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 3000;
  ServerPoolOptions pool;
  ListenOptions listen;
  std::string bulk_statement_timeout = "5m";
  std::uint64_t cache_ttl = 5;
  std::optional<std::string> callback_hmac_secret;
  bool read_only = false;
  bool cookie_secure = false;
  std::vector<std::string> trusted_proxies;  // CIDR
  bool insecure_no_auth = false;
};

struct CallbacksServeOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 4000;
  ServerPoolOptions pool;
  ListenOptions listen;
  std::optional<std::string> callback_hmac_secret;
  std::string path_prefix = "/api/callbacks";
  bool allow_unsigned = false;
};

// The 32 key bytes from 64 hexadecimal digits (either case, nothing
// trimmed), or the reason the text is not a key. The key never appears in
// the reason.
Result<std::array<std::uint8_t, 32>, std::string> parse_callback_secret(const std::string& text);

CommandResult run_serve(const ServeOptions& options, const std::optional<std::string>& database_url);
CommandResult run_callbacks_serve(const CallbacksServeOptions& options, const std::optional<std::string>& database_url);

}  // namespace qel::cli
