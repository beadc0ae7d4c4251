-- The registration ledger is retired: the plugin table is rebuilt without its reference, so
-- that imports write straight into it. Before this script runs, the runner turns every plugin
-- that carried a registration into a plain one, in the same transaction.
CREATE TABLE mcp_plugin_configs_v054 (
    plugin_id TEXT PRIMARY KEY,
    server_name TEXT NOT NULL,
    display_name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    category TEXT NOT NULL DEFAULT 'knowledge',
    provider TEXT NOT NULL DEFAULT 'unknown',
    official_status TEXT NOT NULL DEFAULT 'unknown',
    auth_type TEXT NOT NULL DEFAULT 'manual',
    permissions_json TEXT NOT NULL DEFAULT '[]',
    source_urls_json TEXT NOT NULL DEFAULT '[]',
    install_notes TEXT NOT NULL DEFAULT '',
    transport TEXT NOT NULL,
    command TEXT,
    args_json TEXT NOT NULL DEFAULT '[]',
    env_credential_refs TEXT NOT NULL DEFAULT '{}',
    non_secret_inputs_json TEXT NOT NULL DEFAULT '{}',
    approval_policy TEXT NOT NULL,
    risk_level TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'draft',
    auto_connect INTEGER NOT NULL DEFAULT 0,
    tool_count INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    enabled_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    source_kind TEXT NOT NULL DEFAULT 'market',
    launch_fingerprint TEXT
);

INSERT INTO mcp_plugin_configs_v054 (
    plugin_id, server_name, display_name, description, category, provider, official_status,
    auth_type, permissions_json, source_urls_json, install_notes, transport, command, args_json,
    env_credential_refs, non_secret_inputs_json, approval_policy, risk_level, status,
    auto_connect, tool_count, last_error, enabled_at, created_at, updated_at, source_kind,
    launch_fingerprint
)
SELECT
    plugin_id, server_name, display_name, description, category, provider, official_status,
    auth_type, permissions_json, source_urls_json, install_notes, transport, command, args_json,
    env_credential_refs, non_secret_inputs_json, approval_policy, risk_level, status,
    auto_connect, tool_count, last_error, enabled_at, created_at, updated_at, source_kind,
    launch_fingerprint
FROM mcp_plugin_configs;

DROP TABLE mcp_plugin_configs;

ALTER TABLE mcp_plugin_configs_v054 RENAME TO mcp_plugin_configs;

CREATE INDEX idx_mcp_plugin_configs_status ON mcp_plugin_configs(status);
CREATE INDEX idx_mcp_plugin_configs_source_kind ON mcp_plugin_configs(source_kind);

DROP TABLE mcp_plugin_registration_candidates;
