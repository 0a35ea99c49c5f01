-- The caches with their first writers and the recent-completions index, as
-- version 4 creates them. Version 5 runs this again before replacing the
-- writers: a history renumbered from an older release can record version 4
-- without any of it.
\ir cache_tables.sql
\ir ../canonical/completed_finalized_index.sql
\ir delta_functions.sql
