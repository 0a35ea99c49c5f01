// Principals, tokens and the audit trail against a real database: names and
// passwords refused before anything is written, tokens that resolve only to
// their own principal, and audit rows that commit with their action or not
// at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "auth/accounts.h"
#include "db/transaction.h"
#include "test_database.h"

namespace qel {
namespace {

using testing::TestDatabase;

// The audit checks find this actor's rows again by the name tester and read its kind back as
// os_user, so a change here must reach those expectations too.
const audit::Actor kTester{"tester", audit::Actor::Kind::OsUser, std::nullopt};
// At 21 characters it lies inside the accepted range of 12 to 1024, so a refusal in the account
// test can't come from the password's length.
const std::string kPassword = "correct horse battery";

// Runs on a connection of its own, so it sees committed rows only, whatever session or transaction
// the test still holds. A failed query gives -1, which no caller expects, so it can't pass for an
// empty table.
std::int64_t count(TestDatabase& db, const std::string& sql) {
  auto conn = db.connect();
  auto n = conn->query_scalar<std::int64_t>(sql);
  EXPECT_TRUE(n) << sql;
  return n ? *n : -1;
}

TEST(AuthNamesTest, NamesAndPasswordBounds) {
  struct NameCase {
    std::string name;
    bool valid;
  };
  // Both ends of the length range are pinned: 64 characters pass, 0 and 65 fail. The case with a
  // NUL states its length of 3, because without it the string would end at the NUL and test a
  // plain "a". The last case is one accented letter in two UTF-8 bytes.
  for (const auto& c : std::vector<NameCase>{{"ann", true},
                                             {"a.b_c@d-e", true},
                                             {std::string(64, 'x'), true},
                                             {"", false},
                                             {std::string(65, 'x'), false},
                                             {"ann smith", false},
                                             {"ann/..", false},
                                             {"ann'; --", false},
                                             {std::string("a\0b", 3), false},
                                             {"\xC3\xA9", false}}) {
    EXPECT_EQ(auth::valid_name(c.name), c.valid) << c.name;
  }
  struct PasswordCase {
    std::size_t length;
    bool accepted;
  };
  // password_problem returns a value when it objects, hence the negation: 11 and 1025 yield a
  // problem, 12 and 1024 yield none.
  for (const auto& c : std::vector<PasswordCase>{{0, false}, {11, false}, {12, true}, {1024, true}, {1025, false}}) {
    EXPECT_EQ(!auth::password_problem(std::string(c.length, 'x')).has_value(), c.accepted) << c.length;
  }
  const auto hash = auth::hash_password(kPassword);
  EXPECT_TRUE(hash.starts_with("$argon2id$"));
  EXPECT_NE(hash, auth::hash_password(kPassword)) << "every hash has its own salt";
  EXPECT_TRUE(auth::verify_password(hash, kPassword));
  // One character too many, the first one missing, and nothing at all: sharing a long stretch with
  // the right password isn't enough.
  for (const auto& wrong : {kPassword + "!", kPassword.substr(1), std::string()}) {
    EXPECT_FALSE(auth::verify_password(hash, wrong)) << wrong;
  }
  // A stored value that can't be parsed as a hash counts as a mismatch.
  EXPECT_FALSE(auth::verify_password("not a hash", kPassword));
}

TEST(AuthAccountsTest, PrincipalsTokensAndGenerations) {
  TestDatabase db;
  auto& pool = db.pool();
  {
    auto conn = pool.acquire();
    ASSERT_TRUE(conn);
    auto any = auth::any_principal(**conn);
    ASSERT_TRUE(any);
    EXPECT_FALSE(*any);
  }
  // The returned principal is kept as a baseline: its id and session_generation are compared again
  // after the logout below.
  auto ann = auth::add_principal(pool, kTester, "ann", auth::Role::Viewer, kPassword);
  ASSERT_TRUE(ann) << ann.error().debug();
  // Refused before anything is written: a bad name, a short password, a name taken.
  EXPECT_FALSE(auth::add_principal(pool, kTester, "bad name", auth::Role::Viewer, std::nullopt));
  EXPECT_FALSE(auth::add_principal(pool, kTester, "bob", auth::Role::Viewer, std::string("short")));
  EXPECT_FALSE(auth::add_principal(pool, kTester, "ann", auth::Role::Operator, std::nullopt));
  // The name bob was refused just above for its short password. Adding it now succeeds, which
  // shows that the refusal didn't take the name. A principal may also have no password.
  auto bob = auth::add_principal(pool, kTester, "bob", auth::Role::Operator, std::nullopt);
  ASSERT_TRUE(bob) << bob.error().debug();
  EXPECT_EQ(count(db, "SELECT count(*) FROM qel_admin.principals"), 2);
  {
    auto conn = pool.acquire();
    ASSERT_TRUE(conn);
    auto creds = auth::credentials(**conn, "ann");
    ASSERT_TRUE(creds && *creds);
    ASSERT_TRUE((*creds)->password_hash);
    EXPECT_TRUE(auth::verify_password(*(*creds)->password_hash, kPassword));
    // An unknown name is a successful query with an empty answer, not an error, so the outer
    // result and the inner optional are checked apart.
    auto none = auth::credentials(**conn, "nobody");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }

  auto token = auth::add_token(pool, kTester, "ann", "ci");
  ASSERT_TRUE(token) << token.error().debug();
  // Both tokens carry the label ci, so a label may repeat across principals.
  auto bob_token = auth::add_token(pool, kTester, "bob", "ci");
  ASSERT_TRUE(bob_token) << bob_token.error().debug();
  EXPECT_FALSE(auth::add_token(pool, kTester, "nobody", "ci"));
  // Only the keyed hash is kept: the token text appears nowhere in the table.
  EXPECT_EQ(count(db, "SELECT count(*) FROM qel_admin.tokens t WHERE t::text LIKE '%" + token->token + "%'"), 0);
  for (const auto& [text, name] : {std::pair{token->token, "ann"}, std::pair{bob_token->token, "bob"}}) {
    auto found = auth::principal_for_token(pool, text);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->name, name);
  }
  // A token one digit off, a wrong prefix, a truncated one and plain garbage find nobody.
  std::string off = token->token;
  // A last character of 0 becomes 1 and any other becomes 0, so the text is sure to differ while
  // its length and prefix stay the same.
  off.back() = off.back() == '0' ? '1' : '0';
  for (const auto& bad : {off, "x" + token->token.substr(1), token->token.substr(0, token->token.size() - 1),
                          std::string("qel_zz"), std::string()}) {
    auto none = auth::principal_for_token(pool, bad);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << bad;
  }
  ASSERT_TRUE(auth::revoke_token(pool, kTester, token->id));
  auto revoked = auth::principal_for_token(pool, token->token);
  ASSERT_TRUE(revoked);
  EXPECT_FALSE(*revoked);
  auto still = auth::principal_for_token(pool, bob_token->token);
  ASSERT_TRUE(still && *still) << "revoking one token leaves the others";

  ASSERT_TRUE(auth::logout_everywhere(pool, kTester, "ann"));
  {
    auto conn = pool.acquire();
    ASSERT_TRUE(conn);
    auto now = auth::principal_by_id(**conn, ann->id);
    ASSERT_TRUE(now && *now);
    // Exactly one more than when ann was added: the logout raises the generation once, and issuing
    // and revoking her token left it alone.
    EXPECT_EQ((*now)->session_generation, ann->session_generation + 1);
    auto other = auth::principal_by_id(**conn, bob->id);
    ASSERT_TRUE(other && *other);
    EXPECT_EQ((*other)->session_generation, bob->session_generation);
  }
  ASSERT_TRUE(auth::remove_principal(pool, kTester, "ann"));
  EXPECT_FALSE(auth::remove_principal(pool, kTester, "ann"));
  // The row left is bob's; nothing of ann's token remains once she is removed.
  EXPECT_EQ(count(db, "SELECT count(*) FROM qel_admin.tokens"), 1);
  // Two principals added, two tokens added, one revoked, one logout, one removal.
  EXPECT_EQ(count(db, "SELECT count(*) FROM qel_admin.audit_log WHERE principal = 'tester' AND outcome = 'ok'"), 7);
}

TEST(AuditTest, ActionRowCommitsWithTheActionOrNotAtAll) {
  TestDatabase db;
  auto& pool = db.pool();
  {
    // Nothing hands the record to the transaction: commit picks up the record in scope and writes
    // its row along with the action. The record must therefore exist before the commit, and the
    // outcome is reported after it.
    audit::ActionRecord record(kTester, "test.commit", Json{{"n", 1}});
    auto tx = db::Transaction::begin(pool);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->execute("CREATE TABLE public.marker (x int)"));
    ASSERT_TRUE(tx->commit());
    // The 7 is simply the number reported here, and it comes back below as rows_affected.
    record.succeeded(pool, 7);
  }
  {
    audit::ActionRecord record(kTester, "test.rollback", Json::object());
    auto tx = db::Transaction::begin(pool);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->execute("INSERT INTO public.marker VALUES (1)"));
    ASSERT_TRUE(tx->rollback());
    record.failed(pool, "rolled back");
  }
  // Outside a record, commits write nothing.
  {
    auto tx = db::Transaction::begin(pool);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->commit());
  }
  auto conn = pool.acquire();
  ASSERT_TRUE(conn);
  auto rows = audit::list(**conn, {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].action, "test.commit");
  EXPECT_EQ((*rows)[0].outcome, "ok");
  EXPECT_EQ((*rows)[0].rows_affected, std::optional<std::int64_t>(7));
  EXPECT_EQ((*rows)[0].principal, "tester");
  EXPECT_EQ((*rows)[0].principal_kind, "os_user");
  EXPECT_EQ(count(db, "SELECT count(*) FROM public.marker"), 0);

  // A failing audit write fails the commit: the action never commits alone.
  ASSERT_TRUE((*conn)->execute("ALTER TABLE qel_admin.audit_log ADD CONSTRAINT no_rows CHECK (false) NOT VALID"));
  {
    // NOT VALID spares the row already in the log, so the constraint could be added, yet each new
    // row breaks it. The commit below thus fails on the audit row, not on the insert into marker.
    audit::ActionRecord record(kTester, "test.refused", Json::object());
    auto tx = db::Transaction::begin(pool);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->execute("INSERT INTO public.marker VALUES (2)"));
    EXPECT_FALSE(tx->commit());
  }
  EXPECT_EQ(count(db, "SELECT count(*) FROM public.marker"), 0);
  // The one row is still that of test.commit.
  EXPECT_EQ(count(db, "SELECT count(*) FROM qel_admin.audit_log"), 1);
}

TEST(AuditTest, ListPagesClampsAndPrunes) {
  TestDatabase db;
  auto& pool = db.pool();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(audit::write(pool, kTester, {"test.row", Json{{"i", i}}, std::nullopt, audit::Outcome::Ok, {}}));
  }
  // Failed sign-ins fold into one row per name, address and minute.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(audit::failed_login(pool, "ann", std::string("10.0.0.1")));
  ASSERT_TRUE(audit::failed_login(pool, "ann", std::string("10.0.0.2")));
  // Four failures make two rows: three from the first address share one, whose attempts reach 3,
  // and the other address opens its own.
  EXPECT_EQ(count(db, "SELECT count(*) FROM qel_admin.audit_log WHERE action = 'auth.login'"), 2);
  EXPECT_EQ(count(db, "SELECT max(attempts)::bigint FROM qel_admin.audit_log"), 3);

  auto conn = pool.acquire();
  ASSERT_TRUE(conn);
  audit::ListFilter filter;
  filter.action = "test.row";
  filter.limit = 2;
  std::vector<std::int64_t> seen;
  for (int pages = 0; pages < 10; ++pages) {
    auto page = audit::list(**conn, filter);
    ASSERT_TRUE(page);
    if (page->empty()) break;
    EXPECT_LE(page->size(), 2u);
    for (const auto& r : *page) seen.push_back(r.id);
    // The last id of a page bounds the next one, which holds smaller ids only. Five rows at a
    // limit of 2 come as 2, 2 and 1, then an empty page ends the loop; the cap of ten stops a
    // cursor that doesn't move.
    filter.before_id = page->back().id;
  }
  ASSERT_EQ(seen.size(), 5u);
  // Sorted when read backwards means newest id first. A repeated id would then stand next to its
  // twin, so the adjacent search is enough to find it.
  EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend()));
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "no row on two pages";

  // The limit is clamped to 0..1000 and defaults to 100.
  ASSERT_TRUE((*conn)->execute(
      "INSERT INTO qel_admin.audit_log (principal, principal_kind, action, outcome, at) "
      "SELECT 'bulk', 'os_user', 'test.bulk', 'ok', now() - interval '2 days' FROM generate_series(1, 1001)"));
  struct LimitCase {
    std::optional<std::int64_t> limit;
    std::size_t rows;
  };
  // The 1001 bulk rows make the cap visible: with fewer than that, 1000 and 1001 couldn't be told
  // apart from a plain end of data.
  for (const auto& c : std::vector<LimitCase>{
           {std::nullopt, 100}, {0, 0}, {-5, 0}, {1, 1}, {1000, 1000}, {1001, 1000}, {5000, 1000}}) {
    // Drops the action and before_id left by the paging loop, which would otherwise narrow these
    // pages.
    filter = {};
    if (c.limit) filter.limit = *c.limit;
    auto page = audit::list(**conn, filter);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->size(), c.rows) << (c.limit ? std::to_string(*c.limit) : "default");
  }

  // Pruning takes exactly the rows older than the cut.
  auto pruned = audit::prune(**conn, now_utc() - std::chrono::hours(24));
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 1001u);
  // Five test.row entries and two sign-in rows remain, all written during this test and so newer
  // than the cut.
  EXPECT_EQ(count(db, "SELECT count(*) FROM qel_admin.audit_log"), 7);
  // A cut one hour ahead makes even the newest rows older than it, so the remaining seven go.
  pruned = audit::prune(**conn, now_utc() + std::chrono::hours(1));
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 7u);
}

}  // namespace
}  // namespace qel
