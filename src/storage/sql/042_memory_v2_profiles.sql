-- Memory profiles. A session keeps the profile that was active when it was created, so that
-- switching the profile cannot change a conversation in progress.
CREATE TABLE memory_v2_profiles (
    account_id TEXT NOT NULL,
    profile_id TEXT NOT NULL,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (account_id, profile_id)
);

-- The active profile must exist, and cannot be deleted while it is active.
CREATE TABLE memory_v2_active_profiles (
    account_id TEXT PRIMARY KEY,
    profile_id TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (account_id, profile_id)
        REFERENCES memory_v2_profiles(account_id, profile_id) ON DELETE RESTRICT
);

CREATE TRIGGER chat_sessions_bind_active_memory_profile
AFTER INSERT ON chat_sessions
BEGIN
    UPDATE chat_sessions
    SET memory_profile_id = COALESCE(
        (
            SELECT a.profile_id
            FROM memory_v2_active_profiles a
            WHERE a.account_id = COALESCE(NEW.owner_user_id, '__local__')
        ),
        'default'
    )
    WHERE rowid = NEW.rowid;
END;
