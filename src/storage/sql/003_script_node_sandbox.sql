-- Script-node sandbox: user nodes, their execution audit and the review queue of their outputs.
CREATE TABLE IF NOT EXISTS user_nodes (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    version TEXT NOT NULL DEFAULT '0.1.0',
    kind TEXT NOT NULL,
    source TEXT NOT NULL,
    inputs_schema TEXT NOT NULL,
    outputs_schema TEXT NOT NULL,
    description TEXT,
    generated_by TEXT NOT NULL,
    confirmed_by_user INTEGER NOT NULL DEFAULT 0,
    enabled INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_user_nodes_kind ON user_nodes(kind, enabled);

-- Inputs may hold personal data: only their hash is kept.
CREATE TABLE IF NOT EXISTS script_audit (
    id TEXT PRIMARY KEY,
    node_id TEXT NOT NULL,
    invoked_at TEXT NOT NULL DEFAULT (datetime('now')),
    input_hash TEXT,
    duration_ms INTEGER NOT NULL DEFAULT 0,
    fuel_used INTEGER NOT NULL DEFAULT 0,
    mem_peak_kb INTEGER NOT NULL DEFAULT 0,
    output_hash TEXT,
    routed_to TEXT NOT NULL,
    error TEXT
);

CREATE INDEX IF NOT EXISTS idx_script_audit_node ON script_audit(node_id, invoked_at);

-- A script's output never goes straight into a business table; it waits here for a decision.
CREATE TABLE IF NOT EXISTS script_review_queue (
    id TEXT PRIMARY KEY,
    audit_id TEXT NOT NULL,
    node_id TEXT NOT NULL,
    output_data TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    reviewed_by TEXT,
    reviewed_at TEXT,
    review_notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_script_review_status ON script_review_queue(status, created_at);
