-- External memory provider: links, outbox of index tasks and provider state.
CREATE TABLE IF NOT EXISTS memory_provider_links (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    local_kind TEXT NOT NULL CHECK (local_kind IN ('agent_memory', 'memory_fact', 'file_text')),
    local_id TEXT NOT NULL,
    provider_memory_id TEXT NOT NULL,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE(provider, local_kind, local_id)
);

CREATE INDEX IF NOT EXISTS idx_memory_provider_links_local ON memory_provider_links(local_kind, local_id);

CREATE TABLE IF NOT EXISTS memory_sync_outbox (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    task_type TEXT NOT NULL CHECK (task_type IN (
        'index_upsert_memory', 'index_delete_memory', 'index_upsert_fact', 'index_delete_fact',
        'index_upsert_file', 'index_delete_file', 'rebuild_collection', 'clear_provider'
    )),
    local_kind TEXT CHECK (local_kind IN ('agent_memory', 'memory_fact', 'file_text')),
    local_id TEXT,
    payload_json TEXT NOT NULL DEFAULT '{}',
    idempotency_key TEXT NOT NULL UNIQUE,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'running', 'done', 'failed')),
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    next_run_at TEXT NOT NULL DEFAULT (datetime('now')),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_memory_sync_outbox_status_next_run ON memory_sync_outbox(status, next_run_at, created_at);

CREATE TABLE IF NOT EXISTS memory_provider_state (
    provider TEXT PRIMARY KEY,
    enabled INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'disabled',
    component_version TEXT,
    vector_store TEXT,
    last_health_at TEXT,
    last_rebuild_at TEXT,
    pending_count INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
