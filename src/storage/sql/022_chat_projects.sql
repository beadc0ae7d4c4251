-- Local projects; sessions bound to a project and an adapter.
CREATE TABLE IF NOT EXISTS chat_projects (
    id TEXT PRIMARY KEY,
    owner_user_id TEXT,
    name TEXT NOT NULL,
    root_path TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    last_opened_at TEXT
);

-- Rows without an owner all count as one owner, so they cannot share a folder either.
CREATE UNIQUE INDEX IF NOT EXISTS idx_chat_projects_owner_root_path
    ON chat_projects(COALESCE(owner_user_id, '__legacy__'), root_path);
CREATE INDEX IF NOT EXISTS idx_chat_projects_owner_status_updated ON chat_projects(owner_user_id, status, updated_at);

-- A REFERENCES column can be added only because its default is NULL.
ALTER TABLE chat_sessions ADD COLUMN project_id TEXT REFERENCES chat_projects(id) ON DELETE SET NULL;
ALTER TABLE chat_sessions ADD COLUMN adapter_kind TEXT NOT NULL DEFAULT 'tarvex';
ALTER TABLE chat_sessions ADD COLUMN adapter_session_id TEXT;

CREATE INDEX IF NOT EXISTS idx_chat_sessions_project_status_updated
    ON chat_sessions(owner_user_id, project_id, status, updated_at);
