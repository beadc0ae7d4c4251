-- Host-side record of the outside agent runtime: one agent session per chat session, one run
-- per prompt, and the link from chat messages to the runtime's entries. The runtime's own
-- session files stay with the runtime.
CREATE TABLE agent_sessions (
    id TEXT PRIMARY KEY,
    chat_session_id TEXT NOT NULL UNIQUE REFERENCES chat_sessions(id) ON DELETE CASCADE,
    runtime_session_id TEXT NOT NULL UNIQUE,
    runtime_session_path TEXT NOT NULL UNIQUE,
    working_directory TEXT NOT NULL,
    provider_id TEXT NOT NULL,
    account_id TEXT REFERENCES llm_provider_accounts(id) ON DELETE SET NULL,
    current_leaf_entry_id TEXT,
    runtime_package TEXT NOT NULL DEFAULT '@earendil-works/pi-coding-agent',
    runtime_version TEXT NOT NULL DEFAULT '0.81.1',
    resource_snapshot_hash TEXT NOT NULL,
    projection_cursor INTEGER NOT NULL DEFAULT 0,
    migration_status TEXT NOT NULL DEFAULT 'native' CHECK (migration_status IN ('native', 'migrated')),
    migration_error_code TEXT,
    status TEXT NOT NULL DEFAULT 'ready' CHECK (status IN (
        'starting', 'ready', 'busy', 'abort_requested', 'stopping', 'exited', 'faulted'
    )),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_agent_sessions_route ON agent_sessions(provider_id, account_id, updated_at DESC);

CREATE TABLE agent_runs (
    id TEXT PRIMARY KEY,
    agent_session_id TEXT NOT NULL REFERENCES agent_sessions(id) ON DELETE CASCADE,
    user_message_id TEXT REFERENCES chat_messages(id) ON DELETE SET NULL,
    assistant_message_id TEXT REFERENCES chat_messages(id) ON DELETE SET NULL,
    provider_id TEXT NOT NULL,
    account_id TEXT REFERENCES llm_provider_accounts(id) ON DELETE SET NULL,
    model_id TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'preparing'
        CHECK (status IN ('preparing', 'running', 'settled', 'aborted', 'failed')),
    resource_snapshot_hash TEXT NOT NULL,
    first_event_sequence INTEGER,
    last_event_sequence INTEGER,
    stop_reason TEXT,
    error_category TEXT,
    usage_json TEXT,
    duration_ms INTEGER,
    started_at TEXT,
    completed_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_agent_runs_session_created ON agent_runs(agent_session_id, created_at DESC);
CREATE INDEX idx_agent_runs_status_updated ON agent_runs(status, updated_at DESC);

ALTER TABLE chat_messages ADD COLUMN agent_session_id TEXT REFERENCES agent_sessions(id) ON DELETE SET NULL;
ALTER TABLE chat_messages ADD COLUMN agent_entry_id TEXT;

-- A runtime entry is projected into at most one message.
CREATE UNIQUE INDEX idx_chat_messages_agent_entry
    ON chat_messages(agent_session_id, agent_entry_id)
    WHERE agent_session_id IS NOT NULL AND agent_entry_id IS NOT NULL;

-- The new runtime cannot resume legacy executions: close the unfinished ones, keeping their history.
UPDATE ostrel_executions
SET status = 'retired_runtime',
    stop_reason = COALESCE(stop_reason, 'runtime_replaced'),
    updated_at = datetime('now'),
    completed_at = COALESCE(completed_at, datetime('now'))
WHERE status IN ('queued', 'starting', 'running', 'cancel_requested');
