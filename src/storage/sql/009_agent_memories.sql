-- First agent memory: remembered summaries with tags.
CREATE TABLE IF NOT EXISTS agent_memories (
    id TEXT PRIMARY KEY,
    source_session_id TEXT REFERENCES chat_sessions(id) ON DELETE SET NULL,
    summary TEXT NOT NULL,
    tags TEXT NOT NULL DEFAULT '[]',
    confidence INTEGER NOT NULL DEFAULT 80,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_agent_memories_enabled_updated ON agent_memories(enabled, updated_at);
CREATE INDEX IF NOT EXISTS idx_agent_memories_source_session ON agent_memories(source_session_id, created_at);
