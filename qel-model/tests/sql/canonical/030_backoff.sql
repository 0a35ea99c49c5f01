-- Retry delays: 2^attempt seconds plus up to a quarter more, never above 24
-- hours, and never an error whatever the attempt number.
\set ON_ERROR_STOP 1
BEGIN;
SELECT plan(11);

-- Each case is drawn 200 times so that the random extra shows its range.
SELECT results_eq(
    format($$SELECT bool_and(d BETWEEN %L::interval AND %L::interval)
             FROM (SELECT qel.backoff_duration((%s)::smallint, 25::smallint) AS d
                   FROM generate_series(1, 200)) AS draws$$, low, high, attempt),
    'VALUES (TRUE)',
    format('attempt %s lies between %s and %s', attempt, low, high))
FROM (VALUES
    (0,      '1 second',     '1.25 seconds'),
    (1,      '2 seconds',    '2.5 seconds'),
    (10,     '1024 seconds', '1280 seconds'),
    (16,     '65536 seconds', '81920 seconds'),
    (17,     '24 hours',     '24 hours'),
    (30,     '24 hours',     '24 hours'),
    (44,     '24 hours',     '24 hours'),
    (100,    '24 hours',     '24 hours'),
    (32767,  '24 hours',     '24 hours'),
    (-1,     '1 second',     '1.25 seconds'),
    (-32768, '1 second',     '1.25 seconds')
) AS cases (attempt, low, high);

SELECT * FROM finish();
ROLLBACK;
