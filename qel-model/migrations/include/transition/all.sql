-- Final form of the storage-transition objects; every version that touches
-- them re-runs this text, so an upgrade from any version converges.
\ir state_tables.sql
\ir engine_functions.sql
\ir transition_functions.sql
