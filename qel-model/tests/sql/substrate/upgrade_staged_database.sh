#!/usr/bin/env bash
# Upgrades of a database staged at an older version, through the migration
# catalogue as the program applies it:
#   - version 17 refuses to re-key a registered substrate's lane heads while
#     the storage transition is mixed, and leaves nothing of itself behind;
#   - version 23 refuses a default substrate whose open_receipt_claims still
#     holds rows, leaving the database at 22;
#   - once drained, version 23 moves the plain claim tables of the first shape
#     into the partitioned ones (all rows in the current claim slot) and drops
#     the tables that are no longer part of a substrate.
#
#   upgrade_staged_database.sh DATABASE_URL
set -euo pipefail
url=${1:?usage: upgrade_staged_database.sh DATABASE_URL}
here=$(cd "$(dirname "$0")" && pwd)
apply="$here/../../../../test-support/apply-migrations.sh"

q() { psql -X -q -v ON_ERROR_STOP=1 -At -d "$url" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
expect() { # description, expected, actual
  [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
  echo "ok - $1"
}

# Start from an empty database.
q -c "DROP SCHEMA IF EXISTS qel CASCADE" 2>/dev/null
"$apply" "$url" 0 16 2>/dev/null

# A registered substrate whose heads predate enqueue shards, during a mixed
# transition.
q <<'SQL'
CREATE SCHEMA qel_v17;
CREATE TABLE qel_v17.queue_enqueue_heads (
    queue TEXT NOT NULL, priority SMALLINT NOT NULL, next_seq BIGINT NOT NULL DEFAULT 1, PRIMARY KEY (queue, priority));
INSERT INTO qel_v17.queue_enqueue_heads VALUES ('mail', 2, 5);
INSERT INTO qel.runtime_storage_backends (backend, schema_name) VALUES ('queue_storage', 'qel_v17');
UPDATE qel.storage_transition_state
SET state = 'mixed_transition', prepared_engine = 'queue_storage', details = '{"schema": "qel_v17"}';
SQL
if out=$("$apply" "$url" 16 17 2>&1); then fail "version 17 applied during a mixed transition"; fi
grep -q 'v017 cannot reshape queue_enqueue_heads PK while storage_transition_state=mixed_transition (schema=qel_v17); finalize or abort the transition first' <<<"$out" \
  || fail "version 17 failed otherwise: $out"
echo "ok - version 17 stops during a mixed transition"
expect "the database stays at 16" 16 "$(q -c 'SELECT max(version) FROM qel.schema_version')"
expect "nothing of version 17 remains (queue_meta)" 0 \
  "$(q -c "SELECT count(*) FROM pg_attribute WHERE attrelid = 'qel.queue_meta'::regclass AND attname = 'enqueue_shards'")"
expect "nothing of version 17 remains (heads)" 0 \
  "$(q -c "SELECT count(*) FROM pg_attribute WHERE attrelid = 'qel_v17.queue_enqueue_heads'::regclass AND attname = 'enqueue_shard'")"

# Abort the transition and go on to 22.
q <<'SQL'
UPDATE qel.storage_transition_state SET state = 'canonical', prepared_engine = NULL, details = '{}';
DELETE FROM qel.runtime_storage_backends;
DROP SCHEMA qel_v17 CASCADE;
SQL
"$apply" "$url" 16 22 2>/dev/null

# A default substrate of the first shape: plain claim tables (their key and an
# index carry the names the partitioned tables use), the retired tables, and
# a claim ring whose current slot is 3.
q <<'SQL'
CREATE TABLE qel.claim_ring_state (
    singleton BOOLEAN PRIMARY KEY DEFAULT TRUE CHECK (singleton), current_slot INT NOT NULL,
    generation BIGINT NOT NULL, slot_count INT NOT NULL);
INSERT INTO qel.claim_ring_state VALUES (TRUE, 3, 9, 8);
CREATE TABLE qel.lease_claims (
    job_id BIGINT NOT NULL, run_lease BIGINT NOT NULL, ready_slot INT NOT NULL, ready_generation BIGINT NOT NULL,
    queue TEXT NOT NULL, priority SMALLINT NOT NULL, attempt SMALLINT NOT NULL, max_attempts SMALLINT NOT NULL,
    lane_seq BIGINT NOT NULL, claimed_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(), materialized_at TIMESTAMPTZ,
    closed_at TIMESTAMPTZ, CONSTRAINT lease_claims_pkey PRIMARY KEY (job_id, run_lease));
CREATE INDEX idx_qel_lease_claims_job_run ON qel.lease_claims (job_id, run_lease);
INSERT INTO qel.lease_claims (job_id, run_lease, ready_slot, ready_generation, queue, priority, attempt, max_attempts,
                              lane_seq, claimed_at, materialized_at, closed_at)
VALUES (11, 1, 2, 0, 'mail', 2, 1, 25, 1, '2030-01-01Z', NULL, NULL),
       (12, 1, 2, 0, 'mail', 2, 1, 25, 2, '2030-01-01Z', '2030-01-01 00:01Z', '2030-01-01 00:02Z');
CREATE TABLE qel.lease_claim_closures (
    job_id BIGINT NOT NULL, run_lease BIGINT NOT NULL, outcome TEXT NOT NULL,
    closed_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(), CONSTRAINT lease_claim_closures_pkey PRIMARY KEY (job_id, run_lease));
INSERT INTO qel.lease_claim_closures VALUES (12, 1, 'completed', '2030-01-01 00:02Z');
CREATE TABLE qel.queue_count_snapshots (queue TEXT PRIMARY KEY, n BIGINT);
CREATE TABLE qel.open_receipt_claims (job_id BIGINT, run_lease BIGINT);
INSERT INTO qel.open_receipt_claims VALUES (11, 1);
SQL

if out=$("$apply" "$url" 22 40 2>&1); then fail "version 23 applied over a non-empty open_receipt_claims"; fi
grep -q 'qel.open_receipt_claims has 1 rows but the runtime no longer reads or writes this table' <<<"$out" \
  || fail "version 23 failed otherwise: $out"
grep -q 'Run the ADR-023 reverse migration (recreate from lease_claims minus durable closure evidence) to drain it, then re-run qel migrate.' <<<"$out" \
  || fail "the refusal lacks its hint: $out"
echo "ok - version 23 stops while open_receipt_claims holds rows"
expect "the database stays at 22" 22 "$(q -c 'SELECT max(version) FROM qel.schema_version')"
expect "the claim tables are untouched" "r|2|r|1|1" \
  "$(q -c "SELECT (SELECT relkind FROM pg_class WHERE oid = 'qel.lease_claims'::regclass), (SELECT count(*) FROM qel.lease_claims),
                  (SELECT relkind FROM pg_class WHERE oid = 'qel.lease_claim_closures'::regclass),
                  (SELECT count(*) FROM qel.lease_claim_closures), (SELECT count(*) FROM qel.open_receipt_claims)")"
expect "no installer was left behind" "" \
  "$(q -c "SELECT to_regprocedure('qel.install_queue_storage_substrate(text,int,int,int,boolean)')")"

q -c "DELETE FROM qel.open_receipt_claims"
"$apply" "$url" 22 40 2>/dev/null || fail "the drained database does not migrate"
echo "ok - the drained database migrates to 40"
expect "the database is at 40" 40 "$(q -c 'SELECT max(version) FROM qel.schema_version')"
expect "retired tables are gone" "|||" \
  "$(q -c "SELECT to_regclass('qel.open_receipt_claims'), to_regclass('qel.queue_count_snapshots'),
                  to_regclass('qel.lease_claims_legacy'), to_regclass('qel.lease_claim_closures_legacy')")"
expect "claims are partitioned and in the claim slot current at the move" "p|3,11,1,f|3,12,1,t" \
  "$(q -c "SELECT (SELECT relkind FROM pg_class WHERE oid = 'qel.lease_claims'::regclass),
                  string_agg(concat_ws(',', claim_slot, job_id, run_lease, materialized_at IS NOT NULL), '|' ORDER BY job_id)
           FROM qel.lease_claims")"
expect "a claim closed by its own fence stays closed" "11,f|12,t" \
  "$(q -c "SELECT string_agg(concat_ws(',', job_id, closed_at IS NOT NULL), '|' ORDER BY job_id) FROM qel.lease_claims")"
expect "each moved claim has its own receipt id" 2 "$(q -c "SELECT count(DISTINCT receipt_id) FROM qel.lease_claims")"
expect "closures are partitioned and moved alike" "p|3,12,1,completed" \
  "$(q -c "SELECT (SELECT relkind FROM pg_class WHERE oid = 'qel.lease_claim_closures'::regclass),
                  string_agg(concat_ws(',', claim_slot, job_id, run_lease, outcome), '|')
           FROM qel.lease_claim_closures")"
expect "the claim indexes belong to the partitioned table" \
  "CREATE INDEX idx_qel_lease_claims_job_run ON ONLY qel.lease_claims USING btree (job_id, run_lease)|lease_claims_pkey" \
  "$(q -c "SELECT pg_get_indexdef('qel.idx_qel_lease_claims_job_run'::regclass) || '|' ||
                  (SELECT conname FROM pg_constraint WHERE conrelid = 'qel.lease_claims'::regclass AND contype = 'p')")"
expect "the moved claims count as claim attempts of their lanes" "3|{[1,3)}" \
  "$(q -c "SELECT string_agg(claim_slot || '|' || lane_ranges::text, ';') FROM qel.ready_claim_attempt_batches
           WHERE queue = 'mail' AND ready_slot = 2")"
expect "the claim ring was not rewritten" "3|9|8" \
  "$(q -c "SELECT current_slot || '|' || generation || '|' || slot_count FROM qel.claim_ring_state")"
