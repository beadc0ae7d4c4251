-- The owning account of a session; NULL for sessions made without a signed-in user.
ALTER TABLE chat_sessions ADD COLUMN owner_user_id TEXT;

CREATE INDEX IF NOT EXISTS idx_chat_sessions_owner_status_updated ON chat_sessions(owner_user_id, status, updated_at);
