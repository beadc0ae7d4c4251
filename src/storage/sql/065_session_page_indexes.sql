-- A page costs its rows, not the sessions table. The memory page's session browse walks the
-- profile's sessions newest first and stops at its page, instead of reading every session of the
-- profile to sort them; a workflow's own chat sessions, which belong to no project, are found by
-- their workflow instead of by a walk of every session.
CREATE INDEX idx_chat_sessions_memory_recent
    ON chat_sessions(COALESCE(owner_user_id, '__local__'), memory_profile_id, updated_at);

CREATE INDEX idx_chat_sessions_workflow_recent
    ON chat_sessions(workflow_id, updated_at)
    WHERE workflow_id IS NOT NULL;
