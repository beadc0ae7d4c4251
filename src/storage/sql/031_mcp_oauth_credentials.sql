-- Non-secret OAuth metadata of remote MCP servers. Tokens and client secrets live only in
-- the system credential store, under the reference kept in credential_id.
CREATE TABLE IF NOT EXISTS mcp_oauth_credentials (
    plugin_id TEXT PRIMARY KEY,
    authorization_server_url TEXT NOT NULL,
    client_id TEXT NOT NULL DEFAULT '',
    granted_scopes_json TEXT NOT NULL DEFAULT '[]',
    has_client_secret INTEGER NOT NULL DEFAULT 0,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    credential_id TEXT NOT NULL,
    token_received_at INTEGER,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
