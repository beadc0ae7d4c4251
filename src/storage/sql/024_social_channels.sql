-- First model of IM channels. External ids of users and conversations are kept only as hashes.
CREATE TABLE IF NOT EXISTS social_channel_accounts (
    id TEXT PRIMARY KEY,
    owner_user_id TEXT NOT NULL,
    platform TEXT NOT NULL,
    provider_account_id_hash TEXT NOT NULL,
    display_name_masked TEXT,
    status TEXT NOT NULL,
    credential_ref TEXT,
    last_seen_at TEXT,
    last_inbound_at TEXT,
    last_outbound_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE(owner_user_id, platform),
    UNIQUE(platform, provider_account_id_hash)
);

CREATE TABLE IF NOT EXISTS channel_thread_bindings (
    id TEXT PRIMARY KEY,
    owner_user_id TEXT NOT NULL,
    account_id TEXT NOT NULL,
    platform TEXT NOT NULL,
    external_conversation_id_hash TEXT NOT NULL,
    chat_session_id TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE(account_id, external_conversation_id_hash),
    FOREIGN KEY(account_id) REFERENCES social_channel_accounts(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_channel_thread_bindings_owner ON channel_thread_bindings(owner_user_id, account_id, status);

CREATE TABLE IF NOT EXISTS channel_message_events (
    id TEXT PRIMARY KEY,
    owner_user_id TEXT NOT NULL,
    account_id TEXT NOT NULL,
    platform TEXT NOT NULL,
    external_message_id TEXT NOT NULL,
    external_conversation_id_hash TEXT NOT NULL,
    direction TEXT NOT NULL,
    message_type TEXT NOT NULL,
    dedupe_key TEXT NOT NULL,
    chat_session_id TEXT,
    task_id TEXT,
    status TEXT NOT NULL,
    preview TEXT,
    content_hash TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE(account_id, dedupe_key),
    FOREIGN KEY(account_id) REFERENCES social_channel_accounts(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_channel_message_events_owner_thread
    ON channel_message_events(owner_user_id, account_id, external_conversation_id_hash, created_at);

CREATE TABLE IF NOT EXISTS channel_outbox (
    id TEXT PRIMARY KEY,
    owner_user_id TEXT NOT NULL,
    account_id TEXT NOT NULL,
    platform TEXT NOT NULL,
    external_conversation_id_hash TEXT NOT NULL,
    context_token_ref TEXT,
    payload_json TEXT NOT NULL,
    idempotency_key TEXT NOT NULL,
    status TEXT NOT NULL,
    retry_count INTEGER NOT NULL DEFAULT 0,
    next_retry_at TEXT,
    last_error TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE(account_id, idempotency_key),
    FOREIGN KEY(account_id) REFERENCES social_channel_accounts(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_channel_outbox_pending ON channel_outbox(status, next_retry_at, created_at);

CREATE TABLE IF NOT EXISTS channel_task_bindings (
    id TEXT PRIMARY KEY,
    owner_user_id TEXT NOT NULL,
    account_id TEXT NOT NULL,
    chat_session_id TEXT NOT NULL,
    channel_message_event_id TEXT,
    task_type TEXT NOT NULL,
    task_id TEXT NOT NULL,
    status TEXT NOT NULL,
    last_event_key TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE(owner_user_id, account_id, task_type, task_id),
    FOREIGN KEY(account_id) REFERENCES social_channel_accounts(id) ON DELETE CASCADE
);

-- Only the hash of the one-time token that answers an approval is kept.
CREATE TABLE IF NOT EXISTS channel_approval_bindings (
    id TEXT PRIMARY KEY,
    owner_user_id TEXT NOT NULL,
    account_id TEXT NOT NULL,
    chat_session_id TEXT NOT NULL,
    approval_id TEXT NOT NULL,
    risk_level TEXT NOT NULL,
    allowed_in_wechat INTEGER NOT NULL DEFAULT 0,
    one_time_token_hash TEXT,
    expires_at TEXT NOT NULL,
    status TEXT NOT NULL,
    used_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE(owner_user_id, account_id, approval_id),
    FOREIGN KEY(account_id) REFERENCES social_channel_accounts(id) ON DELETE CASCADE
);
