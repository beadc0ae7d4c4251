-- The execution that resumed a subtask.
ALTER TABLE ostrel_subtasks ADD COLUMN resume_execution_id TEXT REFERENCES ostrel_executions(id) ON DELETE SET NULL;
ALTER TABLE ostrel_subtasks ADD COLUMN resumed_at TEXT;
