// Job states, the job row reader and its JSON forms, and the model error.
#include <gtest/gtest.h>

#include "error.h"
#include "job/job_row.h"
#include "test_database.h"

namespace qel {
namespace {

using testing::TestDatabase;

// The job row's columns, shaped as the view qel.jobs returns them.
constexpr const char* kSchema = R"sql(
CREATE SCHEMA qel;
CREATE TYPE qel.job_state AS ENUM ('scheduled', 'available', 'running', 'completed', 'retryable', 'failed',
                                   'cancelled', 'waiting_external');
CREATE TABLE qel.rows (
  id BIGINT NOT NULL, kind TEXT NOT NULL, queue TEXT NOT NULL DEFAULT 'default', args JSONB NOT NULL DEFAULT '{}',
  state qel.job_state NOT NULL DEFAULT 'available', priority SMALLINT NOT NULL DEFAULT 2,
  attempt SMALLINT NOT NULL DEFAULT 0, max_attempts SMALLINT NOT NULL DEFAULT 25,
  run_at TIMESTAMPTZ NOT NULL DEFAULT '2024-05-01 12:00:00+00', heartbeat_at TIMESTAMPTZ, deadline_at TIMESTAMPTZ,
  attempted_at TIMESTAMPTZ, finalized_at TIMESTAMPTZ, created_at TIMESTAMPTZ NOT NULL DEFAULT '2024-05-01 12:00:00+00',
  errors JSONB[] DEFAULT '{}', metadata JSONB NOT NULL DEFAULT '{}', tags TEXT[] NOT NULL DEFAULT '{}',
  unique_key BYTEA, unique_states BIT(8), callback_id UUID, callback_timeout_at TIMESTAMPTZ, callback_filter TEXT,
  callback_on_complete TEXT, callback_on_fail TEXT, callback_transform TEXT, run_lease BIGINT NOT NULL DEFAULT 0,
  progress JSONB);
CREATE UNIQUE INDEX idx_qel_jobs_unique ON qel.rows (unique_key);
)sql";

// Each test gets a database from the empty template and builds qel.rows in it, so no rows carry
// over between tests. The leading colons on ::testing::Test matter: inside qel, plain testing
// names qel::testing, where TestDatabase lives.
class JobRowTest : public ::testing::Test {
 protected:
  // The statements in kSchema build on each other: the enum needs the schema, and the table needs
  // the enum. A fatal failure here makes gtest skip the test body, so no test runs against a
  // half-built schema.
  void SetUp() override { ASSERT_TRUE(conn->batch(kSchema).ok()); }

  // A failed query, a failed first() and a row that from_row refuses all come back as the same
  // DbError type, so a test can check the kind without knowing which step refused.
  db::DbResult<JobRow> read(const std::string& select) {
    auto r = conn->query(select);
    if (!r) return Err{std::move(r).error()};
    QEL_TRY_ASSIGN(auto row, r->first());
    return JobRow::from_row(row);
  }
  // Reads back the row with the highest id, not the one just written, so a test that calls this
  // twice must give the later row the larger id. The checks are EXPECT because gtest's ASSERT
  // macros need a function returning void.
  JobRow insert_and_read(const std::string& values) {
    auto ins = conn->execute("INSERT INTO qel.rows " + values);
    EXPECT_TRUE(ins.ok()) << ins.error().debug();
    auto row = read("SELECT * FROM qel.rows ORDER BY id DESC LIMIT 1");
    EXPECT_TRUE(row.ok()) << row.error().debug();
    // After a failed read the caller gets a default JobRow. The failure is already recorded, and
    // the test goes on with values that mean nothing.
    return row.ok() ? *row : JobRow{};
  }

  // The order of these two members matters: conn is made from db, so db must be built first.
  // Destruction runs the other way, closing the connection before the database object goes.
  TestDatabase db{TestDatabase::Template::Empty};
  std::unique_ptr<db::Connection> conn = db.connect();
};

TEST_F(JobRowTest, ReadsEveryFieldAndPrintsThePrettyForm) {
  // The number in args is above the signed 64-bit maximum of 9223372036854775807, and a double
  // could not hold all its digits, so it shows that they are kept as written. The explicit NULL
  // for errors overrides the column's default of an empty array.
  auto job = insert_and_read(
      "(id, kind, args, state, errors, unique_key, unique_states, callback_id, tags, heartbeat_at, progress) VALUES "
      "(7, 'mail', '{\"n\": 12345678901234567890}', 'running', NULL, '\\x00ff', B'00000110', "
      "'0F8FAD5B-D9CB-469F-A165-70867728950E', '{a,b}', '2024-05-01 12:00:00.123456+00', '[1]')");
  EXPECT_EQ(job.state, JobState::Running);
  EXPECT_FALSE(job.errors.has_value());
  // The row does hold B'00000110', yet the reader leaves this field empty and the JSON prints
  // null. The selects in RowsThatDoNotFitAreRefused can therefore leave the column out and still
  // reach the error they are after.
  EXPECT_FALSE(job.unique_states.has_value());
  // The whole text is compared, so key order, two-space indents and printed nulls are all part of
  // the form. Whole seconds carry no fraction while .123456 keeps six digits, the upper-case UUID
  // comes out in lower case, and the bytes 00 ff become the numbers 0 and 255.
  EXPECT_EQ(job.serialize_pretty(),
            R"({
  "id": 7,
  "kind": "mail",
  "queue": "default",
  "args": {
    "n": 12345678901234567890
  },
  "state": "running",
  "priority": 2,
  "attempt": 0,
  "run_lease": 0,
  "max_attempts": 25,
  "run_at": "2024-05-01T12:00:00Z",
  "heartbeat_at": "2024-05-01T12:00:00.123456Z",
  "deadline_at": null,
  "attempted_at": null,
  "finalized_at": null,
  "created_at": "2024-05-01T12:00:00Z",
  "errors": null,
  "metadata": {},
  "tags": [
    "a",
    "b"
  ],
  "unique_key": [
    0,
    255
  ],
  "unique_states": null,
  "callback_id": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "callback_timeout_at": null,
  "callback_filter": null,
  "callback_on_complete": null,
  "callback_on_fail": null,
  "callback_transform": null,
  "progress": [
    1
  ]
})");
}

TEST_F(JobRowTest, ErrorsNullAndEmptyAreDifferent) {
  // Half a second prints as .500, three digits, where the previous test has none for a whole
  // second and six for microseconds.
  auto empty = insert_and_read("(id, kind, errors, finalized_at) VALUES (1, 'k', '{}', '2024-05-01 12:00:00.5+00')");
  ASSERT_TRUE(empty.errors.has_value());
  EXPECT_TRUE(empty.errors->empty());
  auto compact = empty.serialize_compact();
  EXPECT_NE(compact.find(R"("errors":[])"), std::string::npos) << compact;
  EXPECT_NE(compact.find(R"("finalized_at":"2024-05-01T12:00:00.500Z")"), std::string::npos);
  // Id 2 makes this the row that insert_and_read picks, since row 1 is still in the table.
  auto with = insert_and_read(R"((id, kind, errors) VALUES (2, 'k', ARRAY['{"e": 1}'::jsonb, '"x"'::jsonb]))");
  ASSERT_EQ(with.errors->size(), 2u);
  // text() gives the element as JSON, so a string keeps its quotes.
  EXPECT_EQ((*with.errors)[1].text(), R"("x")");
}

TEST_F(JobRowTest, RowsThatDoNotFitAreRefused) {
  // The one row that every select below reads. Its defaults fit the reader, so a refusal comes
  // from how the select reshapes the columns.
  ASSERT_TRUE(conn->execute("INSERT INTO qel.rows (id, kind) VALUES (1, 'k')").ok());
  struct Case {
    const char* select;
    db::DbError::Kind kind;
  };
  // Apart from the one with an extra column, each select spoils a single thing: progress is left
  // out, id is narrowed to int4, kind is null, or state is cast to text.
  const Case cases[] = {
      {"SELECT id, kind, queue, args, state, priority, attempt, run_lease, max_attempts, run_at, heartbeat_at, "
       "deadline_at, attempted_at, finalized_at, created_at, errors, metadata, tags, unique_key, callback_id, "
       "callback_timeout_at, callback_filter, callback_on_complete, callback_on_fail, callback_transform "
       "FROM qel.rows",
       db::DbError::Kind::ColumnNotFound},  // no progress column
      {"SELECT r.*, 1 AS extra FROM qel.rows r", db::DbError::Kind::Protocol},  // extra columns are fine
      {"SELECT id::int4 AS id, kind, queue, args, state, priority, attempt, run_lease, max_attempts, run_at, "
       "heartbeat_at, deadline_at, attempted_at, finalized_at, created_at, errors, metadata, tags, unique_key, "
       "callback_id, callback_timeout_at, callback_filter, callback_on_complete, callback_on_fail, "
       "callback_transform, progress FROM qel.rows",
       db::DbError::Kind::TypeMismatch},
      {"SELECT r.*, NULL::text AS kind2 FROM (SELECT id, NULL::text AS kind, queue, args, state, priority, attempt, "
       "run_lease, max_attempts, run_at, heartbeat_at, deadline_at, attempted_at, finalized_at, created_at, errors, "
       "metadata, tags, unique_key, callback_id, callback_timeout_at, callback_filter, callback_on_complete, "
       "callback_on_fail, callback_transform, progress FROM qel.rows) r",
       db::DbError::Kind::UnexpectedNull},
      {"SELECT id, kind, queue, args, state::text AS state, priority, attempt, run_lease, max_attempts, run_at, "
       "heartbeat_at, deadline_at, attempted_at, finalized_at, created_at, errors, metadata, tags, unique_key, "
       "callback_id, callback_timeout_at, callback_filter, callback_on_complete, callback_on_fail, "
       "callback_transform, progress FROM qel.rows",
       db::DbError::Kind::TypeMismatch},  // the state must be the enum, not text
  };
  for (const auto& c : cases) {
    auto row = read(c.select);
    // Protocol is not an expected error here; it marks the case that must succeed.
    if (c.kind == db::DbError::Kind::Protocol) {
      EXPECT_TRUE(row.ok()) << c.select;
    } else {
      ASSERT_FALSE(row.ok()) << c.select;
      EXPECT_EQ(row.error().kind, c.kind) << c.select << "\n" << row.error().debug();
    }
  }
}

TEST_F(JobRowTest, UnknownEnumLabelFailsToDecode) {
  // The label is added in a call of its own because PostgreSQL does not let a new enum value be
  // used until the transaction that added it has committed.
  ASSERT_TRUE(conn->batch("ALTER TYPE qel.job_state ADD VALUE 'paused'").ok());
  ASSERT_TRUE(conn->execute("INSERT INTO qel.rows (id, kind, state) VALUES (1, 'k', 'paused')").ok());
  auto r = conn->query("SELECT state FROM qel.rows");
  auto state = read_state_scalar(*r);
  ASSERT_FALSE(state.ok());
  // The column has the right enum type and only its label is unknown, so the kind is Decode, not
  // TypeMismatch.
  EXPECT_EQ(state.error().kind, db::DbError::Kind::Decode);
  EXPECT_NE(state.error().message.find(R"(invalid value "paused" for enum JobState)"), std::string::npos);
}

TEST_F(JobRowTest, UniqueViolationBecomesUniqueConflict) {
  ASSERT_TRUE(conn->execute("INSERT INTO qel.rows (id, kind, unique_key) VALUES (1, 'k', '\\x01')").ok());
  // The ids differ and id has no unique constraint, so only the index on unique_key can refuse
  // this row.
  auto dup = conn->execute("INSERT INTO qel.rows (id, kind, unique_key) VALUES (2, 'k', '\\x01')");
  ASSERT_FALSE(dup.ok());
  auto e = ModelError::from_database_error(dup.error());
  // as gives a null pointer when the error is another variant, so this must stop the test before
  // the pointer is followed.
  ASSERT_NE(e.as<ModelError::UniqueConflict>(), nullptr);
  EXPECT_EQ(e.as<ModelError::UniqueConflict>()->constraint, "idx_qel_jobs_unique");
  EXPECT_EQ(e.message(), "unique conflict");
  EXPECT_EQ(e.debug(), R"(UniqueConflict { constraint: Some("idx_qel_jobs_unique") })");

  // The row already stored has the default priority 2, so the new check accepts it. The 9 inserted
  // next breaks the check, and its null unique_key keeps the unique index out of the matter.
  ASSERT_TRUE(conn->batch("ALTER TABLE qel.rows ADD CHECK (priority < 3)").ok());
  auto other = conn->execute("INSERT INTO qel.rows (id, kind, priority) VALUES (3, 'k', 9)");
  ASSERT_FALSE(other.ok());
  auto db_error = ModelError::from_database_error(other.error());
  ASSERT_NE(db_error.database_error(), nullptr);
  EXPECT_EQ(other.error().sqlstate, "23514");
  // rfind from position 0 can match only at the very start, so this tests the prefix and leaves
  // the database's own wording open.
  EXPECT_EQ(db_error.message().rfind("database error: ", 0), 0u);
}

TEST(JobStateTest, TextFormsAreExact) {
  for (auto s : kAllJobStates) {
    EXPECT_EQ(*job_state::from_str(job_state::as_str(s)), s);
    EXPECT_EQ(*job_state::deserialize(job_state::serialize(s)), s);
  }
  // Matching is exact: case, a space on either side and the empty string all count as unknown.
  for (const char* bad : {"Running", " running", "running ", "", "paused"}) {
    EXPECT_EQ(job_state::from_str(bad).error(), std::string("unknown job state: ") + bad);
    EXPECT_FALSE(job_state::deserialize(Json(bad)).ok());
  }
  EXPECT_EQ(job_state::deserialize(Json("paused")).error(),
            "unknown variant `paused`, expected one of `scheduled`, `available`, `running`, `completed`, "
            "`retryable`, `failed`, `cancelled`, `waiting_external`");
  // The offending label is quoted with escapes, so a quote inside it shows as \" in the message.
  EXPECT_EQ(job_state::decode("pa\"used").error(), R"(invalid value "pa\"used" for enum JobState)");
  EXPECT_EQ(job_state::debug_name(JobState::WaitingExternal), "WaitingExternal");
  EXPECT_EQ(*job_state::bind(JobState::WaitingExternal).text, "waiting_external");
}

TEST(JobStateTest, UniquenessMaskBitsCountFromTheLeft) {
  // Character i of the mask stands for the i-th state, counted from 0 at the left in the enum's
  // order. In 00000110 the ones are at 5 and 6, which are failed and cancelled.
  EXPECT_TRUE(job_state::in_mask("00000110", JobState::Failed));
  EXPECT_TRUE(job_state::in_mask("00000110", JobState::Cancelled));
  for (auto s : kAllJobStates) {
    EXPECT_EQ(job_state::in_mask("00000110", s), s == JobState::Failed || s == JobState::Cancelled);
    EXPECT_FALSE(job_state::in_mask("00000000", s));
  }
  EXPECT_TRUE(job_state::in_mask("10000000", JobState::Scheduled));
  EXPECT_TRUE(job_state::in_mask("00000001", JobState::WaitingExternal));
}

TEST(ModelErrorTest, MessagesAndDiagnosticForms) {
  struct Case {
    ModelError error;
    const char* message;
    const char* debug;
  };
  // message() gives the text raw while debug() quotes and escapes it, as the last case shows with
  // its quotes and newline. A conflict's message does not name the constraint; only the debug form
  // has it.
  const Case cases[] = {
      {ModelError::JobNotFound{-1}, "job not found: -1", "JobNotFound { id: -1 }"},
      {ModelError::CallbackNotFound{"cb"}, "callback not found: cb", R"(CallbackNotFound { callback_id: "cb" })"},
      {ModelError::UniqueConflict{}, "unique conflict", "UniqueConflict { constraint: None }"},
      {ModelError::SchemaNotMigrated{40, 43}, "schema not migrated: expected version 40, found 43",
       "SchemaNotMigrated { expected: 40, found: 43 }"},
      {ModelError::UnknownJobKind{"k"}, "unknown job kind: k", R"(UnknownJobKind { kind: "k" })"},
      {ModelError::Validation{""}, "validation error: ", R"(Validation(""))"},
      {ModelError::Validation{"say \"hi\"\n"}, "validation error: say \"hi\"\n", R"(Validation("say \"hi\"\n"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ModelErrorTest, SerializationAndDatabaseCarryTheirCause) {
  const ModelError json = ModelError::Serialization{{"invalid type: integer `5`, expected a sequence"}};
  EXPECT_EQ(json.message(), "serialization error: invalid type: integer `5`, expected a sequence");
  EXPECT_EQ(json.debug(), R"(Serialization(JsonError { message: "invalid type: integer `5`, expected a sequence" }))");
  ASSERT_NE(json.json_error(), nullptr);
  EXPECT_EQ(json.json_error()->message, "invalid type: integer `5`, expected a sequence");
  EXPECT_EQ(json.database_error(), nullptr);
  ASSERT_TRUE(std::holds_alternative<const JsonError*>(json.source()));
  // Compares addresses: source() must point at the very error held inside, not at a copy.
  EXPECT_EQ(std::get<const JsonError*>(json.source()), json.json_error());

  db::DbError client;
  client.message = "connection refused";
  const ModelError database = ModelError::Database{client};
  EXPECT_EQ(database.json_error(), nullptr);
  ASSERT_TRUE(std::holds_alternative<const db::DbError*>(database.source()));
  EXPECT_EQ(std::get<const db::DbError*>(database.source())->message, "connection refused");

  // The other variants wrap no other error.
  const ModelError others[] = {ModelError::JobNotFound{1}, ModelError::CallbackNotFound{"cb"},
                               ModelError::UniqueConflict{}, ModelError::SchemaNotMigrated{40, 1},
                               ModelError::UnknownJobKind{"k"}, ModelError::Validation{"v"}};
  // A variant without a cause answers with monostate, so callers can tell it from a pointer to an
  // error.
  for (const auto& e : others) {
    EXPECT_TRUE(std::holds_alternative<std::monostate>(e.source())) << e.debug();
    EXPECT_EQ(e.json_error(), nullptr) << e.debug();
  }
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// The reader against the real view of a migrated database.
TEST(JobRowOnSchemaTest, ReadsRowsOfTheJobsViewAndItsUniqueConflicts) {
  // The default template is used here, not Empty, because the test needs the migrated qel.jobs
  // view in place of the hand-made table.
  testing::TestDatabase db;
  auto conn = db.connect();
  auto inserted = conn->query(
      "INSERT INTO qel.jobs (kind, queue, args, unique_key, unique_states) "
      "VALUES ('mail', 'outbox', '{\"big\": 123456789012345678901234567890}', '\\x0102', B'11111111') RETURNING *");
  ASSERT_TRUE(inserted.ok()) << inserted.error().debug();
  auto job = JobRow::from_row(inserted->row(0));
  ASSERT_TRUE(job.ok()) << job.error().debug();
  EXPECT_EQ(job->state, JobState::Available);
  // PostgreSQL prints jsonb with a space after the colon, and the expected text has none. The
  // 30-digit number is too large for any 64-bit integer and must still come through digit for
  // digit.
  EXPECT_EQ(job->args.text(), R"({"big":123456789012345678901234567890})");
  ASSERT_TRUE(job->errors.has_value());
  EXPECT_TRUE(job->errors->empty());

  auto by_id = conn->query("SELECT * FROM qel.jobs WHERE id = $1", db::Params().add(job->id));
  ASSERT_TRUE(by_id.ok()) << by_id.error().debug();
  auto again = JobRow::from_row(by_id->row(0));
  ASSERT_TRUE(again.ok()) << again.error().debug();
  // The row from RETURNING and the row selected later must agree in every serialized field.
  EXPECT_EQ(again->serialize_compact(), job->serialize_compact());

  // The bound state is compared with the enum column itself, so this also shows that the server
  // accepts the parameter as that type.
  auto state = conn->query("SELECT state FROM qel.jobs WHERE id = $1 AND state = $2",
                           db::Params().add(job->id).add(job_state::bind(JobState::Available)));
  ASSERT_TRUE(state.ok()) << state.error().debug();
  EXPECT_EQ(*read_state_scalar(*state), JobState::Available);

  // The key bytes are the same as the first job's, and with all eight mask bits set its state,
  // available, is covered.
  auto duplicate = conn->execute(
      "INSERT INTO qel.jobs (kind, unique_key, unique_states) VALUES ('mail', '\\x0102', B'11111111')");
  ASSERT_FALSE(duplicate.ok());
  auto error = ModelError::from_database_error(duplicate.error());
  ASSERT_NE(error.as<ModelError::UniqueConflict>(), nullptr) << error.debug();
  // The same index name as in the fixture's schema, so the two tests agree on what callers see as
  // the constraint.
  EXPECT_EQ(error.as<ModelError::UniqueConflict>()->constraint, "idx_qel_jobs_unique");
}

}  // namespace
}  // namespace qel
