-- Generative-UI artifacts: owner-scoped component documents (never executable HTML or script)
-- and the payloads of their data bindings.
CREATE TABLE ui_artifacts (
    id TEXT PRIMARY KEY,
    owner_user_id TEXT,
    session_id TEXT NOT NULL,
    message_id TEXT,
    execution_id TEXT,
    workflow_id TEXT,
    schema_version INTEGER NOT NULL DEFAULT 1 CHECK (schema_version = 1),
    title TEXT NOT NULL,
    summary TEXT,
    status TEXT NOT NULL DEFAULT 'ready' CHECK (status IN ('draft', 'ready', 'failed', 'archived')),
    sequence INTEGER NOT NULL DEFAULT 0 CHECK (sequence >= 0),
    document_hash TEXT NOT NULL,
    document_json TEXT NOT NULL CHECK (length(document_json) <= 524288),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (session_id) REFERENCES chat_sessions(id) ON DELETE CASCADE,
    FOREIGN KEY (message_id) REFERENCES chat_messages(id) ON DELETE SET NULL
);

CREATE INDEX idx_ui_artifacts_owner_session
    ON ui_artifacts(COALESCE(owner_user_id, '__local__'), session_id, sequence DESC, updated_at DESC);
CREATE INDEX idx_ui_artifacts_message ON ui_artifacts(message_id) WHERE message_id IS NOT NULL;
CREATE INDEX idx_ui_artifacts_execution ON ui_artifacts(execution_id) WHERE execution_id IS NOT NULL;

CREATE TABLE ui_artifact_data (
    id TEXT PRIMARY KEY,
    artifact_id TEXT NOT NULL,
    owner_user_id TEXT,
    binding_id TEXT NOT NULL,
    content_type TEXT NOT NULL DEFAULT 'application/json' CHECK (content_type = 'application/json'),
    data_json TEXT NOT NULL CHECK (length(data_json) <= 1048576),
    data_hash TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (artifact_id, binding_id),
    FOREIGN KEY (artifact_id) REFERENCES ui_artifacts(id) ON DELETE CASCADE
);

CREATE INDEX idx_ui_artifact_data_owner_artifact
    ON ui_artifact_data(COALESCE(owner_user_id, '__local__'), artifact_id);
