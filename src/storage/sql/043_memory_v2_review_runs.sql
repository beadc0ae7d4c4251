-- One row per background review of conversations.
CREATE TABLE memory_v2_review_runs (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    profile_id TEXT NOT NULL,
    session_id TEXT,
    trigger_kind TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('completed', 'failed')),
    prompt_tokens INTEGER NOT NULL DEFAULT 0,
    completion_tokens INTEGER NOT NULL DEFAULT 0,
    total_tokens INTEGER NOT NULL DEFAULT 0,
    candidate_count INTEGER NOT NULL DEFAULT 0,
    approved_count INTEGER NOT NULL DEFAULT 0,
    rejected_count INTEGER NOT NULL DEFAULT 0,
    duplicate_count INTEGER NOT NULL DEFAULT 0,
    interception_count INTEGER NOT NULL DEFAULT 0,
    notification_level TEXT NOT NULL CHECK (notification_level IN ('off', 'brief', 'detailed')),
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_memory_v2_review_runs_scope ON memory_v2_review_runs(account_id, profile_id, created_at DESC);
