-- Two-phase ledger of MCP server registrations: installing the package, registering the
-- plugin, the handshake and tool discovery are recorded as separate facts.
CREATE TABLE IF NOT EXISTS mcp_plugin_registration_candidates (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    source_kind TEXT NOT NULL CHECK (source_kind IN (
        'catalog', 'registry', 'remote_http', 'npm', 'pypi', 'local_executable'
    )),
    requested_spec_json TEXT NOT NULL,
    resolved_spec_json TEXT NOT NULL,
    proposal_digest TEXT NOT NULL,
    approval_summary TEXT NOT NULL,
    target_plugin_id TEXT NOT NULL,
    package_manager TEXT,
    package_name TEXT,
    exact_version TEXT,
    ownership TEXT NOT NULL DEFAULT 'none' CHECK (ownership IN ('none', 'preexisting', 'installed_by_tarvex')),
    status TEXT NOT NULL CHECK (status IN (
        'proposed', 'installing', 'registered', 'failed', 'rejected', 'expired'
    )),
    error_stage TEXT,
    error_code TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    expires_at TEXT NOT NULL,
    decided_at TEXT,
    completed_at TEXT,
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (session_id, proposal_digest)
);

CREATE INDEX IF NOT EXISTS idx_mcp_registration_candidates_status
    ON mcp_plugin_registration_candidates(status, expires_at);
CREATE INDEX IF NOT EXISTS idx_mcp_registration_candidates_plugin
    ON mcp_plugin_registration_candidates(target_plugin_id, created_at);

ALTER TABLE mcp_plugin_configs ADD COLUMN registration_id TEXT REFERENCES mcp_plugin_registration_candidates(id);
ALTER TABLE mcp_plugin_configs ADD COLUMN source_kind TEXT NOT NULL DEFAULT 'market';
ALTER TABLE mcp_plugin_configs ADD COLUMN launch_fingerprint TEXT;

CREATE UNIQUE INDEX IF NOT EXISTS idx_mcp_plugin_configs_registration_id
    ON mcp_plugin_configs(registration_id) WHERE registration_id IS NOT NULL;
