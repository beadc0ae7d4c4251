-- Space-based memory with a full-text index of its facts.
CREATE TABLE IF NOT EXISTS memory_spaces (
    id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    customer_id TEXT NOT NULL,
    document_id TEXT NOT NULL,
    mode TEXT NOT NULL DEFAULT 'local_only' CHECK (mode IN ('local_only', 'cloud_synced')),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (tenant_id, customer_id, document_id)
);

CREATE INDEX IF NOT EXISTS idx_memory_spaces_scope ON memory_spaces(tenant_id, customer_id, document_id);

CREATE TABLE IF NOT EXISTS memory_documents (
    id TEXT PRIMARY KEY,
    space_id TEXT NOT NULL REFERENCES memory_spaces(id) ON DELETE CASCADE,
    title TEXT NOT NULL,
    content_hash TEXT,
    source_kind TEXT NOT NULL DEFAULT 'document',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_memory_documents_space ON memory_documents(space_id, updated_at);

CREATE TABLE IF NOT EXISTS memory_facts (
    id TEXT PRIMARY KEY,
    space_id TEXT NOT NULL REFERENCES memory_spaces(id) ON DELETE CASCADE,
    document_id TEXT REFERENCES memory_documents(id) ON DELETE SET NULL,
    content TEXT NOT NULL,
    confidence INTEGER NOT NULL DEFAULT 80,
    version INTEGER NOT NULL DEFAULT 1,
    is_latest INTEGER NOT NULL DEFAULT 1 CHECK (is_latest IN (0, 1)),
    enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
    deleted_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_memory_facts_space_latest ON memory_facts(space_id, is_latest, enabled, updated_at);

CREATE TABLE IF NOT EXISTS memory_fact_versions (
    id TEXT PRIMARY KEY,
    fact_id TEXT NOT NULL REFERENCES memory_facts(id) ON DELETE CASCADE,
    version INTEGER NOT NULL,
    content TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (fact_id, version)
);

CREATE TABLE IF NOT EXISTS memory_profiles (
    space_id TEXT PRIMARY KEY REFERENCES memory_spaces(id) ON DELETE CASCADE,
    static_summary TEXT NOT NULL DEFAULT '',
    dynamic_summary TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS memory_usage_events (
    id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    space_id TEXT,
    event_type TEXT NOT NULL CHECK (event_type IN (
        'memory_extract_llm', 'memory_index_write', 'memory_search',
        'memory_profile_refresh', 'memory_cloud_sync'
    )),
    quantity INTEGER NOT NULL DEFAULT 1,
    idempotency_key TEXT NOT NULL UNIQUE,
    synced_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_memory_usage_events_tenant_created ON memory_usage_events(tenant_id, created_at);

-- The index keeps its own copy of the text; its writers fill it, no trigger does.
CREATE VIRTUAL TABLE IF NOT EXISTS memory_facts_fts USING fts5(fact_id UNINDEXED, space_id UNINDEXED, content);
