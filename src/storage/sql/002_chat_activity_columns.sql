-- Tool calls, token counts, streaming status, attachments and session activity.
-- Every new column is nullable or has a default, so existing rows need no backfill.
ALTER TABLE chat_messages ADD COLUMN tool_call_id TEXT;
ALTER TABLE chat_messages ADD COLUMN token_usage TEXT;
ALTER TABLE chat_messages ADD COLUMN status TEXT NOT NULL DEFAULT 'complete';
ALTER TABLE chat_messages ADD COLUMN attachments TEXT;
ALTER TABLE chat_sessions ADD COLUMN last_active_at TEXT;
ALTER TABLE chat_sessions ADD COLUMN message_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE chat_sessions ADD COLUMN status TEXT NOT NULL DEFAULT 'active';
