// The database layer against a real server: parameters of every bound type,
// typed decoding, errors, transactions and the pool.
#include <gtest/gtest.h>


#include <thread>

#include "db/pool.h"
#include "db/transaction.h"
#include "test_database.h"

namespace qel::db {
namespace {

using qel::testing::TestDatabase;

// gtest builds a new fixture object for each test, so each test makes its own TestDatabase and
// session, and several tests can create a table named t without meeting one another.
class DbTest : public ::testing::Test {
 protected:
  // Declared before conn because conn's initializer uses it. Members are destroyed in reverse
  // order, so the session closes before the database object goes away.
  TestDatabase db{TestDatabase::Template::Empty};
  std::unique_ptr<Connection> conn = db.connect();

  // Binds the value as $1, lets the server cast it and decodes the reply as T. A failure is
  // recorded with EXPECT, since ASSERT cannot be used in a function that returns a value. The T{}
  // returned then could equal the expected value, as with empty Bytes, so the recorded failure is
  // what makes such a test fail.
  template <class T>
  T roundtrip(const T& value, const char* cast) {
    auto r = conn->query_scalar<T>(std::string("SELECT $1::") + cast, Params().add(value));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().debug());
    return r.ok() ? *r : T{};
  }
};

TEST_F(DbTest, ScalarParametersRoundTrip) {
  // The lower limits matter because their magnitude has no positive counterpart in the type: 32768
  // does not fit an int16, so a parser that reads the digits first and negates afterwards would
  // overflow.
  EXPECT_EQ(roundtrip<std::int16_t>(-32768, "int2"), -32768);
  EXPECT_EQ(roundtrip<std::int32_t>(2147483647, "int4"), 2147483647);
  EXPECT_EQ(roundtrip<std::int64_t>(INT64_MIN, "int8"), INT64_MIN);
  EXPECT_EQ(roundtrip<bool>(true, "bool"), true);
  // Holds a two-byte UTF-8 character, a comma, both kinds of quote and a backslash. Each would be
  // changed or would end the value early if the text were pasted into the SQL or escaped once too
  // often.
  EXPECT_EQ(roundtrip<std::string>("h\xC3\xA9llo, \"w\\o\"rld'", "text"), "h\xC3\xA9llo, \"w\\o\"rld'");
  Bytes bytes{0x00, 0xff, 0x5c, 0x22};
  EXPECT_EQ(roundtrip<Bytes>(bytes, "bytea"), bytes);
  EXPECT_EQ(roundtrip<Bytes>(Bytes{}, "bytea"), Bytes{});
  // The upper-case digits show that decoding accepts either case. The comparison is made on the
  // encoded text, which is lower case whatever the input was.
  Uuid u = *PgType<Uuid>::decode("0f8FAD5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(PgType<Uuid>::encode(roundtrip<Uuid>(u, "uuid")), "0f8fad5b-d9cb-469f-a165-70867728950e");
}

TEST_F(DbTest, TimestampsKeepMicrosecondsAndComeBackInUtc) {
  // The 1969 value lies one microsecond before the Unix epoch, so it is -1 when counted in
  // microseconds, and rounding toward zero would turn it into the epoch itself. The last one has
  // an offset: 12:00:00.000001+02 is 10:00:00.000001 in UTC.
  for (const char* text : {"2024-02-29 23:59:59.5+00", "2024-01-01 00:00:00+00", "2024-01-01 00:00:00.123456+00",
                           "1969-12-31 23:59:59.999999+00", "2024-06-01 12:00:00.000001+02"}) {
    // The inner cast to text makes $1 a text parameter, so the server parses the timestamp and the
    // client only decodes the result.
    auto from_server = conn->query_scalar<Timestamp>("SELECT $1::text::timestamptz", Params().add(text));
    ASSERT_TRUE(from_server.ok()) << from_server.error().debug();
    // The server compares the decoded value, sent back as a parameter, with the original text. The
    // check thus doesn't depend on how either side formats a timestamp, and one lost microsecond
    // makes it false.
    auto back = conn->query_scalar<bool>("SELECT $1 = $2::text::timestamptz", Params().add(*from_server).add(text));
    ASSERT_TRUE(back.ok()) << back.error().debug();
    EXPECT_TRUE(*back) << text;
  }
  auto half = conn->query_scalar<Timestamp>("SELECT '2024-05-01 12:00:00.5+00'::timestamptz");
  EXPECT_EQ(format_rfc3339(*half), "2024-05-01T12:00:00.500Z");
}

TEST_F(DbTest, JsonbKeepsNumbersExactly) {
  // The 30-digit integer and the 21 decimals need more precision than a double has, and 1e400 is
  // beyond its range of about 1.8e308. They survive only if no step turns a number into floating
  // point.
  for (const char* text : {R"({"big": 123456789012345678901234567890})", R"([1.000000000000000000001, -0.0, 1e400])",
                           R"({"s": "\u0001-\"quoted\"-é"})"}) {
    auto v = conn->query_scalar<RawJson>("SELECT $1::text::jsonb", Params().add(text));
    ASSERT_TRUE(v.ok()) << v.error().debug();
    // Equality of jsonb ignores spacing and key order, so this compares the values and not their
    // layout.
    auto same = conn->query_scalar<bool>("SELECT $1 = $2::text::jsonb", Params().add(*v).add(text));
    ASSERT_TRUE(same.ok()) << same.error().debug();
    EXPECT_TRUE(*same) << v->text();
    // Taken from the server without a second check: only compacted, to the
    // text the checked parse gives.
    auto sent = conn->query_scalar<std::string>("SELECT $1::text::jsonb::text", Params().add(text));
    ASSERT_TRUE(sent.ok()) << sent.error().debug();
    EXPECT_EQ(v->text(), RawJson::parse(*sent)->text());
  }
  // A json value keeps the layout it was written with, which is removed
  // outside strings only.
  auto spaced = conn->query_scalar<RawJson>("SELECT $1::text::json", Params().add("{ \"a b\" :\n\t[1 , \" x  y \"] }"));
  ASSERT_TRUE(spaced.ok()) << spaced.error().debug();
  EXPECT_EQ(spaced->text(), R"({"a b":[1," x  y "]})");
}

TEST_F(DbTest, ArrayElementsWithHostileCharactersSurvive) {
  // Each element meets a rule of PostgreSQL's array literals. Commas and braces are syntax, outer
  // blanks are dropped unless quoted, and a bare NULL means null, so the string "NULL" needs
  // quotes while std::nullopt must go without. An empty string has to be quoted to exist at all.
  std::vector<std::optional<std::string>> hostile = {"a,b", "\"quoted\"", "{brace}", "back\\slash", std::nullopt,
                                                     "NULL", "", " padded ", "tab\tnew\nline", "}{,\"\\"};
  // Taking the array apart on the server checks the encoding alone, without the client's array
  // decoder. WITH ORDINALITY numbers the elements, and ordering by that number lets row i be
  // compared with hostile[i].
  auto r = conn->query("SELECT x, x IS NULL AS is_null FROM unnest($1::text[]) WITH ORDINALITY AS t(x, n) ORDER BY n",
                       Params().add(hostile));
  ASSERT_TRUE(r.ok()) << r.error().debug();
  // Must stop the test on a mismatch: the loop indexes hostile by row number and would read past
  // its end if there were more rows.
  ASSERT_EQ(r->rows(), static_cast<int>(hostile.size()));
  for (int i = 0; i < r->rows(); ++i) {
    EXPECT_EQ(*r->row(i).get<std::optional<std::string>>("x"), hostile[i]) << i;
  }
  // And back out as an array value.
  auto back = conn->query_scalar<std::vector<std::optional<std::string>>>("SELECT $1::text[]", Params().add(hostile));
  ASSERT_TRUE(back.ok()) << back.error().debug();
  EXPECT_EQ(*back, hostile);
}

TEST_F(DbTest, ArraysOfEveryBoundType) {
  std::vector<std::int64_t> ids = {1, -2, INT64_MAX};
  EXPECT_EQ(*conn->query_scalar<std::vector<std::int64_t>>("SELECT $1::int8[]", Params().add(ids)), ids);
  std::vector<std::int16_t> small = {1, 2, 3};
  EXPECT_EQ(*conn->query_scalar<std::vector<std::int16_t>>("SELECT $1::int2[]", Params().add(small)), small);
  // std::vector<bool> packs its elements and hands out proxies instead of bool references, so code
  // written for the other vectors need not work for it.
  std::vector<bool> flags = {true, false};
  EXPECT_EQ(*conn->query_scalar<std::vector<bool>>("SELECT $1::bool[]", Params().add(flags)), flags);
  // The empty blob in the middle must come back as an element of its own, neither dropped nor
  // turned into null.
  std::vector<Bytes> blobs = {{0x00, 0x2c}, {}, {0x7b, 0x7d, 0x22, 0x5c}};
  EXPECT_EQ(*conn->query_scalar<std::vector<Bytes>>("SELECT $1::bytea[]", Params().add(blobs)), blobs);
  // The second document is a bare JSON string with an escaped quote. Inside an array literal it is
  // escaped a second time, so decoding has to undo exactly one level and leave the JSON escape in
  // place.
  std::vector<RawJson> docs = {*RawJson::parse(R"({"a": [1, "x,y"]})"), *RawJson::parse(R"("q\"uote")")};
  auto docs_back = conn->query_scalar<std::vector<RawJson>>("SELECT $1::jsonb[]", Params().add(docs));
  ASSERT_TRUE(docs_back.ok()) << docs_back.error().debug();
  ASSERT_EQ(docs_back->size(), 2u);
  EXPECT_EQ((*docs_back)[1].text(), R"("q\"uote")");
  auto stamps = conn->query_scalar<std::vector<Timestamp>>(
      "SELECT ARRAY['2024-01-01 00:00:00.25+00'::timestamptz, '2000-01-01+00']");
  ASSERT_TRUE(stamps.ok()) << stamps.error().debug();
  EXPECT_EQ(format_rfc3339((*stamps)[0]), "2024-01-01T00:00:00.250Z");
}

TEST_F(DbTest, NamedTypesBindWithoutCasts) {
  ASSERT_TRUE(conn->batch("CREATE SCHEMA qel; CREATE TYPE qel.job_state AS ENUM ('scheduled', 'available', 'running', "
                          "'completed', 'retryable', 'failed', 'cancelled', 'waiting_external');")
                  .ok());
  auto r = conn->query("SELECT 'running'::qel.job_state = $1 AS same, $1 AS state",
                       Params().add(NamedTypeValue{"qel.job_state", "running"}));
  ASSERT_TRUE(r.ok()) << r.error().debug();
  // The comparison is made by the server between two values of the enum type, so true means that
  // the bound label arrived as that enum value.
  EXPECT_TRUE(*r->row(0).get<bool>("same"));
  EXPECT_EQ(**r->row(0).get_named("state", "qel.job_state"), "running");
  // A text column is not a state column.
  auto text = conn->query("SELECT 'running'::text AS state");
  // The column's type is compared with the requested name. The text 'running' is a valid label,
  // yet it is refused, so a matching spelling is not enough.
  auto err = text->row(0).get_named("state", "qel.job_state");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().kind, DbError::Kind::TypeMismatch);
  // Arrays of a named type.
  auto arr = conn->query_scalar<std::int32_t>("SELECT cardinality($1)",
                                              Params().add_named_array("qel.job_state", {"failed", "cancelled"}));
  ASSERT_TRUE(arr.ok()) << arr.error().debug();
  // cardinality takes an array of any type, so the server cannot infer the type of $1 from the
  // call. Getting a count at all shows that the parameter was sent with its array type.
  EXPECT_EQ(*arr, 2);
}

TEST_F(DbTest, DecodingChecksTypesNullsAndColumns) {
  auto r = conn->query("SELECT 1::int4 AS n, NULL::text AS t, 'x'::text AS s, '{}'::int4[] AS empty");
  ASSERT_TRUE(r.ok());
  auto row = r->row(0);
  // Success is mapped to Protocol, a kind that no check below expects, so a call that wrongly
  // succeeds fails its comparison without error() being read from a good result.
  auto kind_of = [](auto result) { return result.ok() ? DbError::Kind::Protocol : result.error().kind; };
  EXPECT_EQ(kind_of(row.get<std::int64_t>("n")), DbError::Kind::TypeMismatch);  // int4 is not int8
  EXPECT_EQ(kind_of(row.get<std::string>("t")), DbError::Kind::UnexpectedNull);
  EXPECT_EQ(kind_of(row.get<std::int32_t>("s")), DbError::Kind::TypeMismatch);
  EXPECT_EQ(kind_of(row.get<std::string>("missing")), DbError::Kind::ColumnNotFound);
  EXPECT_EQ(*row.get<std::optional<std::string>>("t"), std::nullopt);
  // An empty array is a value and not a null, so it decodes into a plain vector without needing
  // std::optional.
  EXPECT_TRUE(row.get<std::vector<std::int32_t>>("empty")->empty());
  // PostgreSQL arrays start at index 1 unless the literal says otherwise, and this one runs from 0
  // to 1. A vector has no place for a lower bound, so the value is refused instead of being
  // silently renumbered.
  auto bounds = conn->query_scalar<std::vector<std::int32_t>>("SELECT '[0:1]={1,2}'::int4[]");
  EXPECT_EQ(kind_of(bounds), DbError::Kind::Decode);
  // In PostgreSQL int4[] is the type for any number of dimensions, so the type check passes here
  // and the nesting only shows up while the value is decoded.
  auto nested = conn->query_scalar<std::vector<std::int32_t>>("SELECT '{{1},{2}}'::int4[]");
  EXPECT_EQ(kind_of(nested), DbError::Kind::Decode);
}

TEST_F(DbTest, ServerErrorsCarrySqlstateAndConstraint) {
  // The unique constraint is given a name so that the error's constraint field can be compared
  // with a known text.
  ASSERT_TRUE(conn->batch("CREATE TABLE t (k int CONSTRAINT t_k_key UNIQUE, v int CHECK (v > 0))").ok());
  ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (1, 1)").ok());
  auto dup = conn->execute("INSERT INTO t VALUES (1, 1)");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().sqlstate, "23505");
  EXPECT_EQ(dup.error().constraint, "t_k_key");
  auto check = conn->execute("INSERT INTO t VALUES (2, -1)");
  EXPECT_EQ(check.error().sqlstate, "23514");
  auto syntax = conn->batch("SELECT 1; SELEC 2");
  EXPECT_EQ(syntax.error().sqlstate, "42601");
}

TEST_F(DbTest, BatchRunsAsOneImplicitTransaction) {
  ASSERT_TRUE(conn->batch("CREATE TABLE t (v int)").ok());
  auto failed = conn->batch("INSERT INTO t VALUES (1); INSERT INTO t VALUES (1/0);");
  ASSERT_FALSE(failed.ok());
  // The first insert was valid, but the division by zero in the second statement undoes it too, so
  // no row is left.
  EXPECT_EQ(*conn->query_scalar<std::int64_t>("SELECT count(*) FROM t"), 0);
  // The implicit transaction ends with the batch, so no ROLLBACK is needed before the next
  // statement, unlike after a failure inside an explicit BEGIN.
  EXPECT_TRUE(conn->is_idle());
}

TEST_F(DbTest, TransactionsRollBackUnlessCommitted) {
  ASSERT_TRUE(conn->batch("CREATE TABLE t (v int)").ok());
  {
    auto tx = Transaction::begin(*conn);
    ASSERT_TRUE(tx.ok());
    // The block ends without a commit, so destroying tx has to roll back this insert before the
    // count below runs on the same session.
    ASSERT_TRUE(tx->execute("INSERT INTO t VALUES (1)").ok());
  }
  EXPECT_EQ(*conn->query_scalar<std::int64_t>("SELECT count(*) FROM t"), 0);
  {
    auto tx = Transaction::begin(*conn);
    ASSERT_TRUE(tx->execute("INSERT INTO t VALUES (2)").ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ(*conn->query_scalar<std::int64_t>("SELECT count(*) FROM t"), 1);
  {
    // A failed statement aborts the transaction; its COMMIT must not report success.
    auto tx = Transaction::begin(*conn);
    EXPECT_FALSE(tx->execute("INSERT INTO t VALUES (1/0)").ok());
    // PostgreSQL answers COMMIT in an aborted transaction by rolling back, without raising an
    // error. The missing error is therefore no proof of success, and commit() must report the
    // failure itself.
    EXPECT_FALSE(tx->commit().ok());
  }
  EXPECT_TRUE(conn->is_idle());
}

TEST_F(DbTest, ParametersWithNulAreRefusedNotTruncated) {
  // The explicit length keeps all three bytes. Built from the literal alone, the string would end
  // at the first NUL and the test would only send "a".
  auto r = conn->query_scalar<std::string>("SELECT $1::text", Params().add(std::string("a\0b", 3)));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("NUL"), std::string::npos);
  EXPECT_TRUE(conn->is_idle());
}

TEST_F(DbTest, ArraysOfRelatedTypesDecode) {
  // name[], varchar[] and json[] are array types of their own in PostgreSQL, distinct from text[]
  // and jsonb[], so the decoder has to accept each of them for the matching C++ type.
  auto names = conn->query_scalar<std::vector<std::string>>("SELECT ARRAY['a'::name, 'b'::name]");
  ASSERT_TRUE(names.ok()) << names.error().debug();
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  auto chars = conn->query_scalar<std::vector<std::string>>("SELECT ARRAY['x'::varchar]");
  ASSERT_TRUE(chars.ok()) << chars.error().debug();
  auto json = conn->query_scalar<std::vector<RawJson>>("SELECT ARRAY['{\"a\": 1}'::json]");
  ASSERT_TRUE(json.ok()) << json.error().debug();
  // The array holds int4 values. Their digits could be read as strings, but the element type
  // decides, and the message names the type that was asked for.
  auto wrong = conn->query_scalar<std::vector<std::string>>("SELECT ARRAY[1, 2]");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().message.find("expected TEXT[]"), std::string::npos) << wrong.error().message;
}

TEST_F(DbTest, CopyInABatchFailsWithoutHangingTheSession) {
  auto r = conn->batch("COPY (SELECT 1) TO STDOUT");
  ASSERT_FALSE(r.ok());
  // COPY TO STDOUT puts the session into a state where it streams data instead of answering
  // queries. This query succeeds only if batch() has brought the session out of that state.
  EXPECT_EQ(*conn->query_scalar<std::int32_t>("SELECT 1"), 1);
}

// Rows built from a result that is gone at once: a temporary, or a local of
// a helper that returns only its rows.
std::vector<Row> rows_of(Connection& conn, const char* sql) {
  auto result = conn.query(sql);
  std::vector<Row> rows;
  for (int i = 0; i < result->rows(); ++i) rows.push_back(result->row(i));
  return rows;
}

TEST_F(DbTest, RowsKeepTheirResultAlive) {
  auto row = conn->query("SELECT 'first'::text AS word, 1::int4 AS n")->first();
  ASSERT_TRUE(row.ok()) << row.error().debug();
  auto rows = rows_of(*conn, "SELECT 'row ' || g AS word, g AS n FROM generate_series(1, 3) AS g");
  // Results of the same shape, which would take over freed memory.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(conn->query("SELECT 'other'::text AS word, 9::int4 AS n").ok());
  EXPECT_EQ(*row->get<std::string>("word"), "first");
  // Columns can also be read by position, counted from zero, so 1 is the column n.
  EXPECT_EQ(*row->get<std::int32_t>(1), 1);
  ASSERT_EQ(rows.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(*rows[i].get<std::string>("word"), "row " + std::to_string(i + 1));
    EXPECT_EQ(*rows[i].get<std::int32_t>("n"), i + 1);
  }
}

TEST_F(DbTest, ColumnsAreFoundByExactName) {
  // Quoted names keep their case while unquoted ones are folded to lower case, so "Mixed" and
  // mixed are two columns. The last column's name is a single blank, which must not be confused
  // with an empty name.
  auto r = conn->query(R"(SELECT 1::int4 AS "Mixed", 2::int4 AS mixed, 3::int4 AS dup, 4::int4 AS dup, 5::int4 AS " ")");
  ASSERT_TRUE(r.ok()) << r.error().debug();
  auto row = r->row(0);
  EXPECT_EQ(*row.get<std::int32_t>("Mixed"), 1);
  EXPECT_EQ(*row.get<std::int32_t>("mixed"), 2);
  EXPECT_EQ(*row.get<std::int32_t>("dup"), 3);  // the first of equal names, as SQL clients read them
  EXPECT_EQ(*row.get<std::int32_t>("dup"), 3);  // also when asked right after it, with its twin next
  EXPECT_EQ(*row.get<std::int32_t>(" "), 5);
  EXPECT_EQ(row.get<std::int32_t>("MIXED").error().kind, DbError::Kind::ColumnNotFound);
  EXPECT_EQ(row.get<std::int32_t>("").error().kind, DbError::Kind::ColumnNotFound);
}

// Statements sent together: each gets its own outcome in order, prepared and
// unprepared ones mix, and a failure stops the rest and undoes the batch.
TEST_F(DbTest, StatementsSentTogetherAnswerInOrder) {
  ASSERT_TRUE(conn->batch("CREATE TABLE t (v int)").ok());
  // A Statement holds a pointer to its parameters, so these are named variables that outlive the
  // calls, not temporaries.
  const Params none, one = Params().add(std::int64_t{7});
  const std::string count = "SELECT count(*) FROM t";
  std::vector<Statement> ok = {{"INSERT INTO t VALUES (1)", &none, false},
                               {"SELECT $1::int8 + 1 AS n", &one},
                               {count, &none},
                               {count, &none, true}};
  for (int round = 0; round < 2; ++round) {  // the second time through the session's prepared statements
    auto out = conn->query_together(ok);
    ASSERT_EQ(out.size(), 4u);
    for (const auto& r : out) ASSERT_TRUE(r.ok()) << r.error().debug();
    EXPECT_EQ(*out[1]->row(0).get<std::int64_t>("n"), 8);
    // Both counts already see the insert sent ahead of them in the same batch, and the row of a
    // successful round stays: 1 in the first round, 2 in the second.
    EXPECT_EQ(*out[2]->row(0).get<std::int64_t>(0), round + 1);
    EXPECT_EQ(*out[3]->row(0).get<std::int64_t>(0), round + 1);
  }

  // The divisor is computed from the table, so the second statement parses well and fails only
  // when it runs. The failure thus comes after the insert has been carried out.
  std::vector<Statement> failing = {{"INSERT INTO t VALUES (3)", &none, false},
                                    {"SELECT 1 / (count(*) - count(*)) FROM t", &none},
                                    {count, &none}};
  auto out = conn->query_together(failing);
  // Statements that never ran still get an entry, so the results can be matched to the statements
  // by position even after a failure.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[0].ok());
  ASSERT_FALSE(out[1].ok());
  EXPECT_EQ(out[1].error().sqlstate, "22012");
  ASSERT_FALSE(out[2].ok());
  EXPECT_NE(out[2].error().message.find("not run"), std::string::npos);
  // The insert went with the batch, and the session goes on.
  EXPECT_TRUE(conn->is_idle());
  EXPECT_FALSE(conn->is_broken());
  // The two rows come from the two good rounds above; the row with 3 was undone.
  EXPECT_EQ(*conn->query_scalar<std::int64_t>(count), 2);

  // A text the server refuses to prepare is not remembered as prepared.
  const std::string bad = "SELEC 1";
  // The second round must meet the same syntax error. Had the refused text been remembered, the
  // session would try to run a prepared statement that the server doesn't have and get a different
  // SQLSTATE.
  for (int round = 0; round < 2; ++round) {
    auto refused = conn->query_together(std::vector<Statement>{{bad, &none}, {count, &none}});
    ASSERT_FALSE(refused[0].ok());
    EXPECT_EQ(refused[0].error().sqlstate, "42601");
    EXPECT_FALSE(refused[1].ok());
  }

  // A prepared text whose result columns changed is prepared again.
  const std::string all = "SELECT * FROM t ORDER BY v";
  ASSERT_TRUE(conn->query_together(std::vector<Statement>{{all, &none}})[0].ok());
  // The new column changes what SELECT * returns. PostgreSQL refuses to run a prepared statement
  // whose result columns have changed, so the text has to be prepared anew.
  ASSERT_TRUE(conn->batch("ALTER TABLE t ADD COLUMN w int DEFAULT 5").ok());
  auto again = conn->query_together(std::vector<Statement>{{count, &none}, {all, &none}});
  ASSERT_TRUE(again[1].ok()) << again[1].error().debug();
  // Rows that existed before the column was added show its default.
  EXPECT_EQ(*again[1]->row(0).get<std::int32_t>("w"), 5);
}

TEST_F(DbTest, StatementsSentTogetherJoinTheOpenTransaction) {
  ASSERT_TRUE(conn->batch("CREATE TABLE t (v int)").ok());
  const Params none;
  {
    auto tx = Transaction::begin(*conn);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->execute("INSERT INTO t VALUES (1)").ok());
    auto out = tx->query_together(std::vector<Statement>{{"SELECT count(*) FROM t", &none}});
    ASSERT_TRUE(out[0].ok()) << out[0].error().debug();
    // The row is not committed yet, so the count of 1 shows that the statements ran inside the
    // open transaction.
    EXPECT_EQ(*out[0]->row(0).get<std::int64_t>(0), 1);
    // A failure spoils the transaction like any statement's.
    EXPECT_FALSE(tx->query_together(std::vector<Statement>{{"SELECT 1/0", &none}})[0].ok());
    EXPECT_FALSE(tx->commit().ok());
  }
  EXPECT_TRUE(conn->is_idle());
  EXPECT_EQ(*conn->query_scalar<std::int64_t>("SELECT count(*) FROM t"), 0);
}

TEST_F(DbTest, NestedBeginIsRefusedAndTheOuterTransactionGoesOn) {
  ASSERT_TRUE(conn->batch("CREATE TABLE t (v int)").ok());
  auto outer = Transaction::begin(*conn);
  ASSERT_TRUE(outer.ok()) << outer.error().debug();
  ASSERT_TRUE(outer->execute("INSERT INTO t VALUES (1)").ok());
  {
    // PostgreSQL itself only warns about a BEGIN inside a transaction, so the refusal has to come
    // from begin(). The inner result also dies at the end of this block, which must not end the
    // outer transaction.
    auto inner = Transaction::begin(outer->session());
    ASSERT_FALSE(inner.ok());
  }
  // The refusal neither ended nor spoiled the outer transaction.
  EXPECT_FALSE(conn->is_idle());
  ASSERT_TRUE(outer->execute("INSERT INTO t VALUES (2)").ok());
  ASSERT_TRUE(outer->commit().ok());
  EXPECT_EQ(*conn->query_scalar<std::int64_t>("SELECT count(*) FROM t"), 2);
  // A session whose transaction failed is not idle either.
  ASSERT_TRUE(conn->execute("BEGIN").ok());
  // After this error the server rejects further statements until the transaction is ended, so
  // begin() must refuse here too, and works again once ROLLBACK has run.
  EXPECT_FALSE(conn->execute("SELECT 1/0").ok());
  EXPECT_FALSE(Transaction::begin(*conn).ok());
  ASSERT_TRUE(conn->execute("ROLLBACK").ok());
  EXPECT_TRUE(Transaction::begin(*conn).ok());
}

TEST_F(DbTest, ATransactionEndsOnce) {
  ASSERT_TRUE(conn->batch("CREATE TABLE t (v int)").ok());
  auto tx = Transaction::begin(*conn);
  ASSERT_TRUE(tx.ok()) << tx.error().debug();
  ASSERT_TRUE(tx->commit().ok());
  // The session now runs another transaction, which the ended one must not
  // touch.
  auto next = Transaction::begin(*conn);
  ASSERT_TRUE(next.ok()) << next.error().debug();
  ASSERT_TRUE(next->execute("INSERT INTO t VALUES (1)").ok());
  auto kind_of = [](auto result) { return result.ok() ? DbError::Kind::Protocol : result.error().kind; };
  // tx and next use the same session, so a ROLLBACK or COMMIT sent by tx would end the transaction
  // of next. The Usage errors show that the ended object refuses each call.
  EXPECT_EQ(kind_of(tx->rollback()), DbError::Kind::Usage);
  EXPECT_EQ(kind_of(tx->commit()), DbError::Kind::Usage);
  EXPECT_EQ(kind_of(tx->execute("INSERT INTO t VALUES (2)")), DbError::Kind::Usage);
  ASSERT_TRUE(next->commit().ok());
  // Only the insert made through next counts. A rollback that got through would leave 0 rows, and
  // the insert through tx would make 2.
  EXPECT_EQ(*conn->query_scalar<std::int64_t>("SELECT count(*) FROM t"), 1);
}

// Two sessions on the same database, the second one's work run on a thread.
class TwoSessionTest : public DbTest {
 protected:
  // A member of the derived class, so it is opened after conn and closed before conn and the
  // database object.
  std::unique_ptr<Connection> other = db.connect();
};

TEST_F(TwoSessionTest, ServerErrorsAreClassifiedByCondition) {
  using C = DbError::Condition;
  ASSERT_TRUE(conn->batch("CREATE TABLE t (k int PRIMARY KEY, v int CHECK (v > 0)); INSERT INTO t VALUES (1, 1), (2, 1)")
                  .ok());
  // Success is mapped to Other, so a check for any more specific condition also proves that the
  // call failed.
  auto condition_of = [](const auto& result) { return result.ok() ? C::Other : result.error().condition(); };

  EXPECT_EQ(condition_of(conn->execute("INSERT INTO t VALUES (1, 1)")), C::UniqueViolation);
  EXPECT_EQ(condition_of(conn->execute("INSERT INTO t VALUES (3, -1)")), C::Other);  // a check violation
  EXPECT_EQ(condition_of(conn->execute("SELEC 1")), C::Other);
  EXPECT_EQ(condition_of(conn->query_scalar<std::string>("SELECT 1")), C::Other);  // a decoding error

  {  // a row changed under a repeatable-read snapshot
    auto tx = *Transaction::begin(*conn);
    // PostgreSQL accepts a change of isolation level only before the first query of a transaction,
    // so this has to come right after begin.
    ASSERT_TRUE(tx.execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ").ok());
    // The snapshot is taken by the first query, so this read must come before the other session's
    // update. Otherwise the update would already be visible and there would be no conflict.
    ASSERT_TRUE(tx.query("SELECT * FROM t").ok());
    ASSERT_TRUE(other->execute("UPDATE t SET v = 2 WHERE k = 1").ok());
    EXPECT_EQ(condition_of(tx.execute("UPDATE t SET v = 3 WHERE k = 1")), C::SerializationFailure);
  }
  {  // a row lock taken with NOWAIT
    auto tx = *Transaction::begin(*other);
    ASSERT_TRUE(tx.query("SELECT * FROM t WHERE k = 1 FOR UPDATE").ok());
    // NOWAIT makes the server fail at once. Without it this call would wait for a lock that the
    // same thread holds through the other session, and the test would hang.
    EXPECT_EQ(condition_of(conn->query("SELECT * FROM t WHERE k = 1 FOR UPDATE NOWAIT")), C::LockNotAvailable);
  }
  {  // two sessions waiting for each other; the one that checks first loses
    auto mine = *Transaction::begin(*conn);
    auto theirs = *Transaction::begin(*other);
    // A session looks for a deadlock once it has waited this long. Only this one gets the short
    // time, so it is the one that finds the cycle and is aborted. SET LOCAL drops the setting with
    // the transaction.
    ASSERT_TRUE(mine.execute("SET LOCAL deadlock_timeout = '20ms'").ok());
    ASSERT_TRUE(mine.query("SELECT pg_advisory_xact_lock(1)").ok());
    ASSERT_TRUE(theirs.query("SELECT pg_advisory_xact_lock(2)").ok());
    // This session holds lock 2 and blocks here on lock 1. The loop below waits until that shows
    // in pg_locks, because a session checks for a deadlock once per wait: if conn began to wait
    // first, its check would find no cycle, and the other session would lose instead.
    std::thread waiter([&] { (void)theirs.query("SELECT pg_advisory_xact_lock(1)"); });
    // Give the other session time to start waiting for lock 1.
    while (*conn->query_scalar<bool>("SELECT NOT EXISTS (SELECT 1 FROM pg_locks WHERE NOT granted AND pid = $1)",
                                     Params().add(other->backend_pid()))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(condition_of(mine.query("SELECT pg_advisory_xact_lock(2)")), C::Deadlock);
    ASSERT_TRUE(mine.rollback().ok());
    // The abort released lock 1, so the waiter's query can finish. The thread uses theirs by
    // reference and must be joined before the block destroys it.
    waiter.join();
  }
  ASSERT_TRUE(conn->execute("SET statement_timeout = '20ms'").ok());
  EXPECT_EQ(condition_of(conn->query("SELECT pg_sleep(5)")), C::QueryCanceled);
  // The timeout belongs to the session, not to the one statement, so it is switched off before
  // conn is used again.
  ASSERT_TRUE(conn->execute("SET statement_timeout = 0").ok());
  {
    auto tx = *Transaction::begin(*conn);
    ASSERT_TRUE(tx.execute("SET TRANSACTION READ ONLY").ok());
    EXPECT_EQ(condition_of(tx.execute("INSERT INTO t VALUES (9, 9)")), C::ReadOnlyTransaction);
  }
  // The server ends the session.
  ASSERT_TRUE(other->query("SELECT pg_terminate_backend($1, 10000)", Params().add(conn->backend_pid())).ok());
  // The second argument of pg_terminate_backend made the call wait up to 10000 ms for the session
  // to end, so this query meets a closed connection and not a race with the shutdown.
  EXPECT_EQ(condition_of(conn->query("SELECT 1")), C::ConnectionLost);
  EXPECT_TRUE(conn->is_broken());
  // No server at all.
  EXPECT_EQ(condition_of(Connection::open("postgresql://nobody@/db?host=/nonexistent-dir", std::chrono::seconds(2))),
            C::ConnectionLost);
}

// Waits until the session with that backend pid runs a statement.
void wait_until_running(Connection& observer, int pid) {
  // Up to 2000 tries with 5 ms between them, so it gives up after about ten seconds. The observer
  // must be another session: the watched one is busy, and a session asking about itself would find
  // its own query active.
  for (int i = 0; i < 2000; ++i) {
    auto running = observer.query_scalar<bool>(
        "SELECT EXISTS (SELECT 1 FROM pg_stat_activity WHERE pid = $1 AND state = 'active')", Params().add(pid));
    if (running.ok() && *running) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "the statement never started";
}

TEST_F(TwoSessionTest, AStatementIsCancelledFromAnotherThread) {
  ASSERT_TRUE(conn->batch("CREATE TABLE t (v int)").ok());
  auto canceller = conn->canceller();
  // Nothing running: nothing happens.
  ASSERT_TRUE(canceller.cancel().ok());
  // The cancel request sent while the session was idle must not linger and hit this next
  // statement.
  EXPECT_EQ(*conn->query_scalar<std::int32_t>("SELECT 1"), 1);

  for (bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "in a transaction" : "on its own");
    // Stays empty in the first round. In the second it holds the transaction, which ends with the
    // loop body at the latest.
    std::optional<Transaction> tx;
    if (in_transaction) {
      tx.emplace(*Transaction::begin(*conn));
      ASSERT_TRUE(tx->execute("INSERT INTO t VALUES (1)").ok());
    }
    // conn is blocked in its query on the main thread, so the stopper watches through the other
    // session and cancels only once the statement runs. An earlier request would have no effect.
    std::thread stopper([&] {
      wait_until_running(*other, conn->backend_pid());
      auto sent = canceller.cancel();
      EXPECT_TRUE(sent.ok()) << sent.error().debug();
    });
    const auto started = std::chrono::steady_clock::now();
    auto slept = conn->query("SELECT pg_sleep(60)");
    // Joined before any ASSERT, because a failed ASSERT returns from the function, and destroying
    // a thread that is still joinable ends the whole process.
    stopper.join();
    // The limit is half of the 60 seconds asked for, so a sleep that ran to its end cannot pass as
    // cancelled.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    ASSERT_FALSE(slept.ok());
    EXPECT_TRUE(slept.error().is(DbError::Condition::QueryCanceled)) << slept.error().debug();
    if (tx) {
      // The transaction is aborted, not committed.
      EXPECT_FALSE(tx->commit().ok());
    }
    EXPECT_EQ(*conn->query_scalar<std::int64_t>("SELECT count(*) FROM t"), 0);
  }
}

TEST(ConnectionTest, SettingsInTheUrlWin) {
  TestDatabase db(TestDatabase::Template::Empty);
  // Appending with & relies on the URL from TestDatabase already having a query part.
  auto url = db.url() + "&application_name=mine";
  auto conn = Connection::open(url, std::chrono::seconds(10));
  ASSERT_TRUE(conn.ok()) << conn.error().debug();
  EXPECT_EQ(*(*conn)->query_scalar<std::string>("SELECT current_setting('application_name')"), "mine");
  auto plain = Connection::open(db.url(), std::chrono::seconds(10));
  // The name "qel" is set only when the URL gives none. The pool test at the end counts sessions
  // by this name.
  EXPECT_EQ(*(*plain)->query_scalar<std::string>("SELECT current_setting('application_name')"), "qel");
}

TEST_F(DbTest, SessionsAreInUtc) {
  // PostgreSQL uses the session's time zone when it turns a timestamptz into text or reads a
  // timestamp without an offset, so this setting fixes what such conversions yield.
  EXPECT_EQ(*conn->query_scalar<std::string>("SELECT current_setting('TimeZone')"), "UTC");
}

TEST(PoolTest, BoundsConnectionsAndTimesOut) {
  TestDatabase db(TestDatabase::Template::Empty);
  PoolOptions options;
  options.max_connections = 2;
  options.acquire_timeout = std::chrono::seconds(1);
  auto pool = Pool::open(db.url(), options);
  ASSERT_TRUE(pool.ok()) << pool.error().debug();
  auto a = (*pool)->acquire();
  auto b = (*pool)->acquire();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE((*a)->backend_pid(), (*b)->backend_pid());
  // Both sessions are still held by a and b, so this call waits out the one-second limit and then
  // fails.
  auto c = (*pool)->acquire();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind, DbError::Kind::PoolTimeout);
  // Read before a is moved from. The moved-out session is destroyed at the end of the braces on
  // the next line, which gives it back to the pool.
  int pid_a = (*a)->backend_pid();
  { auto released = std::move(a).value(); }
  auto d = (*pool)->acquire();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ((*d)->backend_pid(), pid_a);  // reused, not reopened
}

TEST(PoolTest, SessionLeftInTransactionIsNotReused) {
  TestDatabase db(TestDatabase::Template::Empty);
  PoolOptions options;
  options.max_connections = 1;
  auto pool = *Pool::open(db.url(), options);
  int pid = 0;
  {
    auto conn = *pool->acquire();
    pid = conn->backend_pid();
    ASSERT_TRUE(conn->execute("BEGIN").ok());
  }
  auto conn = *pool->acquire();
  // With a limit of one connection, a new backend pid shows both that the session with the open
  // BEGIN was dropped and that it no longer counts against the limit.
  EXPECT_NE(conn->backend_pid(), pid);
  EXPECT_TRUE(conn->is_idle());
}

TEST(PoolTest, OpenFailsAtOnceOnAnUnreachableServer) {
  auto pool = Pool::open("postgresql://nobody@/db?host=/nonexistent-socket-dir", PoolOptions{});
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().kind, DbError::Kind::Connection);
}

TEST(PoolTest, ManyThreadsShareFewConnections) {
  TestDatabase db(TestDatabase::Template::Empty);
  PoolOptions options;
  options.max_connections = 3;
  auto pool = *Pool::open(db.url(), options);
  // Atomic because eight threads add to it. The threads only count, and the check is made on the
  // main thread after the joins.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (pool->query("SELECT pg_sleep(0.001)").ok()) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 20 queries each make 160. With only three connections, threads have to wait for
  // one another, and no query may fail because of that.
  EXPECT_EQ(ok.load(), 160);
  // The filter on the database name leaves out sessions that other databases on the same server
  // have open.
  auto conns = *db.connect()->query_scalar<std::int64_t>(
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND application_name = 'qel'");
  EXPECT_LE(conns, 4);  // the pool's three and this probe
}

}  // namespace
}  // namespace qel::db
