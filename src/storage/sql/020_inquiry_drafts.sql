-- The answers given so far to an agent's questions, at most one draft per session.
CREATE TABLE IF NOT EXISTS inquiry_drafts (
    session_id TEXT PRIMARY KEY,
    request_json TEXT NOT NULL,
    answers_json TEXT NOT NULL,
    current_index INTEGER NOT NULL DEFAULT 0,
    collapsed INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_inquiry_drafts_updated ON inquiry_drafts(updated_at);
