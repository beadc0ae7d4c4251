-- Recompute the summary columns of every session that has messages; sessions without
-- messages keep theirs.
UPDATE chat_sessions
SET
    message_count = (
        SELECT COUNT(*) FROM chat_messages m WHERE m.session_id = chat_sessions.id
    ),
    last_active_at = COALESCE(
        (SELECT MAX(m.created_at) FROM chat_messages m WHERE m.session_id = chat_sessions.id),
        last_active_at
    ),
    updated_at = COALESCE(
        (SELECT MAX(m.created_at) FROM chat_messages m WHERE m.session_id = chat_sessions.id),
        updated_at
    )
WHERE EXISTS (SELECT 1 FROM chat_messages m WHERE m.session_id = chat_sessions.id);
