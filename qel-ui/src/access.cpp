#include "access.h"

#include <arpa/inet.h>
#include <blake3.h>
#include <fmt/format.h>
#include <sodium.h>

#include <charconv>
#include <memory>

#include "db/connection.h"

#include "api_error.h"
#include "state.h"
#include "util/hex.h"
#include "util/log.h"

namespace qel::ui {
namespace {

// The accounts answer is confirmed every second and trusted for three, so a
// missed round or two is not an outage, and a new principal guards the
// server within a few seconds.
constexpr std::chrono::seconds kWatchInterval{1};
constexpr std::chrono::seconds kAccountsFreshFor{3};
constexpr std::chrono::milliseconds kWatchPatience{1500};
constexpr std::chrono::seconds kWatchConnectTimeout{2};
constexpr std::chrono::minutes kThrottleWindow{1};
constexpr size_t kFailuresPerWindow = 10;
constexpr int kConcurrentVerifications = 2;

std::string signature(const SessionKey& key, std::string_view payload) {
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, key.data());
  blake3_hasher_update(&hasher, payload.data(), payload.size());
  blake3_hasher_finalize(&hasher, out, sizeof out);
  std::string hex;
  util::append_hex(hex, out);
  return hex;
}

// A signature compared in time that does not depend on where it differs.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::int64_t> whole(std::string_view text) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    auto at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string_view> cookie(const Request& request, std::string_view name) {
  for (const auto& [header, value] : request.headers) {
    if (!header_name_equals(header, "cookie")) continue;
    for (auto part : split(value, ';')) {
      part = trim(part);
      if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=') {
        return part.substr(name.size() + 1);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> bearer(const Request& request) {
  auto header = request.header("authorization");
  if (!header) return std::nullopt;
  auto value = trim(*header);
  if (value.size() < 7 || !(value.substr(0, 7) == "Bearer " || value.substr(0, 7) == "bearer ")) return std::nullopt;
  return trim(value.substr(7));
}

}  // namespace

std::optional<Cidr> Cidr::parse(std::string_view text) {
  Cidr out;
  std::string address(text.substr(0, text.find('/')));
  if (inet_pton(AF_INET, address.c_str(), out.bytes_.data()) == 1) {
    out.prefix_ = 32;
  } else if (inet_pton(AF_INET6, address.c_str(), out.bytes_.data()) == 1) {
    out.v6_ = true;
    out.prefix_ = 128;
  } else {
    return std::nullopt;
  }
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    auto prefix = whole(text.substr(slash + 1));
    if (!prefix || *prefix < 0 || *prefix > out.prefix_) return std::nullopt;
    out.prefix_ = static_cast<int>(*prefix);
  }
  return out;
}

bool Cidr::contains(std::string_view address) const {
  std::array<std::uint8_t, 16> bytes{};
  std::string text(address);
  if (inet_pton(v6_ ? AF_INET6 : AF_INET, text.c_str(), bytes.data()) != 1) return false;
  for (int bit = 0; bit < prefix_; ++bit) {
    const auto mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    if ((bytes[static_cast<size_t>(bit / 8)] & mask) != (bytes_[static_cast<size_t>(bit / 8)] & mask)) return false;
  }
  return true;
}

AccessControl::~AccessControl() {
  if (watch_.joinable()) {
    watch_.request_stop();
    watch_wake_.notify_all();
    watch_.join();
  }
}

std::optional<bool> AccessControl::fresh_accounts_exist() const {
  std::lock_guard lock(cache_mutex_);
  if (accounts_ && std::chrono::steady_clock::now() - accounts_read_at_ < kAccountsFreshFor) return accounts_;
  return std::nullopt;
}

std::optional<bool> AccessControl::last_accounts_exist() const {
  std::lock_guard lock(cache_mutex_);
  return accounts_;
}

void AccessControl::note_accounts(bool any, std::chrono::steady_clock::time_point read_at) const {
  std::lock_guard lock(cache_mutex_);
  accounts_ = any;
  accounts_read_at_ = read_at;
}

namespace {

// The watch's own session and what it has learnt on it.
class AccountsWatch {
 public:
  AccountsWatch(const AccessControl& access, std::string url) : access_(access), url_(std::move(url)) {}

  // One round: confirm or re-read the answer. False when the database could
  // not be asked (the answer then ages).
  bool round() {
    const auto started = std::chrono::steady_clock::now();
    if (!conn_ && !connect()) return false;
    if (trusted_) {
      // A statement that reads no table: the server delivers every change
      // announced before it, and answers even while the table is locked.
      if (!conn_->answers_within(kWatchPatience)) return drop();
      if (conn_->take_notifications().empty()) {
        access_.note_accounts(*access_.last_accounts_exist(), started);
        return true;
      }
    }
    conn_->take_notifications();
    auto presence = auth::principals_presence(*conn_);
    if (!presence) {
      if (conn_->is_broken() || !conn_->is_idle()) drop();
      return false;
    }
    access_.note_accounts(presence->any, started);
    // Listening began before this read, so no change after it goes unheard.
    trusted_ = listening_ && presence->announced;
    return true;
  }

 private:
  bool connect() {
    auto opened = db::Connection::open(url_, kWatchConnectTimeout,
                                       db::SessionLimits{kWatchPatience, kWatchPatience});
    if (!opened) return false;
    conn_ = std::move(*opened);
    // A standby cannot listen: there the answer is read every round.
    listening_ = conn_->execute(fmt::format("LISTEN {}", auth::kPrincipalsChannel)).ok();
    trusted_ = false;
    return true;
  }

  bool drop() {
    conn_.reset();
    trusted_ = false;
    return false;
  }

  const AccessControl& access_;
  std::string url_;
  std::unique_ptr<db::Connection> conn_;
  bool listening_ = false;
  bool trusted_ = false;
};

}  // namespace

void AccessControl::watch_accounts(const std::string& url) {
  auto watch = std::make_shared<AccountsWatch>(*this, url);
  watch->round();
  watch_ = std::jthread([this, watch](std::stop_token stop) {
    bool failing = false;
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(watch_mutex_);
        watch_wake_.wait_for(lock, stop, kWatchInterval, [] { return false; });
      }
      if (stop.stop_requested()) return;
      const bool ok = watch->round();
      if (!ok && !failing) {
        log::target("qel_ui::access")
            ->warn("cannot confirm whether principals exist; guarded routes refuse until the database answers");
      } else if (ok && failing) {
        log::target("qel_ui::access")->info("principals confirmed again");
      }
      failing = !ok;
    }
  });
}

std::string AccessControl::cookie_value(const auth::Principal& principal,
                                        std::chrono::system_clock::time_point now) const {
  const auto expires = std::chrono::duration_cast<std::chrono::seconds>((now + kSessionLifetime).time_since_epoch());
  std::string payload = fmt::format("1.{}.{}.{}", principal.id, principal.session_generation, expires.count());
  return payload + "." + signature(settings_.session_key, payload);
}

std::optional<SessionClaims> AccessControl::read_cookie(std::string_view value,
                                                        std::chrono::system_clock::time_point now) const {
  auto last_dot = value.rfind('.');
  if (last_dot == std::string_view::npos) return std::nullopt;
  const auto payload = value.substr(0, last_dot);
  if (!equal_in_constant_time(signature(settings_.session_key, payload), value.substr(last_dot + 1))) {
    return std::nullopt;
  }
  auto parts = split(payload, '.');
  if (parts.size() != 4 || parts[0] != "1") return std::nullopt;
  auto id = whole(parts[1]), generation = whole(parts[2]), expires = whole(parts[3]);
  if (!id || !generation || !expires) return std::nullopt;
  SessionClaims claims{*id, *generation, std::chrono::system_clock::time_point(std::chrono::seconds(*expires))};
  if (claims.expires <= now) return std::nullopt;
  return claims;
}

std::string AccessControl::set_cookie_header(const std::string& value) const {
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict{}", kSessionCookie, value,
                     std::chrono::seconds(kSessionLifetime).count(), settings_.cookie_secure ? "; Secure" : "");
}

std::string AccessControl::clear_cookie_header() const {
  return fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict{}", kSessionCookie,
                     settings_.cookie_secure ? "; Secure" : "");
}

std::string AccessControl::client_address(const Request& request) const {
  std::string address = request.peer;
  auto trusted = [&](std::string_view a) {
    for (const auto& cidr : settings_.trusted_proxies) {
      if (cidr.contains(a)) return true;
    }
    return false;
  };
  if (address.empty() || !trusted(address)) return address;
  auto forwarded = request.header("x-forwarded-for");
  if (!forwarded) return address;
  auto hops = split(*forwarded, ',');
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    auto hop = trim(*it);
    if (hop.empty()) break;
    address = std::string(hop);
    if (!trusted(hop)) break;
  }
  return address;
}

bool AccessControl::throttled(const std::string& name, const std::string& address) const {
  std::lock_guard lock(throttle_mutex_);
  const auto since = std::chrono::steady_clock::now() - kThrottleWindow;
  for (const auto& key : {"name:" + name, "address:" + address}) {
    auto it = failures_.find(key);
    if (it == failures_.end()) continue;
    while (!it->second.empty() && it->second.front() < since) it->second.pop_front();
    if (it->second.size() >= kFailuresPerWindow) return true;
  }
  return false;
}

void AccessControl::note_failure(const std::string& name, const std::string& address) const {
  std::lock_guard lock(throttle_mutex_);
  const auto now = std::chrono::steady_clock::now();
  // Keys of past minutes go, so that a flood of names cannot grow the table
  // without end.
  if (failures_.size() > 10'000) {
    std::erase_if(failures_, [&](const auto& entry) { return entry.second.empty() || entry.second.back() < now - kThrottleWindow; });
  }
  for (const auto& key : {"name:" + name, "address:" + address}) {
    auto& times = failures_[key];
    times.push_back(now);
    if (times.size() > kFailuresPerWindow) times.pop_front();
  }
}

AccessControl::VerificationSlot::VerificationSlot(const AccessControl& owner) : owner_(owner) {
  std::unique_lock lock(owner_.slot_mutex_);
  owner_.slot_free_.wait(lock, [&] { return owner_.busy_ < kConcurrentVerifications; });
  ++owner_.busy_;
}

AccessControl::VerificationSlot::~VerificationSlot() {
  {
    std::lock_guard lock(owner_.slot_mutex_);
    --owner_.busy_;
  }
  owner_.slot_free_.notify_one();
}

audit::Actor actor_of(const Caller& caller) {
  if (caller.principal) return {caller.principal->name, audit::Actor::Kind::Principal, caller.address};
  return {"anonymous", audit::Actor::Kind::Anonymous, caller.address};
}

bool presents_credentials(const Request& request) {
  return bearer(request).has_value() || cookie(request, kSessionCookie).has_value();
}

Result<Caller, Response> identify(const AppState& state, const Request& request, Access need,
                                  const std::string& route) {
  const AccessControl& access = *state.access;
  Caller caller;
  caller.address = access.client_address(request);
  caller.accounts = true;
  const auto now = std::chrono::system_clock::now();
  if (auto token = bearer(request)) {
    auto found = auth::principal_for_token(*state.pool, *token);
    if (!found) return Err{ApiError(std::move(found).error()).into_response()};
    caller.principal = std::move(*found);
  } else if (auto value = cookie(request, kSessionCookie)) {
    if (auto claims = access.read_cookie(*value, now)) {
      auto conn = state.pool->acquire();
      if (!conn) return Err{ApiError(ModelError::from_database_error(conn.error())).into_response()};
      auto found = auth::principal_by_id(**conn, claims->principal_id);
      if (!found) return Err{ApiError(std::move(found).error()).into_response()};
      if (*found && (*found)->session_generation == claims->generation) {
        caller.principal = std::move(*found);
        caller.via_cookie = true;
        caller.session = claims;
      }
    }
  }
  if (need == Access::Open) return caller;
  if (!caller.principal) return Err{json_error(401, kAuthenticationRequired)};
  if (need == Access::Operator && caller.principal->role != auth::Role::Operator) {
    audit::Entry entry{route, Json{{"method", request.method}, {"target", request.target}}, std::nullopt,
                       audit::Outcome::Refused, kOperatorRequired};
    if (state.read_only) {
      log::target("qel_ui::audit")
          ->info("refused principal={} address={} action={}", caller.principal->name, caller.address, route);
    } else if (auto written = audit::write(*state.pool, actor_of(caller), entry); !written) {
      log::target("qel_ui::audit")->error("audit row not written action={} error={}", route, written.error().message());
    }
    return Err{json_error(403, kOperatorRequired)};
  }
  return caller;
}

}  // namespace qel::ui
