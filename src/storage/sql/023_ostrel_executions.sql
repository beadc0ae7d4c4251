-- Executions of the legacy code agent in a project. Only the prompt's hash is kept.
CREATE TABLE IF NOT EXISTS ostrel_executions (
    id TEXT PRIMARY KEY,
    owner_user_id TEXT,
    project_id TEXT NOT NULL REFERENCES chat_projects(id) ON DELETE CASCADE,
    session_id TEXT NOT NULL REFERENCES chat_sessions(id) ON DELETE CASCADE,
    user_message_id TEXT REFERENCES chat_messages(id) ON DELETE SET NULL,
    assistant_message_id TEXT REFERENCES chat_messages(id) ON DELETE SET NULL,
    status TEXT NOT NULL,
    working_dir TEXT NOT NULL,
    prompt_sha256 TEXT NOT NULL,
    prompt_chars INTEGER NOT NULL DEFAULT 0,
    output_summary TEXT,
    stderr_tail TEXT,
    exit_code INTEGER,
    duration_ms INTEGER,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    started_at TEXT,
    cancel_requested_at TEXT,
    completed_at TEXT,
    cancelled_at TEXT
);

CREATE INDEX IF NOT EXISTS idx_ostrel_executions_project_created ON ostrel_executions(project_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_ostrel_executions_session_created ON ostrel_executions(session_id, created_at DESC);
-- At most one active execution per project.
CREATE UNIQUE INDEX IF NOT EXISTS idx_ostrel_executions_project_active
    ON ostrel_executions(project_id)
    WHERE status IN ('starting', 'running', 'cancel_requested');
