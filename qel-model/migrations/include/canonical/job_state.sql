-- The label order is load-bearing: it fixes which bit of a unique_states mask
-- stands for which state, and the sort order of states in SQL.
DO $$
BEGIN
    IF to_regtype('qel.job_state') IS NULL THEN
        CREATE TYPE qel.job_state AS ENUM (
            'scheduled',
            'available',
            'running',
            'completed',
            'retryable',
            'failed',
            'cancelled',
            'waiting_external'
        );
    END IF;
END
$$;

-- Bits are counted as get_bit counts them: the first character of the mask's
-- text is bit 0, the state of index 0.
CREATE OR REPLACE FUNCTION qel.job_state_in_bitmask(bitmask BIT(8), state qel.job_state)
RETURNS BOOLEAN
LANGUAGE sql
IMMUTABLE
AS $$
    SELECT CASE state
        WHEN 'scheduled'        THEN get_bit(bitmask, 0) = 1
        WHEN 'available'        THEN get_bit(bitmask, 1) = 1
        WHEN 'running'          THEN get_bit(bitmask, 2) = 1
        WHEN 'completed'        THEN get_bit(bitmask, 3) = 1
        WHEN 'retryable'        THEN get_bit(bitmask, 4) = 1
        WHEN 'failed'           THEN get_bit(bitmask, 5) = 1
        WHEN 'cancelled'        THEN get_bit(bitmask, 6) = 1
        WHEN 'waiting_external' THEN get_bit(bitmask, 7) = 1
        ELSE FALSE
    END
$$;
