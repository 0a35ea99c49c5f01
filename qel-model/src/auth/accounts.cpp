/*
 * Keeps accounts and API tokens in qel_admin and answers the lookups that sign-in, session and
 * token checks need. The audited changes share one path: begin a transaction, change or lock the
 * row, write the audit row on that same transaction, then commit, so an early error return leaves
 * before the commit. Principals come back through decode_principal, which ties the SQL column
 * order to the struct. Token creation and token lookup share the prefix, the hex form and the
 * keyed hash, so these have to change together.
 */
#include "auth/accounts.h"

#include <blake3.h>
#include <fmt/format.h>
#include <sodium.h>

#include <mutex>

#include "db/transaction.h"
#include "util/hex.h"

namespace qel::auth {
namespace {

constexpr std::string_view kTokenPrefix = "qel_";
constexpr size_t kTokenBytes = 32;

// sodium_init returns 0 the first time and 1 when the library is already set up, so a negative
// value alone means failure. The process stops then, because the callers have no way to report it.
// Concurrent first callers wait in call_once until the setup is done.
void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

// Built as a Validation error, the same kind as malformed input, so a caller can't tell the two
// apart by kind.
ModelError not_found(const std::string& what) { return ModelError(ModelError::Validation{what}); }

ModelResult<std::array<std::uint8_t, 32>> token_key(db::Executor& db) {
  QEL_TRY_DB_ASSIGN(auto key, db.query_scalar<db::Bytes>("SELECT value FROM qel_admin.keys WHERE name = 'token_hash'"));
  std::array<std::uint8_t, 32> out{};
  // The size is checked before the copy, since std::copy would otherwise run past the end of the
  // fixed 32-byte array on a longer value.
  if (key.size() != out.size()) return Err{ModelError(ModelError::Validation{"the token key is damaged"})};
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

// The hash has no salt and depends on nothing but the key and the raw bytes, which is what lets
// principal_for_token find a token by equality. Replacing the stored key would leave existing
// token rows unmatched.
db::Bytes token_hash(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> raw) {
  db::Bytes out(BLAKE3_OUT_LEN);
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, key.data());
  blake3_hasher_update(&hasher, raw.data(), raw.size());
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

// Expects the columns of kPrincipalColumns at positions 0 to 3. Queries that need more put their
// own columns from position 4 on.
ModelResult<Principal> decode_principal(const db::Row& r) {
  Principal p;
  QEL_TRY_DB_ASSIGN(p.id, r.get<std::int64_t>(0));
  QEL_TRY_DB_ASSIGN(p.name, r.get<std::string>(1));
  QEL_TRY_DB_ASSIGN(auto role, r.get<std::string>(2));
  // A role text this program does not know is read as the lesser role instead of failing the row.
  p.role = parse_role(role).value_or(Role::Viewer);
  QEL_TRY_DB_ASSIGN(p.session_generation, r.get<std::int64_t>(3));
  return p;
}

// The order matters: decode_principal reads these by position.
constexpr std::string_view kPrincipalColumns = "id, name, role, session_generation";

// The principal named, locked for the change, inside `tx`.
ModelResult<Principal> locked_principal(db::Transaction& tx, const std::string& name) {
  // FOR UPDATE holds the row until the transaction ends, so the principal can't be deleted or
  // changed by another transaction between this read and the writes that follow.
  QEL_TRY_DB_ASSIGN(auto result, tx.query(fmt::format("SELECT {} FROM qel_admin.principals WHERE name = $1 FOR UPDATE",
                                                      kPrincipalColumns),
                                          db::Params().add(name)));
  if (result.empty()) return Err{not_found("no principal named " + name)};
  return decode_principal(result.row(0));
}

}  // namespace

std::string_view role_name(Role role) { return role == Role::Operator ? "operator" : "viewer"; }

std::optional<Role> parse_role(std::string_view text) {
  if (text == "viewer") return Role::Viewer;
  if (text == "operator") return Role::Operator;
  return std::nullopt;
}

// Explicit ranges keep the answer independent of the locale. Bytes of a non-ASCII character fall
// outside them, so in an accepted name the byte count equals the character count.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> password_problem(std::string_view password) {
  // The limits count bytes, not characters: six two-byte letters make 12 bytes and pass, while
  // eleven ASCII letters do not.
  if (password.size() < 12) return "a password needs at least 12 bytes";
  if (password.size() > 1024) return "a password may have at most 1024 bytes";
  return std::nullopt;
}

// The result is a terminated text that carries its own random salt and cost parameters. Hashing
// one password twice therefore gives two different texts, and a check has to go through
// verify_password, not a comparison.
std::string hash_password(std::string_view password) {
  init_sodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    throw std::bad_alloc();  // the one failure libsodium reports: memory
  }
  return out;
}

bool verify_password(const std::string& hash, std::string_view password) {
  init_sodium();
  // Salt and cost are read from the stored text, so hashes made under other limits still verify
  // after the constants in hash_password change.
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

void dummy_verification(std::string_view password) {
  // A hash made once per process, of a random password no one knows.
  static const std::string dummy = [] {
    // Needed here because randombytes_buf runs before hash_password gets to do its own
    // initialisation. The static is built by the first caller while concurrent ones wait, and it
    // uses hash_password so that its cost parameters equal those of a real hash.
    init_sodium();
    std::uint8_t random[16];
    randombytes_buf(random, sizeof random);
    std::string text;
    util::append_hex(text, random);
    return hash_password(text);
  }();
  (void)verify_password(dummy, password);
}

std::array<std::uint8_t, 32> random_key() {
  init_sodium();
  std::array<std::uint8_t, 32> key{};
  randombytes_buf(key.data(), key.size());
  return key;
}

ModelResult<bool> any_principal(db::Executor& db) {
  // to_regclass gives NULL for a missing table instead of an error. The second query has to stay
  // separate, since a statement naming a missing table fails even if that part would not be
  // evaluated.
  QEL_TRY_DB_ASSIGN(bool has_table, db.query_scalar<bool>("SELECT to_regclass('qel_admin.principals') IS NOT NULL"));
  if (!has_table) return false;
  QEL_TRY_DB_ASSIGN(bool any, db.query_scalar<bool>("SELECT EXISTS (SELECT 1 FROM qel_admin.principals)"));
  return any;
}

ModelResult<Principal> add_principal(db::Pool& pool, const audit::Actor& actor, const std::string& name, Role role,
                                     const std::optional<std::string>& password) {
  if (!valid_name(name)) {
    return Err{ModelError(ModelError::Validation{"a name is 1 to 64 characters of A-Za-z0-9._@-"})};
  }
  // Stays empty when no password is given; such a principal is listed with has_password false.
  std::optional<std::string> hash;
  if (password) {
    if (auto problem = password_problem(*password)) return Err{ModelError(ModelError::Validation{*problem})};
    // The costly hash is computed before the transaction begins, so no connection or lock is held
    // while it runs.
    hash = hash_password(*password);
  }
  QEL_TRY_DB_ASSIGN(auto tx, db::Transaction::begin(pool));
  QEL_TRY_DB_ASSIGN(auto result,
                    tx.query(fmt::format("INSERT INTO qel_admin.principals (name, role, password_hash) VALUES ($1, $2, "
                                         "$3) RETURNING {}",
                                         kPrincipalColumns),
                             db::Params().add(name).add(std::string(role_name(role))).add(hash)));
  // RETURNING supplies the id and the session generation as the database stored them, which saves
  // a second read.
  QEL_TRY_ASSIGN(auto principal, decode_principal(result.row(0)));
  QEL_TRY(audit::write(tx, actor,
                       {"auth.add_user", Json{{"name", name}, {"role", role_name(role)}}, 1, audit::Outcome::Ok, {}}));
  QEL_TRY_DB(tx.commit());
  return principal;
}

ModelResult<void> remove_principal(db::Pool& pool, const audit::Actor& actor, const std::string& name) {
  QEL_TRY_DB_ASSIGN(auto tx, db::Transaction::begin(pool));
  QEL_TRY_DB_ASSIGN(auto n, tx.execute("DELETE FROM qel_admin.principals WHERE name = $1", db::Params().add(name)));
  // The delete count doubles as the existence check: zero rows means an unknown name, and the
  // function returns without an audit row or a commit.
  if (n == 0) return Err{not_found("no principal named " + name)};
  QEL_TRY(audit::write(tx, actor, {"auth.remove_user", Json{{"name", name}}, 1, audit::Outcome::Ok, {}}));
  QEL_TRY_DB(tx.commit());
  return {};
}

// Runs on the caller's executor and neither audits nor commits. The addition happens in SQL, so
// two concurrent calls both count, for example from 3 to 5. An id that matches no row is not an
// error.
ModelResult<void> bump_generation(db::Executor& db, std::int64_t id) {
  QEL_TRY_DB(db.execute("UPDATE qel_admin.principals SET session_generation = session_generation + 1 WHERE id = $1",
                        db::Params().add(id)));
  return {};
}

ModelResult<void> logout_everywhere(db::Pool& pool, const audit::Actor& actor, const std::string& name) {
  QEL_TRY_DB_ASSIGN(auto tx, db::Transaction::begin(pool));
  QEL_TRY_ASSIGN(auto principal, locked_principal(tx, name));
  QEL_TRY(bump_generation(tx, principal.id));
  QEL_TRY(audit::write(tx, actor, {"auth.logout_everywhere", Json{{"name", name}}, 1, audit::Outcome::Ok, {}}));
  QEL_TRY_DB(tx.commit());
  return {};
}

ModelResult<NewToken> add_token(db::Pool& pool, const audit::Actor& actor, const std::string& name,
                                const std::string& label) {
  if (label.empty() || label.size() > 200) {
    return Err{ModelError(ModelError::Validation{"a token label is 1 to 200 bytes"})};
  }
  // The random bytes are drawn directly, so the library must be initialised first.
  init_sodium();
  std::array<std::uint8_t, kTokenBytes> raw{};
  randombytes_buf(raw.data(), raw.size());
  QEL_TRY_DB_ASSIGN(auto tx, db::Transaction::begin(pool));
  QEL_TRY_ASSIGN(auto principal, locked_principal(tx, name));
  QEL_TRY_ASSIGN(auto key, token_key(tx));
  // The hash covers the 32 raw bytes, not the printed text, so principal_for_token must decode the
  // hex before hashing.
  QEL_TRY_DB_ASSIGN(auto id, tx.query_scalar<std::int64_t>(
                                 "INSERT INTO qel_admin.tokens (principal_id, label, hash) VALUES ($1, $2, $3) "
                                 "RETURNING id",
                                 db::Params().add(principal.id).add(label).add(token_hash(key, raw))));
  QEL_TRY(audit::write(tx, actor,
                       {"auth.add_token", Json{{"name", name}, {"token_id", id}, {"label", label}}, 1,
                        audit::Outcome::Ok, {}}));
  QEL_TRY_DB(tx.commit());
  // The text is built after the commit: the four-character prefix and 64 hex digits, 68 characters
  // in all.
  NewToken out{id, std::string(kTokenPrefix)};
  util::append_hex(out.token, raw);
  return out;
}

ModelResult<void> revoke_token(db::Pool& pool, const audit::Actor& actor, std::int64_t id) {
  QEL_TRY_DB_ASSIGN(auto tx, db::Transaction::begin(pool));
  // The join lets one statement delete the token and return its owner's name for the audit row. An
  // empty result means that no token has this id.
  QEL_TRY_DB_ASSIGN(auto result, tx.query("DELETE FROM qel_admin.tokens AS t USING qel_admin.principals AS p WHERE "
                                          "t.id = $1 AND p.id = t.principal_id RETURNING p.name, t.label",
                                          db::Params().add(id)));
  if (result.empty()) return Err{not_found("no token with id " + std::to_string(id))};
  QEL_TRY_DB_ASSIGN(auto name, result.row(0).get<std::string>(0));
  QEL_TRY(audit::write(tx, actor,
                       {"auth.revoke_token", Json{{"name", name}, {"token_id", id}}, 1, audit::Outcome::Ok, {}}));
  QEL_TRY_DB(tx.commit());
  return {};
}

ModelResult<std::vector<PrincipalInfo>> list_principals(db::Executor& db) {
  // The left join gives one row per token, and a single row with null token columns for a
  // principal without tokens. Sorting by name keeps a principal's rows together, which the
  // grouping below relies on.
  QEL_TRY_DB_ASSIGN(auto result,
                    db.query("SELECT p.id, p.name, p.role, p.session_generation, p.password_hash IS NOT NULL, "
                             "p.created_at, t.id, t.label, t.created_at, t.last_used_at FROM qel_admin.principals p "
                             "LEFT JOIN qel_admin.tokens t ON t.principal_id = p.id ORDER BY p.name, t.id"));
  std::vector<PrincipalInfo> out;
  for (int i = 0; i < result.rows(); ++i) {
    auto r = result.row(i);
    QEL_TRY_ASSIGN(auto principal, decode_principal(r));
    // A new entry starts when the id differs from the last one. A principal with tokens 3 and 7
    // arrives as two rows: the first creates the entry and adds token 3, the second adds token 7.
    if (out.empty() || out.back().principal.id != principal.id) {
      PrincipalInfo info;
      info.principal = std::move(principal);
      QEL_TRY_DB_ASSIGN(info.has_password, r.get<bool>(4));
      QEL_TRY_DB_ASSIGN(info.created_at, r.get<Timestamp>(5));
      out.push_back(std::move(info));
    }
    QEL_TRY_DB_ASSIGN(auto token_id, r.get<std::optional<std::int64_t>>(6));
    if (!token_id) continue;
    TokenInfo token;
    token.id = *token_id;
    QEL_TRY_DB_ASSIGN(token.label, r.get<std::string>(7));
    QEL_TRY_DB_ASSIGN(token.created_at, r.get<Timestamp>(8));
    QEL_TRY_DB_ASSIGN(token.last_used_at, r.get<std::optional<Timestamp>>(9));
    out.back().tokens.push_back(std::move(token));
  }
  return out;
}

ModelResult<std::optional<Principal>> principal_for_token(db::Pool& pool, std::string_view token) {
  // Text with the wrong prefix or undecodable hex is answered as no principal, not as an error,
  // and costs no database connection.
  if (!token.starts_with(kTokenPrefix)) return std::optional<Principal>();
  std::array<std::uint8_t, kTokenBytes> raw{};
  if (!util::decode_hex(token.substr(kTokenPrefix.size()), raw)) return std::optional<Principal>();
  QEL_TRY_DB_ASSIGN(auto conn, pool.acquire());
  QEL_TRY_ASSIGN(auto key, token_key(*conn));
  // The last use moves at most once a minute, so that a busy script does
  // not write a row per request; on a read-only database it stays.
  QEL_TRY_DB_ASSIGN(auto result,
                    conn->query("SELECT p.id, p.name, p.role, p.session_generation, t.id, (t.last_used_at IS NULL "
                                "OR t.last_used_at < now() - interval '1 minute') AND NOT "
                                "current_setting('transaction_read_only')::boolean FROM qel_admin.tokens t JOIN "
                                "qel_admin.principals p ON p.id = t.principal_id WHERE t.hash = $1",
                                db::Params().add(token_hash(key, raw))));
  if (result.empty()) return std::optional<Principal>();
  QEL_TRY_ASSIGN(auto principal, decode_principal(result.row(0)));
  QEL_TRY_DB_ASSIGN(auto token_id, result.row(0).get<std::int64_t>(4));
  // Can be read as a plain bool: for a null last_used_at the IS NULL test is already true, so the
  // expression does not turn null.
  QEL_TRY_DB_ASSIGN(bool stale, result.row(0).get<bool>(5));
  // The outcome of this update is discarded, so failing to record the use does not refuse a caller
  // whose token matched.
  if (stale) {
    (void)conn->execute("UPDATE qel_admin.tokens SET last_used_at = now() WHERE id = $1", db::Params().add(token_id));
  }
  return std::optional<Principal>(std::move(principal));
}

ModelResult<std::optional<Credentials>> credentials(db::Executor& db, const std::string& name) {
  QEL_TRY_DB_ASSIGN(auto result,
                    db.query(fmt::format("SELECT {}, password_hash FROM qel_admin.principals WHERE name = $1",
                                         kPrincipalColumns),
                             db::Params().add(name)));
  // An unknown name gives an empty result, while a known principal without a password gives
  // Credentials with an empty password_hash. The caller has to handle both.
  if (result.empty()) return std::optional<Credentials>();
  Credentials c;
  QEL_TRY_ASSIGN(c.principal, decode_principal(result.row(0)));
  // Position 4 is the first column after the four of kPrincipalColumns.
  QEL_TRY_DB_ASSIGN(c.password_hash, result.row(0).get<std::optional<std::string>>(4));
  return std::optional<Credentials>(std::move(c));
}

ModelResult<std::optional<Principal>> principal_by_id(db::Executor& db, std::int64_t id) {
  QEL_TRY_DB_ASSIGN(auto result,
                    db.query_prepared(fmt::format("SELECT {} FROM qel_admin.principals WHERE id = $1", kPrincipalColumns),
                                      db::Params().add(id)));
  if (result.empty()) return std::optional<Principal>();
  QEL_TRY_ASSIGN(auto principal, decode_principal(result.row(0)));
  return std::optional<Principal>(std::move(principal));
}

}  // namespace qel::auth
