// Who may call the admin server: principals signed in with a session cookie
// or presenting a token, checked before a handler runs. Without any
// principal the server answers as it always did on a loopback address;
// bound beyond loopback it then refuses every guarded route (fails closed),
// unless started with --insecure-no-auth.
//
// Sessions are stateless: a cookie carries the principal's id, role, session
// generation and expiry, signed with keyed BLAKE3 under the session key.
// Every request compares the generation with the database (a read, so it
// works on a replica).
//
// Thread safety: AccessControl is shared by every connection; its caches
// and throttle are guarded by their own mutexes.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "auth/accounts.h"
#include "http/message.h"

namespace qel::ui {

struct AppState;
using SessionKey = std::array<std::uint8_t, 32>;

// What a route needs: nothing, a principal of any role, or an operator.
// Open routes still learn the caller when it identifies itself.
enum class Access { Open, Viewer, Operator };

// An IPv4 or IPv6 network ("10.0.0.0/8", "::1/128", or one address).
class Cidr {
 public:
  static std::optional<Cidr> parse(std::string_view text);
  bool contains(std::string_view address) const;

 private:
  std::array<std::uint8_t, 16> bytes_{};
  bool v6_ = false;
  int prefix_ = 0;
};

inline constexpr const char* kAuthenticationRequired = "authentication required";
inline constexpr const char* kOperatorRequired = "this action needs the operator role";
inline constexpr const char* kTooManyFailedLogins = "too many failed logins; try again later";
inline constexpr const char* kSessionCookie = "qel_session";
inline constexpr std::chrono::hours kSessionLifetime{12};

struct AccessSettings {
  SessionKey session_key{};
  bool cookie_secure = false;
  // Bound to a loopback address, or told to run without accounts.
  bool open_without_accounts = true;
  std::vector<Cidr> trusted_proxies;
};

// The claims of a session cookie whose signature and expiry hold.
struct SessionClaims {
  std::int64_t principal_id = 0;
  std::int64_t generation = 0;
  std::chrono::system_clock::time_point expires;
};

class AccessControl {
 public:
  explicit AccessControl(AccessSettings settings) : settings_(std::move(settings)) {}

  // Whether any principal exists, cached for a few seconds; nullopt when the
  // cache is stale and only the database can tell.
  std::optional<bool> cached_accounts_exist() const;
  // The last answer read, however old; nullopt before the first read.
  std::optional<bool> last_accounts_exist() const;
  ModelResult<bool> accounts_exist(db::Pool& pool) const;
  bool open_without_accounts() const { return settings_.open_without_accounts; }

  std::string cookie_value(const auth::Principal& principal, std::chrono::system_clock::time_point now) const;
  std::optional<SessionClaims> read_cookie(std::string_view value, std::chrono::system_clock::time_point now) const;
  std::string set_cookie_header(const std::string& value) const;
  std::string clear_cookie_header() const;

  // The caller's address: the peer, or behind a trusted proxy the last
  // address of X-Forwarded-For that is not itself a trusted proxy.
  std::string client_address(const Request& request) const;

  // Failed sign-ins, per name and per address: 10 a minute each.
  bool throttled(const std::string& name, const std::string& address) const;
  void note_failure(const std::string& name, const std::string& address) const;

  // At most two password verifications at once; others wait their turn.
  class VerificationSlot {
   public:
    explicit VerificationSlot(const AccessControl& owner);
    ~VerificationSlot();
    VerificationSlot(const VerificationSlot&) = delete;
    VerificationSlot& operator=(const VerificationSlot&) = delete;

   private:
    const AccessControl& owner_;
  };

 private:
  AccessSettings settings_;

  mutable std::mutex cache_mutex_;  // guards the two below
  mutable std::optional<bool> accounts_;
  mutable std::chrono::steady_clock::time_point accounts_read_at_;

  mutable std::mutex throttle_mutex_;  // guards failures_
  mutable std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> failures_;

  mutable std::mutex slot_mutex_;  // guards busy_
  mutable std::condition_variable slot_free_;
  mutable int busy_ = 0;
};

// Who a request comes from, as the guard found it.
struct Caller {
  bool accounts = false;  // principals exist: the answer names the caller
  std::optional<auth::Principal> principal;
  bool via_cookie = false;
  std::optional<SessionClaims> session;
  std::string address;
};

// The caller of a request (database reads on the calling thread), or the
// refusal its route owes it (401, 403; a 403 is written to the audit trail).
Result<Caller, Response> identify(const AppState& state, const Request& request, Access need,
                                  const std::string& route);

// The audit actor of a caller.
audit::Actor actor_of(const Caller& caller);

}  // namespace qel::ui
