-- Model routes: the user's provider accounts, the audit of requests sent with them, the single
-- default route and the route of each chat session. Secrets stay in the credential store.
CREATE TABLE IF NOT EXISTS llm_provider_accounts (
    id TEXT PRIMARY KEY,
    provider_id TEXT NOT NULL,
    display_name TEXT NOT NULL,
    auth_kind TEXT NOT NULL,
    non_secret_config_json TEXT NOT NULL DEFAULT '{}',
    secret_ref TEXT NOT NULL UNIQUE,
    enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
    verification_status TEXT NOT NULL DEFAULT 'unverified'
        CHECK (verification_status IN ('unverified', 'verified', 'failed')),
    last_tested_at TEXT,
    last_test_error_code TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_llm_provider_accounts_provider
    ON llm_provider_accounts(provider_id, enabled, updated_at DESC);

-- No prompt or answer text is stored.
CREATE TABLE IF NOT EXISTS llm_request_audit (
    id TEXT PRIMARY KEY,
    access_mode TEXT NOT NULL CHECK (access_mode IN ('byok', 'managed')),
    provider_id TEXT NOT NULL,
    account_id TEXT,
    model_id TEXT NOT NULL,
    latency_ms INTEGER NOT NULL,
    status TEXT NOT NULL,
    error_category TEXT,
    usage_json TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- The default route: no route, the managed gateway, or one of the user's accounts.
-- IS compares without NULLs, so a half-filled row cannot slip through as unknown.
CREATE TABLE IF NOT EXISTS llm_preferences (
    singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = 1),
    access_mode TEXT CHECK (access_mode IN ('byok', 'managed')),
    provider_id TEXT,
    account_id TEXT REFERENCES llm_provider_accounts(id) ON DELETE SET NULL,
    model_id TEXT,
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    CHECK (
        (access_mode IS NULL AND provider_id IS NULL AND account_id IS NULL AND model_id IS NULL)
        OR (access_mode IS 'managed' AND provider_id IS 'tarvex' AND account_id IS NULL
            AND model_id IS NOT NULL)
        OR (access_mode IS 'byok' AND provider_id IS NOT NULL AND account_id IS NOT NULL
            AND model_id IS NOT NULL)
    )
);

INSERT OR IGNORE INTO llm_preferences (singleton_id) VALUES (1);

-- Existing installations keep talking to the managed gateway with the model of the most
-- recently used session.
UPDATE llm_preferences
SET access_mode = 'managed',
    provider_id = 'tarvex',
    account_id = NULL,
    model_id = COALESCE(
        (SELECT s.llm_model FROM chat_sessions s ORDER BY s.updated_at DESC LIMIT 1),
        'deepseek-v4-flash'
    ),
    updated_at = datetime('now')
WHERE singleton_id = 1 AND EXISTS (SELECT 1 FROM chat_sessions);

-- NULL means the session follows the default route.
ALTER TABLE chat_sessions ADD COLUMN llm_access_mode TEXT CHECK (llm_access_mode IN ('byok', 'managed'));
ALTER TABLE chat_sessions ADD COLUMN llm_provider_id TEXT;
ALTER TABLE chat_sessions ADD COLUMN llm_account_id TEXT REFERENCES llm_provider_accounts(id) ON DELETE SET NULL;

UPDATE chat_sessions
SET llm_access_mode = 'managed', llm_provider_id = 'tarvex', llm_account_id = NULL;
