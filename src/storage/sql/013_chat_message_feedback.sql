-- The user's rating of an assistant message, at most one per message.
CREATE TABLE IF NOT EXISTS chat_message_feedback (
    message_id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    rating TEXT NOT NULL CHECK (rating IN ('up', 'down')),
    surface TEXT NOT NULL DEFAULT 'desktop',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (message_id) REFERENCES chat_messages(id) ON DELETE CASCADE,
    FOREIGN KEY (session_id) REFERENCES chat_sessions(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_chat_message_feedback_session ON chat_message_feedback(session_id, updated_at);
