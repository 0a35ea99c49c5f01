-- Lane-sequence helpers of the default substrate: names, cursor reads and
-- moves, reservations, the two head triggers, name validation, and the
-- advisory lock that must never outlive a failed move.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(49);
\ir ../fixtures/worker.sql

CREATE FUNCTION pg_temp.seq_name(p_kind TEXT, p_queue TEXT, p_priority SMALLINT DEFAULT 2)
RETURNS TEXT LANGUAGE sql AS $$
    SELECT CASE p_kind
        WHEN 'enqueue' THEN (SELECT seq_name FROM qel.queue_enqueue_heads
                              WHERE queue = p_queue AND priority = p_priority AND enqueue_shard = 0)
        ELSE (SELECT seq_name FROM qel.queue_claim_heads
               WHERE queue = p_queue AND priority = p_priority AND enqueue_shard = 0)
    END
$$;

-- Session-level holds of the advisory lock keyed by a lane sequence.
CREATE FUNCTION pg_temp.lock_holds(p_seq_name TEXT)
RETURNS BIGINT LANGUAGE sql AS $$
    SELECT count(*)
      FROM pg_locks AS l, LATERAL (SELECT hashtextextended('qel.' || p_seq_name, 0) AS k) AS key
     WHERE l.locktype = 'advisory'
       AND l.pid = pg_backend_pid()
       AND l.classid = ((key.k >> 32) & 4294967295)::oid
       AND l.objid = (key.k & 4294967295)::oid
       AND l.objsubid = 1
$$;

-- Names: prefix, underscore, md5 of queue:priority:shard; shards differ.
SELECT is(qel.queue_lane_sequence_name('queue_claim_seq', 'mail', 2::smallint, 0::smallint),
          'queue_claim_seq_' || md5('mail:2:0'),
          'a lane sequence name is the prefix and the md5 of queue:priority:shard');
SELECT isnt(qel.queue_lane_sequence_name('queue_enqueue_seq', 'mail', 2::smallint, 0::smallint),
            qel.queue_lane_sequence_name('queue_enqueue_seq', 'mail', 2::smallint, 1::smallint),
            'lanes that differ only in shard get different sequence names');

-- Creating a lane makes both sequences and names them in both heads.
SELECT qel_test.create_lane('qel', 'seqs');
SELECT is(pg_temp.seq_name('enqueue', 'seqs'),
          qel.queue_lane_sequence_name('queue_enqueue_seq', 'seqs', 2::smallint, 0::smallint),
          'the enqueue head carries its sequence name');
SELECT is(pg_temp.seq_name('claim', 'seqs'),
          qel.queue_lane_sequence_name('queue_claim_seq', 'seqs', 2::smallint, 0::smallint),
          'the claim head carries its sequence name');
SELECT results_eq(
    $$SELECT data_type::text, start_value, min_value, cache_size, last_value
        FROM pg_sequences
       WHERE schemaname = 'qel' AND sequencename IN (pg_temp.seq_name('enqueue', 'seqs'),
                                                     pg_temp.seq_name('claim', 'seqs'))$$,
    $$VALUES ('bigint', 1::bigint, 1::bigint, 1::bigint, NULL::bigint),
             ('bigint', 1::bigint, 1::bigint, 1::bigint, NULL::bigint)$$,
    'lane sequences are bigint, start and minimum 1, cache 1, not yet called');
SELECT is(qel.sequence_next_value(pg_temp.seq_name('claim', 'seqs')), 1::bigint,
          'a fresh lane sequence hands out 1 next');

-- ensure_lane_sequences repairs names but never creates head rows.
UPDATE qel.queue_claim_heads SET seq_name = NULL WHERE queue = 'seqs';
SELECT qel.ensure_lane_sequences('seqs', 2::smallint, 0::smallint);
SELECT is(pg_temp.seq_name('claim', 'seqs'),
          qel.queue_lane_sequence_name('queue_claim_seq', 'seqs', 2::smallint, 0::smallint),
          'ensure_lane_sequences fills a missing sequence name');
SELECT qel.ensure_lane_sequences('headless', 2::smallint, 0::smallint);
SELECT ok(to_regclass('qel.' || qel.queue_lane_sequence_name('queue_claim_seq', 'headless', 2::smallint, 0::smallint)) IS NOT NULL
          AND NOT EXISTS (SELECT 1 FROM qel.queue_enqueue_heads WHERE queue = 'headless')
          AND NOT EXISTS (SELECT 1 FROM qel.queue_claim_heads WHERE queue = 'headless'),
          'ensure_lane_sequences creates the sequences of a lane without head rows, not the rows');

-- set_sequence_next only ever moves forward.
CREATE FUNCTION pg_temp.moved(p_queue TEXT, p_steps BIGINT[])
RETURNS BIGINT LANGUAGE plpgsql AS $$
DECLARE
    v_step BIGINT;
BEGIN
    PERFORM qel_test.create_lane('qel', p_queue);
    FOREACH v_step IN ARRAY p_steps LOOP
        PERFORM qel.set_sequence_next(pg_temp.seq_name('claim', p_queue), v_step);
    END LOOP;
    RETURN qel.sequence_next_value(pg_temp.seq_name('claim', p_queue));
END;
$$;
SELECT results_eq(
    $$SELECT pg_temp.moved(c.queue, c.steps) FROM (VALUES
        ('move_a', ARRAY[0]::bigint[]),
        ('move_b', ARRAY[1]::bigint[]),
        ('move_c', ARRAY[3, 5]::bigint[]),
        ('move_d', ARRAY[9, 5]::bigint[]),
        ('move_e', ARRAY[9, NULL]::bigint[]),
        ('move_f', ARRAY[2, 2]::bigint[])) AS c(queue, steps) ORDER BY c.queue$$,
    $$VALUES (1::bigint), (1::bigint), (5::bigint), (9::bigint), (9::bigint), (2::bigint)$$,
    'set_sequence_next: 0 on a fresh sequence leaves 1, 3 then 5 gives 5, 9 then 5 keeps 9, NULL moves nothing');

-- Reservations hand out consecutive blocks.
SELECT qel_test.create_lane('qel', 'res');
SELECT is(qel.reserve_enqueue_seq('res', 2::smallint, 0::smallint, 3), 1::bigint,
          'reserving 3 on a fresh lane returns 1');
SELECT is(qel_test.lane_end('qel', 'res'), 4::bigint, 'and leaves the next value at 4');
SELECT is(qel.reserve_enqueue_seq('res', 2::smallint, 0::smallint, 1), 4::bigint,
          'a following reservation of 1 returns 4');
SELECT is(qel.reserve_enqueue_seq('res', 2::smallint, 0::smallint, 0), 5::bigint,
          'a count of 0 returns the next value');
SELECT is(qel.reserve_enqueue_seq('res', 2::smallint, 0::smallint, -2), 5::bigint,
          'a negative count returns the next value too');
SELECT is(qel_test.lane_end('qel', 'res'), 5::bigint, 'and reserves nothing');
SELECT throws_ok($$SELECT qel.reserve_enqueue_seq('nohead', 2::smallint, 0::smallint, 1)$$, '55000',
                 'missing enqueue lane sequence for queue nohead, priority 2, shard 0',
                 'reserving in a lane without a head is refused');
SELECT throws_ok($$SELECT qel.reserve_enqueue_seq('nohead', 2::smallint, 0::smallint, 0)$$, '55000',
                 'lane sequence name is NULL',
                 'reading the next value of a lane without a head is refused');
SELECT throws_ok($$SELECT qel.reserve_enqueue_seq('res', 2::smallint, 0::smallint, NULL)$$, '22023', NULL,
                 'a NULL count is refused instead of reserving one');
SELECT is(qel_test.lane_end('qel', 'res'), 5::bigint, 'refused reservations reserve nothing');
SELECT ok(EXISTS (
    SELECT 1
      FROM pg_locks AS l,
           LATERAL (SELECT qel.lane_block_key('res', 2::smallint, 0::smallint, 1) AS k) AS key
     WHERE l.locktype = 'advisory' AND l.pid = pg_backend_pid() AND l.mode = 'ShareLock'
       AND l.classid = ((key.k >> 32) & 4294967295)::oid AND l.objid = (key.k & 4294967295)::oid),
    'a reservation holds the block of its values, shared, for the rest of the transaction');
SELECT ok(NOT EXISTS (
    SELECT 1
      FROM pg_locks AS l,
           LATERAL (SELECT hashtextextended('qel.' || pg_temp.seq_name('enqueue', 'res'), 0) AS k) AS key
     WHERE l.locktype = 'advisory' AND l.pid = pg_backend_pid()
       AND l.classid = ((key.k >> 32) & 4294967295)::oid AND l.objid = (key.k & 4294967295)::oid),
    'and lets go of the lane sequence lock once the values are handed out');

-- NULL names.
SELECT throws_ok($$SELECT qel.sequence_next_value(NULL)$$, '55000', 'lane sequence name is NULL',
                 'sequence_next_value refuses a NULL name');
SELECT throws_ok($$SELECT qel.set_sequence_next(NULL, 3)$$, '55000', 'lane sequence name is NULL',
                 'set_sequence_next refuses a NULL name');

-- Names are parsed as identifiers and must lie in the substrate schema;
-- nothing of a name is ever executed.
CREATE TABLE qel_test.victim (id INT);
CREATE SEQUENCE qel_test.foreign_seq;
SELECT is(qel.sequence_next_value('qel.' || pg_temp.seq_name('claim', 'seqs')), 1::bigint,
          'a name qualified with the substrate schema is accepted');
SELECT is(qel.sequence_next_value('"qel"."' || pg_temp.seq_name('claim', 'seqs') || '"'), 1::bigint,
          'a quoted qualified name is accepted');
SELECT throws_ok($$SELECT qel.sequence_next_value('qel_test.foreign_seq')$$, '22023',
                 'lane sequence qel_test.foreign_seq is not a sequence of schema qel',
                 'sequence_next_value refuses a sequence of another schema');
SELECT throws_ok($$SELECT qel.set_sequence_next('qel_test.foreign_seq', 50)$$, '22023',
                 'lane sequence qel_test.foreign_seq is not a sequence of schema qel',
                 'set_sequence_next refuses a sequence of another schema');
SELECT is((SELECT last_value FROM qel_test.foreign_seq), 1::bigint, 'the foreign sequence did not move');
SELECT throws_ok($$SELECT qel.set_sequence_next('a.b.c', 5)$$, '22023', NULL,
                 'a three-part name is refused');
SELECT throws_ok($$SELECT qel.sequence_next_value('x FROM qel_test.victim; DROP TABLE qel_test.victim; --')$$,
                 '22023', NULL, 'a name carrying SQL is refused by sequence_next_value');
SELECT throws_ok($$SELECT qel.set_sequence_next('x; DROP TABLE qel_test.victim; --', 5)$$,
                 '22023', NULL, 'a name carrying SQL is refused by set_sequence_next');
SELECT throws_ok($$SELECT qel.sequence_next_value('"x FROM qel_test.victim; DROP TABLE qel_test.victim; --"')$$,
                 '42P01', NULL, 'a quoted name is only ever looked up as one relation');
SELECT has_table('qel_test', 'victim', 'the table named in those names still exists');

-- The head triggers.
SELECT qel_test.create_lane('qel', 'trig');
UPDATE qel.queue_enqueue_heads SET next_seq = 4 WHERE queue = 'trig';
SELECT is(qel_test.lane_end('qel', 'trig'), 4::bigint,
          'an enqueue head update that raises next_seq from 1 to 4 reserves 3');
UPDATE qel.queue_enqueue_heads SET next_seq = 6 WHERE queue = 'trig';
SELECT is(qel_test.lane_end('qel', 'trig'), 6::bigint,
          'updating next_seq from 4 to 6 reserves two lane sequences');
SELECT is((SELECT next_seq FROM qel.queue_enqueue_heads WHERE queue = 'trig'), 6::bigint,
          'the row shows the sequence''s new next value');
SELECT qel.reserve_enqueue_seq('trig', 2::smallint, 0::smallint, 4);
UPDATE qel.queue_enqueue_heads SET next_seq = 7 WHERE queue = 'trig';
SELECT is((SELECT next_seq FROM qel.queue_enqueue_heads WHERE queue = 'trig'), 11::bigint,
          'a bump behind the sequence reserves from the sequence and shows its next value');
UPDATE qel.queue_enqueue_heads SET next_seq = 3 WHERE queue = 'trig';
SELECT is(qel_test.lane_end('qel', 'trig'), 11::bigint, 'lowering next_seq never moves the sequence back');
INSERT INTO qel.queue_enqueue_heads (queue, priority, enqueue_shard, next_seq) VALUES ('trig_ins', 2, 0, 10);
SELECT is(qel_test.lane_end('qel', 'trig_ins'), 10::bigint,
          'inserting an enqueue head with next_seq 10 starts its sequence at 10');
SELECT is(pg_temp.seq_name('enqueue', 'trig_ins'),
          qel.queue_lane_sequence_name('queue_enqueue_seq', 'trig_ins', 2::smallint, 0::smallint),
          'the insert trigger fills seq_name');

INSERT INTO qel.queue_claim_heads (queue, priority, enqueue_shard, claim_seq) VALUES ('trig_ins', 2, 0, 7);
SELECT is(qel_test.cursor('qel', 'trig_ins'), 7::bigint,
          'inserting a claim head with claim_seq 7 moves its sequence to 7');
UPDATE qel.queue_claim_heads SET claim_seq = 20 WHERE queue = 'trig_ins';
SELECT is(qel_test.cursor('qel', 'trig_ins'), 7::bigint, 'updating claim_seq moves no sequence');
UPDATE qel.queue_claim_heads SET seq_name = 'stale' WHERE queue = 'trig_ins';
UPDATE qel.queue_claim_heads SET claim_seq = 21 WHERE queue = 'trig_ins';
SELECT is(pg_temp.seq_name('claim', 'trig_ins'),
          qel.queue_lane_sequence_name('queue_claim_seq', 'trig_ins', 2::smallint, 0::smallint),
          'a claim_seq update rewrites seq_name');

-- A failed move releases its session lock (a leaked one would block the lane
-- on a pooled connection for good). Provoke failures inside the locked part.
SELECT qel_test.create_lane('qel', 'leak');
SELECT is(pg_temp.lock_holds(pg_temp.seq_name('claim', 'leak')), 0::bigint,
          'no lock is held on a lane sequence after a successful move');
SELECT format('ALTER SEQUENCE qel.%I MAXVALUE 10', pg_temp.seq_name('claim', 'leak')) \gexec
SELECT throws_ok(format('SELECT qel.set_sequence_next(%L, 50)', pg_temp.seq_name('claim', 'leak')), '22003', NULL,
                 'a move past the sequence''s maximum fails');
SELECT is(pg_temp.lock_holds(pg_temp.seq_name('claim', 'leak')), 0::bigint,
          'and leaves no advisory lock behind');
SELECT format('ALTER SEQUENCE qel.%I MAXVALUE 3', pg_temp.seq_name('enqueue', 'leak')) \gexec
SELECT throws_ok($$UPDATE qel.queue_enqueue_heads SET next_seq = next_seq + 5 WHERE queue = 'leak'$$, '22003', NULL,
                 'an enqueue head bump past the maximum fails');
SELECT is(pg_temp.lock_holds(pg_temp.seq_name('enqueue', 'leak')), 0::bigint,
          'and leaves no advisory lock behind');
SELECT lives_ok(format('SELECT qel.set_sequence_next(%L, 2)', pg_temp.seq_name('enqueue', 'leak')),
                'the lane can be moved again afterwards');

SELECT * FROM finish();
ROLLBACK;
