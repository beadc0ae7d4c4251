-- Local IM model served through the outside IM connector. It replaces the social-channel
-- tables, whose data is not carried over; a receipt keeps the counts of what was dropped.
CREATE TABLE IF NOT EXISTS im_migration_receipts (
    id TEXT PRIMARY KEY,
    source TEXT NOT NULL,
    account_count INTEGER NOT NULL,
    thread_count INTEGER NOT NULL,
    message_event_count INTEGER NOT NULL,
    outbox_count INTEGER NOT NULL,
    requires_rebind INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

INSERT INTO im_migration_receipts (
    id, source, account_count, thread_count, message_event_count, outbox_count
)
SELECT
    'social_channels_v1_to_local_im_v2',
    'local_social_channels_v1',
    (SELECT COUNT(*) FROM social_channel_accounts),
    (SELECT COUNT(*) FROM channel_thread_bindings),
    (SELECT COUNT(*) FROM channel_message_events),
    (SELECT COUNT(*) FROM channel_outbox)
WHERE NOT EXISTS (
    SELECT 1 FROM im_migration_receipts WHERE id = 'social_channels_v1_to_local_im_v2'
);

-- From the most dependent table to the accounts the others refer to.
DROP TABLE IF EXISTS channel_approval_bindings;
DROP TABLE IF EXISTS channel_task_bindings;
DROP TABLE IF EXISTS channel_outbox;
DROP TABLE IF EXISTS channel_message_events;
DROP TABLE IF EXISTS channel_thread_bindings;
DROP TABLE IF EXISTS social_channel_accounts;

CREATE TABLE IF NOT EXISTS im_accounts (
    id TEXT PRIMARY KEY,
    platform TEXT NOT NULL CHECK (platform IN ('wechat', 'lark', 'telegram', 'whatsapp')),
    provider TEXT NOT NULL,
    display_name_masked TEXT,
    config_json TEXT NOT NULL DEFAULT '{}',
    credential_ref TEXT,
    status TEXT NOT NULL DEFAULT 'unbound',
    last_error_code TEXT,
    last_connected_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (platform, provider)
);

CREATE TABLE IF NOT EXISTS im_runtime_state (
    id TEXT PRIMARY KEY CHECK (id = 'local'),
    install_status TEXT NOT NULL DEFAULT 'not_installed',
    process_status TEXT NOT NULL DEFAULT 'stopped',
    upstream_commit TEXT NOT NULL,
    runtime_version TEXT NOT NULL,
    last_error_code TEXT,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

INSERT OR IGNORE INTO im_runtime_state (id, upstream_commit, runtime_version)
VALUES ('local', 'bb2d5334583799ccce364d58a6ff7ea20f258a94', '1.0.0');

CREATE TABLE IF NOT EXISTS im_thread_bindings (
    id TEXT PRIMARY KEY,
    account_id TEXT REFERENCES im_accounts(id) ON DELETE SET NULL,
    platform TEXT NOT NULL CHECK (platform IN ('wechat', 'lark', 'telegram', 'whatsapp')),
    external_conversation_hash TEXT NOT NULL,
    chat_session_id TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (platform, external_conversation_hash)
);

CREATE TABLE IF NOT EXISTS im_delivery_events (
    id TEXT PRIMARY KEY,
    account_id TEXT REFERENCES im_accounts(id) ON DELETE SET NULL,
    platform TEXT NOT NULL CHECK (platform IN ('wechat', 'lark', 'telegram', 'whatsapp')),
    external_message_hash TEXT,
    external_conversation_hash TEXT NOT NULL,
    direction TEXT NOT NULL CHECK (direction IN ('inbound', 'outbound')),
    message_type TEXT NOT NULL,
    status TEXT NOT NULL,
    error_code TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_im_delivery_thread
    ON im_delivery_events(platform, external_conversation_hash, created_at);

CREATE TABLE IF NOT EXISTS im_trigger_rules (
    id TEXT PRIMARY KEY,
    account_id TEXT REFERENCES im_accounts(id) ON DELETE CASCADE,
    platform TEXT NOT NULL CHECK (platform IN ('wechat', 'lark', 'telegram', 'whatsapp')),
    rule_kind TEXT NOT NULL,
    config_json TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS im_model_routes (
    alias TEXT PRIMARY KEY,
    route_json TEXT,
    verified_at TEXT,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

INSERT OR IGNORE INTO im_model_routes (alias) VALUES
    ('ChatGPT'),
    ('doubao'),
    ('deepseek'),
    ('Kimi'),
    ('Xunfei'),
    ('deepseek-free'),
    ('302AI'),
    ('dify'),
    ('ollama'),
    ('tongyi'),
    ('claude'),
    ('pi');

CREATE TABLE IF NOT EXISTS im_command_audit (
    id TEXT PRIMARY KEY,
    command_name TEXT NOT NULL,
    platform TEXT,
    result_status TEXT NOT NULL,
    error_code TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS im_storage_consent (
    id TEXT PRIMARY KEY CHECK (id = 'local'),
    raw_message_storage_enabled INTEGER NOT NULL DEFAULT 0,
    retention_days INTEGER,
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    CHECK (retention_days IS NULL OR retention_days IN (7, 30, 90))
);

INSERT OR IGNORE INTO im_storage_consent (id, raw_message_storage_enabled, retention_days)
VALUES ('local', 0, 30);
