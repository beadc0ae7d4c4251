-- Idempotency records of the memory tool, so that a repeated call replays its first result.
CREATE TABLE memory_v2_tool_requests (
    idempotency_key TEXT NOT NULL,
    operation_hash TEXT NOT NULL,
    account_id TEXT NOT NULL,
    profile_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('processing', 'completed', 'failed')),
    result_ids TEXT NOT NULL DEFAULT '[]',
    lease_until TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (account_id, profile_id, idempotency_key)
);

CREATE INDEX idx_memory_v2_tool_requests_scope ON memory_v2_tool_requests(account_id, profile_id, updated_at);

-- Failures of the memory compaction in a row, and whether it is halted.
CREATE TABLE memory_v2_compact_state (
    account_id TEXT NOT NULL,
    profile_id TEXT NOT NULL,
    failures INTEGER NOT NULL DEFAULT 0,
    stopped INTEGER NOT NULL DEFAULT 0 CHECK (stopped IN (0, 1)),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (account_id, profile_id)
);
