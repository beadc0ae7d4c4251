-- Subtasks that a legacy execution spawned from a tool call.
CREATE TABLE IF NOT EXISTS ostrel_subtasks (
    id TEXT PRIMARY KEY,
    root_execution_id TEXT NOT NULL REFERENCES ostrel_executions(id) ON DELETE CASCADE,
    project_id TEXT REFERENCES chat_projects(id) ON DELETE SET NULL,
    session_id TEXT NOT NULL REFERENCES chat_sessions(id) ON DELETE CASCADE,
    parent_tool_call_id TEXT,
    depth INTEGER NOT NULL DEFAULT 1,
    mode TEXT NOT NULL,
    execution_mode TEXT NOT NULL,
    status TEXT NOT NULL,
    task TEXT NOT NULL,
    focus_paths TEXT,
    max_rounds INTEGER NOT NULL DEFAULT 8,
    timeout_secs INTEGER NOT NULL DEFAULT 180,
    allow_nested_subtask INTEGER NOT NULL DEFAULT 0,
    summary TEXT,
    error TEXT,
    message_count INTEGER,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    started_at TEXT,
    completed_at TEXT,
    failed_at TEXT,
    cancelled_at TEXT,
    interrupted_at TEXT
);

CREATE INDEX IF NOT EXISTS idx_ostrel_subtasks_root_created ON ostrel_subtasks(root_execution_id, created_at ASC);
CREATE INDEX IF NOT EXISTS idx_ostrel_subtasks_status_updated ON ostrel_subtasks(status, updated_at DESC);
