-- Unique claims of the canonical engine: which jobs hold their key, and how a
-- second claimant is refused.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(21);
\ir fixtures/failure_of.sql

-- Bit i of the mask, counted from the left, stands for the state of index i.
SELECT is(
    (SELECT string_agg(s::text, ',' ORDER BY s) FILTER (WHERE qel.job_state_in_bitmask(mask, s))
     FROM unnest(enum_range(NULL::qel.job_state)) AS s),
    expected, name)
FROM (VALUES
    ('first bit only', B'10000000', 'scheduled'),
    ('last bit only', B'00000001', 'waiting_external'),
    ('second to fourth bits', B'01110000', 'available,running,completed'),
    ('sixth and seventh bits', B'00000110', 'failed,cancelled'),
    ('no bit', B'00000000', NULL)
) AS cases (name, mask, expected);
SELECT is(qel.job_state_in_bitmask(NULL, 'available'), NULL, 'a NULL mask gives NULL');

-- Claims follow the mask: {available, running}.
CREATE TEMP TABLE j ON COMMIT DROP AS
    WITH ins AS (
        INSERT INTO qel.jobs (kind, unique_key, unique_states, state) VALUES
            ('a', '\x01', B'01100000', 'available'),
            ('b', '\x01', B'01100000', 'completed'),
            ('c', '\x02', NULL, 'available'),
            ('d', NULL, B'01100000', 'available')
        RETURNING id, kind)
    SELECT * FROM ins;
CREATE FUNCTION pg_temp.job(k TEXT) RETURNS BIGINT LANGUAGE sql AS $$ SELECT id FROM j WHERE kind = k $$;

SELECT results_eq(
    'SELECT unique_key, job_id FROM qel.job_unique_claims ORDER BY unique_key',
    $$VALUES ('\x01'::bytea, pg_temp.job('a'))$$,
    'only a job whose mask holds its state claims; a key without a mask or a mask without a key claims nothing');

SELECT is(pg_temp.failure_of($$INSERT INTO qel.jobs (kind, unique_key, unique_states) VALUES ('e', '\x01', B'01100000')$$),
          '23505 idx_qel_jobs_unique', 'a second claimant fails with the claims index as constraint');
SELECT throws_ok($$INSERT INTO qel.jobs (kind, unique_key, unique_states) VALUES ('e', '\x01', B'01100000')$$,
                 '23505', 'duplicate key value violates unique constraint "idx_qel_jobs_unique"',
                 'the conflict reads like an ordinary unique violation');
SELECT is((SELECT count(*) FROM qel.jobs WHERE kind = 'e'), 0::bigint, 'the refused job was not stored');
SELECT is(pg_temp.failure_of($$INSERT INTO qel.scheduled_jobs (kind, unique_key, unique_states, state)
                               VALUES ('e', '\x01', B'11100000', 'scheduled')$$),
          '23505 idx_qel_jobs_unique', 'the claim spans both tables');

-- Moving into a claiming state takes the claim, or fails while another holds it.
SELECT is(pg_temp.failure_of(format('UPDATE qel.jobs SET state = %L WHERE id = %s', 'running', pg_temp.job('b'))),
          '23505 idx_qel_jobs_unique', 'a job entering a claiming state conflicts with the holder');
SELECT is((SELECT state::text FROM qel.jobs WHERE id = pg_temp.job('b')), 'completed',
          'the refused update left the job as it was');
UPDATE qel.jobs SET state = 'completed' WHERE id = pg_temp.job('a');
SELECT is((SELECT count(*) FROM qel.job_unique_claims), 0::bigint, 'leaving the claimed states releases the claim');
UPDATE qel.jobs SET state = 'running' WHERE id = pg_temp.job('b');
SELECT results_eq('SELECT unique_key, job_id FROM qel.job_unique_claims',
                  $$VALUES ('\x01'::bytea, pg_temp.job('b'))$$,
                  'entering a claiming state takes the free key');

-- A claim survives the move between the tables (delete plus insert).
INSERT INTO qel.jobs (kind, unique_key, unique_states, state, run_at)
VALUES ('f', '\x03', B'11000000', 'scheduled', now() + interval '1 hour');
UPDATE qel.jobs SET state = 'available' WHERE kind = 'f';
SELECT results_eq($$SELECT job_id FROM qel.job_unique_claims WHERE unique_key = '\x03'$$,
                  $$SELECT id FROM qel.jobs_hot WHERE kind = 'f'$$,
                  'a job moved from scheduled to available keeps its claim');

-- Direct table writes keep the claims too.
UPDATE qel.jobs_hot SET unique_key = '\x04' WHERE kind = 'f';
SELECT results_eq($$SELECT unique_key FROM qel.job_unique_claims WHERE job_id = (SELECT id FROM qel.jobs_hot WHERE kind = 'f')$$,
                  $$VALUES ('\x04'::bytea)$$,
                  'changing the key moves the claim to the new key');
UPDATE qel.jobs_hot SET unique_states = NULL WHERE kind = 'f';
SELECT is((SELECT count(*) FROM qel.job_unique_claims WHERE unique_key = '\x04'), 0::bigint,
          'dropping the mask releases the claim');
DELETE FROM qel.jobs WHERE id = pg_temp.job('b');
SELECT is((SELECT count(*) FROM qel.job_unique_claims), 0::bigint, 'deleting the holder releases its claim');

-- A claim row that already names the job is its own, not a conflict.
INSERT INTO qel.job_unique_claims (unique_key, job_id) VALUES ('\x05', 424242);
SELECT is(pg_temp.failure_of($$INSERT INTO qel.jobs_hot (id, kind, unique_key, unique_states)
                               VALUES (424242, 'g', '\x05', B'01000000')$$),
          'no error', 're-inserting a job''s own claim succeeds');
SELECT is((SELECT count(*) FROM qel.job_unique_claims WHERE unique_key = '\x05'), 1::bigint,
          'and leaves one claim row');

SELECT * FROM finish();
ROLLBACK;
