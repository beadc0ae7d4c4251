-- Requirement clarification: assessments of a request and redacted summaries of its files.
CREATE TABLE IF NOT EXISTS help_think_assessments (
    id TEXT PRIMARY KEY,
    session_id TEXT REFERENCES chat_sessions(id) ON DELETE CASCADE,
    source_hash TEXT NOT NULL,
    assessment_json TEXT NOT NULL,
    clarity_score INTEGER NOT NULL,
    workflow_score INTEGER NOT NULL,
    total_score INTEGER NOT NULL,
    workflow_ready INTEGER NOT NULL DEFAULT 0,
    model TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_help_think_assessments_session ON help_think_assessments(session_id, updated_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_help_think_assessments_source ON help_think_assessments(session_id, source_hash);

CREATE TABLE IF NOT EXISTS help_think_file_summaries (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES chat_sessions(id) ON DELETE CASCADE,
    filename TEXT NOT NULL,
    file_ext TEXT,
    file_sha256 TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    redacted_summary TEXT NOT NULL,
    redaction_stats TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_help_think_file_summaries_session ON help_think_file_summaries(session_id, created_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_help_think_file_summaries_session_hash ON help_think_file_summaries(session_id, file_sha256);
