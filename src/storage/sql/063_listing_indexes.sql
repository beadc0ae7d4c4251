-- A page of a listing costs its rows, not its table: each look-up a listed row makes has an
-- index. The session list finds each workflow's newest maintenance session (an active agent
-- session bound to a project), a history page the runs of its own messages, and a bug report
-- the audit rows of its runs, instead of reading every session, every run of the session or the
-- whole audit log for each row.
CREATE INDEX idx_chat_sessions_workflow_maintenance
    ON chat_sessions(workflow_id, status, adapter_kind, updated_at)
    WHERE workflow_id IS NOT NULL AND project_id IS NOT NULL;

CREATE INDEX idx_agent_runs_assistant_message
    ON agent_runs(assistant_message_id)
    WHERE assistant_message_id IS NOT NULL;

-- The expression is the report's own, so that a detail that is not JSON names no run instead of
-- failing the read (or this index).
CREATE INDEX idx_audit_log_agent_execution
    ON audit_log(CASE WHEN json_valid(detail) THEN json_extract(detail, '$.execution_id') END, created_at)
    WHERE action LIKE 'agent.%';
