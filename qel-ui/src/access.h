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
// Whether principals exist is watched off the request path (a thread with a
// session of its own), so a server without accounts decides its open routes
// and cached answers without waiting for a database thread.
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
#include <thread>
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
  ~AccessControl();
  AccessControl(const AccessControl&) = delete;
  AccessControl& operator=(const AccessControl&) = delete;

  // Keeps the answer to "does any principal exist?" current off the request
  // path, on a session of its own to `url`: read once now, then confirmed
  // every second. Where the table announces its changes (LISTEN), a live
  // session that heard nothing confirms the last answer without reading the
  // table, so a lock on it does not age the answer.
  void watch_accounts(const std::string& url);
  // The answer while it is fresh (confirmed within a few seconds); nullopt
  // when it has aged or was never read: only then may a guarded route not
  // be decided, and it fails closed.
  std::optional<bool> fresh_accounts_exist() const;
  // The last answer, however old, for what grants nothing (the capabilities
  // answer of an anonymous caller).
  std::optional<bool> last_accounts_exist() const;
  // Sets the answer as if just read (tests, and the watch itself).
  void note_accounts(bool any, std::chrono::steady_clock::time_point read_at) const;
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

  // The watch: its wake-ups and its thread, last, so that it stops before
  // anything it uses goes.
  std::condition_variable_any watch_wake_;
  std::mutex watch_mutex_;
  std::jthread watch_;
};

// Who a request comes from, as the guard found it.
struct Caller {
  bool accounts = false;  // principals exist: the answer names the caller
  std::optional<auth::Principal> principal;
  bool via_cookie = false;
  std::optional<SessionClaims> session;
  std::string address;
};

// Whether a request presents credentials (a bearer token or a session
// cookie): only then does identifying it need the database.
bool presents_credentials(const Request& request);

// The caller of a request on a server where principals exist (database reads
// on the calling thread), or the refusal its route owes it (401, 403; a 403
// is written to the audit trail).
Result<Caller, Response> identify(const AppState& state, const Request& request, Access need,
                                  const std::string& route);

// The audit actor of a caller.
audit::Actor actor_of(const Caller& caller);

}  // namespace qel::ui
