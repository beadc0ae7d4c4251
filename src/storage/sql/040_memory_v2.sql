-- Memory, second model. It replaces the experimental stores of 009, 011 and 018, whose data is
-- discarded. Dependent tables are dropped before the tables they refer to.
DROP TABLE IF EXISTS memory_facts_fts;
DROP TABLE IF EXISTS memory_fact_versions;
DROP TABLE IF EXISTS memory_facts;
DROP TABLE IF EXISTS memory_profiles;
DROP TABLE IF EXISTS memory_documents;
DROP TABLE IF EXISTS memory_usage_events;
DROP TABLE IF EXISTS memory_sync_outbox;
DROP TABLE IF EXISTS memory_provider_links;
DROP TABLE IF EXISTS memory_provider_state;
DROP TABLE IF EXISTS memory_spaces;
DROP TABLE IF EXISTS agent_memories;

ALTER TABLE chat_sessions ADD COLUMN memory_profile_id TEXT NOT NULL DEFAULT 'default';

-- Queries match this index with the same COALESCE expression.
CREATE INDEX idx_chat_sessions_memory_authorization
    ON chat_sessions(COALESCE(owner_user_id, '__local__'), memory_profile_id, project_id, updated_at);

-- A missing row means the defaults below.
CREATE TABLE memory_v2_settings (
    account_id TEXT NOT NULL,
    profile_id TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
    review_enabled INTEGER NOT NULL DEFAULT 1 CHECK (review_enabled IN (0, 1)),
    session_search_enabled INTEGER NOT NULL DEFAULT 1 CHECK (session_search_enabled IN (0, 1)),
    skill_learning_enabled INTEGER NOT NULL DEFAULT 1 CHECK (skill_learning_enabled IN (0, 1)),
    notification_level TEXT NOT NULL DEFAULT 'brief' CHECK (notification_level IN ('off', 'brief', 'detailed')),
    review_turn_interval INTEGER NOT NULL DEFAULT 10 CHECK (review_turn_interval BETWEEN 1 AND 100),
    user_capacity_chars INTEGER NOT NULL DEFAULT 1375 CHECK (user_capacity_chars BETWEEN 1 AND 100000),
    memory_capacity_chars INTEGER NOT NULL DEFAULT 2200 CHECK (memory_capacity_chars BETWEEN 1 AND 100000),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (account_id, profile_id)
);

CREATE TABLE memory_v2_entries (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    profile_id TEXT NOT NULL,
    surface TEXT NOT NULL DEFAULT 'desktop',
    project_id TEXT,
    workspace_id TEXT,
    kind TEXT NOT NULL CHECK (kind IN ('user', 'memory')),
    status TEXT NOT NULL CHECK (status IN ('pending', 'active', 'disabled', 'rejected', 'archived', 'deleted')),
    content TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    confidence INTEGER NOT NULL DEFAULT 80 CHECK (confidence BETWEEN 0 AND 100),
    provenance TEXT NOT NULL DEFAULT 'manual',
    source_session_id TEXT,
    source_message_id TEXT,
    revision INTEGER NOT NULL DEFAULT 1,
    scan_status TEXT NOT NULL DEFAULT 'clean' CHECK (scan_status IN ('clean', 'redacted', 'blocked')),
    scan_reasons TEXT NOT NULL DEFAULT '[]',
    approved_at TEXT,
    deleted_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (account_id, profile_id, kind, content_hash)
);

CREATE INDEX idx_memory_v2_entries_scope
    ON memory_v2_entries(profile_id, account_id, project_id, workspace_id, status, kind, updated_at);

-- No reference to the entry: the trail stays when an entry is purged.
CREATE TABLE memory_v2_journey (
    id TEXT PRIMARY KEY,
    profile_id TEXT NOT NULL,
    account_id TEXT NOT NULL,
    entry_id TEXT,
    event_type TEXT NOT NULL,
    actor TEXT NOT NULL,
    reason TEXT,
    metadata TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_memory_v2_journey_scope ON memory_v2_journey(profile_id, account_id, created_at DESC);

CREATE TABLE memory_v2_review_state (
    account_id TEXT NOT NULL,
    profile_id TEXT NOT NULL,
    eligible_user_turns INTEGER NOT NULL DEFAULT 0,
    tool_calls INTEGER NOT NULL DEFAULT 0,
    consecutive_failures INTEGER NOT NULL DEFAULT 0,
    last_review_at TEXT,
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (account_id, profile_id)
);

-- Content hashes of purged entries, which a restore or import must not bring back.
CREATE TABLE memory_v2_tombstones (
    id TEXT PRIMARY KEY,
    profile_id TEXT NOT NULL,
    account_id TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    deleted_at TEXT NOT NULL DEFAULT (datetime('now')),
    revision INTEGER NOT NULL
);

-- Full-text index of every chat message for the session search; it keeps its own copy of the
-- text, and the triggers below keep it in step with chat_messages.
CREATE VIRTUAL TABLE chat_messages_fts USING fts5(
    message_id UNINDEXED,
    session_id UNINDEXED,
    role UNINDEXED,
    content,
    tokenize = 'unicode61 remove_diacritics 2'
);

INSERT INTO chat_messages_fts (message_id, session_id, role, content)
SELECT id, session_id, role, content FROM chat_messages;

CREATE TRIGGER chat_messages_fts_insert
AFTER INSERT ON chat_messages
BEGIN
    INSERT INTO chat_messages_fts (message_id, session_id, role, content)
    VALUES (NEW.id, NEW.session_id, NEW.role, NEW.content);
END;

CREATE TRIGGER chat_messages_fts_update
AFTER UPDATE OF content, role, session_id ON chat_messages
BEGIN
    DELETE FROM chat_messages_fts WHERE message_id = OLD.id;
    INSERT INTO chat_messages_fts (message_id, session_id, role, content)
    VALUES (NEW.id, NEW.session_id, NEW.role, NEW.content);
END;

CREATE TRIGGER chat_messages_fts_delete
AFTER DELETE ON chat_messages
BEGIN
    DELETE FROM chat_messages_fts WHERE message_id = OLD.id;
END;

-- Settings of the retired memory stores.
DELETE FROM node_config WHERE node_id IN ('__memory__', '__memory_semantic__');
