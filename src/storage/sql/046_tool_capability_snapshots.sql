-- Immutable versions of tool capability schemas, so that a workflow bound to a tool keeps the
-- schema it was bound with after the tool changes.
CREATE TABLE IF NOT EXISTS tool_capability_snapshots (
    capability_id TEXT NOT NULL,
    capability_version TEXT NOT NULL,
    schema_hash TEXT NOT NULL,
    llm_alias TEXT NOT NULL,
    source_tag TEXT,
    availability TEXT NOT NULL CHECK (availability IN ('available', 'unavailable', 'needs_review')),
    descriptor_json TEXT NOT NULL CHECK (json_valid(descriptor_json)),
    node_json TEXT NOT NULL CHECK (json_valid(node_json)),
    is_current INTEGER NOT NULL DEFAULT 1 CHECK (is_current IN (0, 1)),
    first_seen_at TEXT NOT NULL DEFAULT (datetime('now')),
    last_seen_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (capability_id, capability_version, schema_hash)
);

CREATE INDEX IF NOT EXISTS idx_tool_capability_snapshots_last_seen
    ON tool_capability_snapshots(capability_id, last_seen_at DESC);
-- At most one current snapshot per capability.
CREATE UNIQUE INDEX IF NOT EXISTS idx_tool_capability_snapshots_current
    ON tool_capability_snapshots(capability_id) WHERE is_current = 1;
