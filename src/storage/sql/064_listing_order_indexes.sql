-- A page of a listing reads its rows in the page's order instead of sorting every row it could
-- hold: a profile's memory entries newest first, and a message's source runs newest first (the
-- rowid, the tie-break, ends every index's key).
CREATE INDEX idx_memory_v2_entries_updated
    ON memory_v2_entries(profile_id, account_id, updated_at);

DROP INDEX IF EXISTS idx_true_source_runs_message;
CREATE INDEX idx_true_source_runs_message_created
    ON true_source_runs(message_id, created_at);
