-- Memory is local-only. The settings table is rebuilt with exactly the columns it had when it
-- was created, keeping every row; columns that development builds added are dropped.
DROP TABLE IF EXISTS memory_v2_provider;

CREATE TABLE memory_v2_settings_local_only (
    account_id TEXT NOT NULL,
    profile_id TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
    review_enabled INTEGER NOT NULL DEFAULT 1 CHECK (review_enabled IN (0, 1)),
    session_search_enabled INTEGER NOT NULL DEFAULT 1 CHECK (session_search_enabled IN (0, 1)),
    skill_learning_enabled INTEGER NOT NULL DEFAULT 1 CHECK (skill_learning_enabled IN (0, 1)),
    notification_level TEXT NOT NULL DEFAULT 'brief' CHECK (notification_level IN ('off', 'brief', 'detailed')),
    review_turn_interval INTEGER NOT NULL DEFAULT 10 CHECK (review_turn_interval BETWEEN 1 AND 100),
    user_capacity_chars INTEGER NOT NULL DEFAULT 1375 CHECK (user_capacity_chars BETWEEN 1 AND 100000),
    memory_capacity_chars INTEGER NOT NULL DEFAULT 2200 CHECK (memory_capacity_chars BETWEEN 1 AND 100000),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (account_id, profile_id)
);

INSERT INTO memory_v2_settings_local_only (
    account_id, profile_id, enabled, review_enabled, session_search_enabled,
    skill_learning_enabled, notification_level, review_turn_interval,
    user_capacity_chars, memory_capacity_chars, updated_at
)
SELECT
    account_id, profile_id, enabled, review_enabled, session_search_enabled,
    skill_learning_enabled, notification_level, review_turn_interval,
    user_capacity_chars, memory_capacity_chars, updated_at
FROM memory_v2_settings;

DROP TABLE memory_v2_settings;

ALTER TABLE memory_v2_settings_local_only RENAME TO memory_v2_settings;
