-- Run metadata of legacy executions.
ALTER TABLE ostrel_executions ADD COLUMN runtime_profile TEXT NOT NULL DEFAULT 'code_agent';
ALTER TABLE ostrel_executions ADD COLUMN route_reason TEXT;
ALTER TABLE ostrel_executions ADD COLUMN stop_reason TEXT;
ALTER TABLE ostrel_executions ADD COLUMN tool_counts TEXT;
ALTER TABLE ostrel_executions ADD COLUMN llm_turns INTEGER;

CREATE INDEX IF NOT EXISTS idx_ostrel_executions_runtime_profile_created
    ON ostrel_executions(runtime_profile, created_at DESC);
