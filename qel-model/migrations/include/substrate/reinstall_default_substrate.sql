-- Custom substrates receive the compact claim ledger the next time they are
-- prepared or refreshed; the default one gets it now.
SELECT qel.install_queue_storage_substrate('qel', 16, 8, 8, TRUE);
