-- MCP plugin configurations and their lifecycle events. Secret values never enter these
-- tables: a configuration holds only ids of connector_credentials rows.
CREATE TABLE IF NOT EXISTS mcp_plugin_configs (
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
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_mcp_plugin_configs_status ON mcp_plugin_configs(status);

-- No reference to the plugin: its events outlive it.
CREATE TABLE IF NOT EXISTS mcp_plugin_events (
    id TEXT PRIMARY KEY,
    plugin_id TEXT,
    action TEXT NOT NULL,
    status TEXT NOT NULL,
    message TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_mcp_plugin_events_created_at ON mcp_plugin_events(created_at);
