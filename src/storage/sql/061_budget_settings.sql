-- Thresholds of the user-node promotion offers, one decimal integer per key. Nothing in the
-- program writes them yet; a key without a row takes its default.
CREATE TABLE IF NOT EXISTS budget_settings (
    setting_key TEXT PRIMARY KEY,
    setting_value TEXT NOT NULL
);
