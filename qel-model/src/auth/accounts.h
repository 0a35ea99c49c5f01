// Principals of the admin server, their passwords and tokens, and the
// session generation that ends their sessions. Rows live in qel_admin.
// Every change writes its audit row in its own transaction.
//
// Thread safety: free functions; password hashing is CPU- and memory-heavy
// (argon2id at the interactive limits), so callers bound how many run at once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "db/pool.h"
#include "error.h"
#include "util/time.h"

namespace qel::auth {

enum class Role { Viewer, Operator };
std::string_view role_name(Role role);
std::optional<Role> parse_role(std::string_view text);

// 1 to 64 characters of A-Za-z0-9._@-
bool valid_name(std::string_view name);
// Passwords are 12 to 1,024 bytes; the Validation text when not.
std::optional<std::string> password_problem(std::string_view password);

// argon2id at libsodium's interactive limits.
std::string hash_password(std::string_view password);
bool verify_password(const std::string& hash, std::string_view password);
// The same cost as a real verification, for a name that has no password, so
// that the time taken does not tell which names exist.
void dummy_verification(std::string_view password);
// 32 bytes from the system's secure random source.
std::array<std::uint8_t, 32> random_key();

struct Principal {
  std::int64_t id = 0;
  std::string name;
  Role role = Role::Viewer;
  std::int64_t session_generation = 0;
};

// Whether any principal exists; false when the program's schema is missing.
ModelResult<bool> any_principal(db::Executor& db);

ModelResult<Principal> add_principal(db::Pool& pool, const audit::Actor& actor, const std::string& name, Role role,
                                     const std::optional<std::string>& password);
ModelResult<void> remove_principal(db::Pool& pool, const audit::Actor& actor, const std::string& name);
// Raises the session generation: every session of the principal ends.
ModelResult<void> logout_everywhere(db::Pool& pool, const audit::Actor& actor, const std::string& name);

struct NewToken {
  std::int64_t id = 0;
  std::string token;  // shown once; only its keyed hash is kept
};
ModelResult<NewToken> add_token(db::Pool& pool, const audit::Actor& actor, const std::string& name,
                                const std::string& label);
ModelResult<void> revoke_token(db::Pool& pool, const audit::Actor& actor, std::int64_t id);

struct TokenInfo {
  std::int64_t id = 0;
  std::string label;
  Timestamp created_at;
  std::optional<Timestamp> last_used_at;
};
struct PrincipalInfo {
  Principal principal;
  bool has_password = false;
  Timestamp created_at;
  std::vector<TokenInfo> tokens;
};
ModelResult<std::vector<PrincipalInfo>> list_principals(db::Executor& db);

// The principal a token belongs to (one indexed lookup); its last use is
// updated at most once a minute.
ModelResult<std::optional<Principal>> principal_for_token(db::Pool& pool, std::string_view token);
// A principal and its password hash, for a sign-in.
struct Credentials {
  Principal principal;
  std::optional<std::string> password_hash;
};
ModelResult<std::optional<Credentials>> credentials(db::Executor& db, const std::string& name);
// The principal as it is now, for checking a session.
ModelResult<std::optional<Principal>> principal_by_id(db::Executor& db, std::int64_t id);
// Ends every session of the principal: its generation goes up by one.
ModelResult<void> bump_generation(db::Executor& db, std::int64_t id);

}  // namespace qel::auth
