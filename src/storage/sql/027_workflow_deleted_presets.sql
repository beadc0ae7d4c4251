-- Preset workflows that the user deleted, so that re-seeding the presets does not bring them back.
CREATE TABLE IF NOT EXISTS workflow_deleted_presets (
    workflow_id TEXT PRIMARY KEY,
    workflow_name TEXT,
    deleted_at TEXT NOT NULL DEFAULT (datetime('now'))
);
