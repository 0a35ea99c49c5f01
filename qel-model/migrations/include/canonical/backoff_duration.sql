-- Retry delay for worker runtimes: 2^attempt seconds plus up to a quarter of
-- that at random, at most 24 hours. The interval is built from a number of
-- seconds, never from formatted text (large values print in scientific
-- notation, which interval input refuses). The seconds are capped before
-- make_interval sees them: from about attempt 44 on, 2^attempt seconds no
-- longer fit an interval, and power() itself overflows for large or very
-- negative exponents. 2^17 s already exceeds the cap, so clamping the
-- exponent there changes no result; a negative attempt counts as attempt 0.
CREATE OR REPLACE FUNCTION qel.backoff_duration(attempt SMALLINT, max_attempts SMALLINT)
RETURNS INTERVAL
LANGUAGE sql
VOLATILE
AS $$
    SELECT make_interval(secs => LEAST(
        power(2::double precision, LEAST(GREATEST(attempt, 0), 17)::double precision)
            * (1 + random() * 0.25),
        86400::double precision))
$$;
