/*
 * Decides who sent a request and whether a route may answer it. identify drives the rest: it takes
 * the client address, asks whether principals exist, then resolves a bearer token or a signed
 * session cookie to a principal and checks the role the route needs. Cookies are made and read
 * here with one key, so nothing about a session is stored; the database supplies the current
 * generation. The accounts cache, the failure table and the verification slots are shared by
 * concurrent requests, each under its own mutex.
 */
#include "access.h"

#include <arpa/inet.h>
#include <blake3.h>
#include <fmt/format.h>

#include <charconv>

#include "api_error.h"
#include "state.h"
#include "util/hex.h"
#include "util/log.h"

namespace qel::ui {
namespace {

// A cached answer is reused only while it is younger than this, so that a burst of requests does
// not query the database once per request.
constexpr std::chrono::seconds kAccountsCacheTtl{3};
constexpr std::chrono::minutes kThrottleWindow{1};
constexpr size_t kFailuresPerWindow = 10;
constexpr int kConcurrentVerifications = 2;

// The result is the 32-byte keyed hash as 64 hex digits. It contains no dot, which read_cookie
// relies on to find where the payload ends.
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

// Differences are gathered over the whole length instead of stopping at the first one, so the time
// taken does not tell how many leading characters matched. Unequal lengths return early, which
// reveals only the length.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

// The entire text must be one decimal number: "12x", "+5", " 5", an empty text and a value beyond
// 64 bits all give nullopt. A leading minus is accepted, so callers check the range themselves.
std::optional<std::int64_t> whole(std::string_view text) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Empty fields are kept: "a,,b" gives three parts and an empty text gives one empty part. The
// parts are views, valid only as long as the text behind them.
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

// The first match wins, across all Cookie headers in order. The name must be followed directly by
// "=", so a longer cookie name with the same beginning does not match. The value is a view into
// the request and may be empty.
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
  // The value was trimmed before this test, so a bare "Bearer" has six characters and counts as no
  // token; identify then goes on to look at the cookie.
  if (value.size() < 7 || !(value.substr(0, 7) == "Bearer " || value.substr(0, 7) == "bearer ")) return std::nullopt;
  return trim(value.substr(7));
}

}  // namespace

// The family is found by trying IPv4 first, then IPv6. Without a slash the prefix covers the full
// address, 32 or 128 bits, and that width is also the upper limit for a written prefix. A slash
// with nothing after it is refused.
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
  // An address of the other family fails to parse here and so is never contained, nor is text that
  // is no address.
  if (inet_pton(v6_ ? AF_INET6 : AF_INET, text.c_str(), bytes.data()) != 1) return false;
  // Bits are compared from the most significant down. With a prefix of 12, byte 0 is compared
  // whole and byte 1 under the masks 0x80 to 0x10. A prefix of 0 compares nothing and matches
  // every address of the family.
  for (int bit = 0; bit < prefix_; ++bit) {
    const auto mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    if ((bytes[static_cast<size_t>(bit / 8)] & mask) != (bytes_[static_cast<size_t>(bit / 8)] & mask)) return false;
  }
  return true;
}

std::optional<bool> AccessControl::cached_accounts_exist() const {
  std::lock_guard lock(cache_mutex_);
  if (accounts_ && std::chrono::steady_clock::now() - accounts_read_at_ < kAccountsCacheTtl) return accounts_;
  return std::nullopt;
}

std::optional<bool> AccessControl::last_accounts_exist() const {
  std::lock_guard lock(cache_mutex_);
  return accounts_;
}

// The read runs without the cache mutex, so a slow database does not hold up callers the cache can
// serve. Several callers may therefore read at once when the cache is stale. A failed read leaves
// the timestamp alone, so the next call tries the database again.
ModelResult<bool> AccessControl::accounts_exist(db::Pool& pool) const {
  if (auto cached = cached_accounts_exist()) return *cached;
  auto read = [&]() -> ModelResult<bool> {
    QEL_TRY_DB_ASSIGN(auto conn, pool.acquire());
    return auth::any_principal(*conn);
  };
  auto fresh = read();
  std::lock_guard lock(cache_mutex_);
  if (!fresh) {
    // While the database is in trouble the last answer stands, so that what
    // the server can answer without it (cached statistics) stays reachable;
    // only a server that never read it has to report the trouble.
    if (accounts_) return *accounts_;
    return Err{std::move(fresh).error()};
  }
  const bool any = *fresh;
  accounts_ = any;
  accounts_read_at_ = std::chrono::steady_clock::now();
  return any;
}

// The layout is "1.id.generation.expiry.signature", with the expiry in whole seconds since the
// epoch. For principal 7 at generation 3, signed in at second 1000, the payload is "1.7.3.44200",
// as twelve hours are 43200 seconds. read_cookie must change together with this format.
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
  // The signature is checked before any field is parsed, so the code below only sees payloads
  // signed with this key.
  if (!equal_in_constant_time(signature(settings_.session_key, payload), value.substr(last_dot + 1))) {
    return std::nullopt;
  }
  auto parts = split(payload, '.');
  if (parts.size() != 4 || parts[0] != "1") return std::nullopt;
  auto id = whole(parts[1]), generation = whole(parts[2]), expires = whole(parts[3]);
  if (!id || !generation || !expires) return std::nullopt;
  SessionClaims claims{*id, *generation, std::chrono::system_clock::time_point(std::chrono::seconds(*expires))};
  // A cookie whose expiry equals the current time is already expired.
  if (claims.expires <= now) return std::nullopt;
  return claims;
}

std::string AccessControl::set_cookie_header(const std::string& value) const {
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict{}", kSessionCookie, value,
                     std::chrono::seconds(kSessionLifetime).count(), settings_.cookie_secure ? "; Secure" : "");
}

std::string AccessControl::clear_cookie_header() const {
  // Max-Age=0 makes the browser drop the cookie. Name and path must equal those in
  // set_cookie_header, or the browser would keep the old one.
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
  // The forwarding header is read only when the peer itself lies in a listed proxy network;
  // otherwise any client could choose its own address.
  if (address.empty() || !trusted(address)) return address;
  auto forwarded = request.header("x-forwarded-for");
  if (!forwarded) return address;
  auto hops = split(*forwarded, ',');
  // Hops are read from the right, since each proxy appends the address it saw. For "a, b, c" with
  // only c listed, c is passed over and b is the result; a is never looked at. If every hop is
  // listed, the leftmost remains. An empty hop ends the walk with the last address found.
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
  // Either key alone is enough to throttle. Times older than the window are dropped first, so ten
  // failures block until the oldest of them is a minute old and nine remain.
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
    // Ten times are all that throttled needs, so an eleventh pushes out the oldest and the list
    // stays bounded.
    if (times.size() > kFailuresPerWindow) times.pop_front();
  }
}

// Blocks while two slots are taken. The slot is held for the lifetime of this object, which must
// not outlive its owner.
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
  // Notified after the mutex is released, so the woken thread does not have to wait for it again.
  owner_.slot_free_.notify_one();
}

audit::Actor actor_of(const Caller& caller) {
  if (caller.principal) return {caller.principal->name, audit::Actor::Kind::Principal, caller.address};
  return {"anonymous", audit::Actor::Kind::Anonymous, caller.address};
}

Result<Caller, Response> identify(const AppState& state, const Request& request, Access need,
                                  const std::string& route) {
  const AccessControl& access = *state.access;
  Caller caller;
  caller.address = access.client_address(request);
  auto exist = access.accounts_exist(*state.pool);
  if (!exist) return Err{ApiError(std::move(exist).error()).into_response()};
  caller.accounts = *exist;
  if (!caller.accounts) {
    // With no principals there is nobody to sign in, so credentials are not looked at. If the
    // settings allow it, even an Operator route gets a caller without a principal.
    if (access.open_without_accounts() || need == Access::Open) return caller;
    return Err{json_error(401, kAuthenticationRequired)};
  }

  const auto now = std::chrono::system_clock::now();
  // A bearer token takes precedence: when it matches no principal, the cookie is not tried and the
  // caller stays anonymous.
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
      // A changed generation in the database invalidates every cookie issued under the earlier
      // one. A mismatch or a missing principal is no error; the caller just remains anonymous.
      if (*found && (*found)->session_generation == claims->generation) {
        caller.principal = std::move(*found);
        caller.via_cookie = true;
        caller.session = claims;
      }
    }
  }
  // Placed after the lookup so that open routes learn their caller too. A bad credential does no
  // harm to them, but a database error above still refuses the request.
  if (need == Access::Open) return caller;
  if (!caller.principal) return Err{json_error(401, kAuthenticationRequired)};
  if (need == Access::Operator && caller.principal->role != auth::Role::Operator) {
    audit::Entry entry{route, Json{{"method", request.method}, {"target", request.target}}, std::nullopt,
                       audit::Outcome::Refused, kOperatorRequired};
    // In read-only mode the refusal goes to the log instead of the audit table. Where the row is
    // attempted and fails, the failure is logged and the caller still gets the 403.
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
