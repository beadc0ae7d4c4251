-- User-node maturity, scope and lifecycle; one-off cowork sessions; their archives.
ALTER TABLE user_nodes ADD COLUMN maturity TEXT NOT NULL DEFAULT 'experimental'
    CHECK (maturity IN ('experimental', 'beta', 'production', 'mandatory_human'));
ALTER TABLE user_nodes ADD COLUMN scope TEXT NOT NULL DEFAULT 'ad-hoc'
    CHECK (scope IN ('ad-hoc', 'library-candidate', 'recurring-rare'));
ALTER TABLE user_nodes ADD COLUMN recurrence TEXT
    CHECK (recurrence IS NULL OR recurrence IN ('yearly', 'half-yearly', 'quarterly'));
ALTER TABLE user_nodes ADD COLUMN execution_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE user_nodes ADD COLUMN last_output_schema_hash TEXT;
ALTER TABLE user_nodes ADD COLUMN recent_schema_hashes TEXT;
ALTER TABLE user_nodes ADD COLUMN promoted_at TEXT;
ALTER TABLE user_nodes ADD COLUMN promoted_from TEXT;
ALTER TABLE user_nodes ADD COLUMN promotion_offered_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE user_nodes ADD COLUMN last_promotion_offered_at TEXT;
ALTER TABLE user_nodes ADD COLUMN promotion_decision TEXT
    CHECK (promotion_decision IS NULL OR promotion_decision IN ('pending', 'accepted', 'declined', 'blocked'));
ALTER TABLE user_nodes ADD COLUMN compliance_status TEXT NOT NULL DEFAULT 'active'
    CHECK (compliance_status IN ('active', 'needs_review', 'invalid'));
ALTER TABLE user_nodes ADD COLUMN legal_basis TEXT;
ALTER TABLE user_nodes ADD COLUMN legal_review_due_at TEXT;
ALTER TABLE user_nodes ADD COLUMN expires_at TEXT;
ALTER TABLE user_nodes ADD COLUMN deprecated_at TEXT;

-- A rule across two columns cannot be added to an existing table as a CHECK, so two triggers
-- keep it: a production or mandatory-human node may not be ad-hoc.
CREATE TRIGGER IF NOT EXISTS trg_user_nodes_maturity_scope_insert
BEFORE INSERT ON user_nodes
FOR EACH ROW
WHEN NEW.maturity IN ('production', 'mandatory_human') AND NEW.scope = 'ad-hoc'
BEGIN
    SELECT RAISE(ABORT, 'production/mandatory_human 节点禁止 ad-hoc scope（ADR-016 禁止事项）');
END;

CREATE TRIGGER IF NOT EXISTS trg_user_nodes_maturity_scope_update
BEFORE UPDATE ON user_nodes
FOR EACH ROW
WHEN NEW.maturity IN ('production', 'mandatory_human') AND NEW.scope = 'ad-hoc'
BEGIN
    SELECT RAISE(ABORT, 'production/mandatory_human 节点禁止 ad-hoc scope（ADR-016 禁止事项）');
END;

CREATE TABLE IF NOT EXISTS node_lifecycle_events (
    event_id TEXT PRIMARY KEY,
    node_id TEXT NOT NULL,
    event_type TEXT NOT NULL CHECK (event_type IN (
        'created', 'promoted', 'demoted', 'compliance_marked_review',
        'compliance_marked_invalid', 'broken', 'deprecated'
    )),
    from_maturity TEXT,
    to_maturity TEXT,
    reason TEXT,
    actor TEXT NOT NULL CHECK (actor IN ('user', 'system')),
    occurred_at TEXT NOT NULL,
    metadata TEXT,
    FOREIGN KEY (node_id) REFERENCES user_nodes(id)
);

CREATE INDEX IF NOT EXISTS idx_node_lifecycle_node_time ON node_lifecycle_events(node_id, occurred_at DESC);

ALTER TABLE chat_sessions ADD COLUMN is_ephemeral INTEGER NOT NULL DEFAULT 0;
ALTER TABLE chat_sessions ADD COLUMN ephemeral_decided_at TEXT;
ALTER TABLE chat_sessions ADD COLUMN ephemeral_outcome TEXT
    CHECK (ephemeral_outcome IS NULL OR ephemeral_outcome IN (
        'kept_90d', 'archived', 'selective_kept', 'discarded'
    ));

CREATE TABLE IF NOT EXISTS archives (
    archive_id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    archived_at TEXT NOT NULL,
    title TEXT NOT NULL,
    summary TEXT NOT NULL,
    tags TEXT,
    file_path TEXT NOT NULL,
    file_sha256 TEXT NOT NULL,
    related_node_ids TEXT,
    llm_calls_count INTEGER NOT NULL,
    tokens_used INTEGER NOT NULL,
    duration_seconds INTEGER NOT NULL,
    outcome TEXT NOT NULL CHECK (outcome IN ('archived', 'selective_kept', 'discarded'))
);

CREATE INDEX IF NOT EXISTS idx_archives_user_time ON archives(tenant_id, user_id, archived_at DESC);
CREATE INDEX IF NOT EXISTS idx_archives_title ON archives(title);
