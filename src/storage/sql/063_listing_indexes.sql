-- A page of a listing costs its rows, not its table: each look-up a listed row makes has an
-- index. The session list finds each workflow's newest maintenance session (an active agent
-- session bound to a project), and a history page the runs of its own messages, instead of
-- reading every session or every run of the session for each page.
CREATE INDEX idx_chat_sessions_workflow_maintenance
    ON chat_sessions(workflow_id, status, adapter_kind, updated_at)
    WHERE workflow_id IS NOT NULL AND project_id IS NOT NULL;

CREATE INDEX idx_agent_runs_assistant_message
    ON agent_runs(assistant_message_id)
    WHERE assistant_message_id IS NOT NULL;
