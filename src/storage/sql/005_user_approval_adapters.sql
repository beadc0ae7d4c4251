-- Approval adapters that a model writes for further vendors; unused until the user confirms them.
CREATE TABLE IF NOT EXISTS user_approval_adapters (
    id TEXT PRIMARY KEY,
    vendor TEXT NOT NULL UNIQUE,
    display_name TEXT NOT NULL,
    template_toml TEXT NOT NULL,
    description TEXT,
    generated_by TEXT NOT NULL,
    confirmed_by_user INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_user_approval_adapters_vendor ON user_approval_adapters(vendor);
CREATE INDEX IF NOT EXISTS idx_user_approval_adapters_confirmed ON user_approval_adapters(confirmed_by_user, vendor);
