-- Goals that an agent pursues step by step; at most one is active at a time.
-- Their times are ISO 8601 with milliseconds and a Z.
CREATE TABLE IF NOT EXISTS agent_goals (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    description TEXT,
    status TEXT NOT NULL CHECK (status IN ('active', 'completed', 'blocked', 'cancelled')),
    success_criteria TEXT NOT NULL,
    plan_steps TEXT NOT NULL,
    current_step_index INTEGER NOT NULL DEFAULT 0 CHECK (current_step_index >= 0),
    blocked_reason TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    completed_at TEXT
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_goals_single_active ON agent_goals(status) WHERE status = 'active';
CREATE INDEX IF NOT EXISTS idx_agent_goals_updated_at ON agent_goals(updated_at);
