-- Functions that build the SQL functions of a substrate schema, the lane
-- span its batch indexes are built on, and the receipt-plane storage
-- tuning. The installer calls qel.install_queue_storage_lane_functions and
-- qel.install_queue_storage_claim_function for the schema it installs;
-- every text that refreshes substrates runs this file first, so the latest
-- bodies are the ones installed.
\ir lane_span.sql
\ir lane_functions.sql
\ir claim_ready_runtime.sql
\ir receipt_plane_fillfactor.sql
