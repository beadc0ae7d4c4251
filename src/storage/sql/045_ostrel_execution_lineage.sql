-- Lineage of legacy executions. The root and parent stay nullable so that rows written before
-- this change remain readable; each of them becomes its own root and origin.
ALTER TABLE ostrel_executions ADD COLUMN root_execution_id TEXT REFERENCES ostrel_executions(id) ON DELETE SET NULL;
ALTER TABLE ostrel_executions ADD COLUMN parent_execution_id TEXT REFERENCES ostrel_executions(id) ON DELETE SET NULL;
ALTER TABLE ostrel_executions ADD COLUMN execution_scope TEXT NOT NULL DEFAULT 'ostrel';
ALTER TABLE ostrel_executions ADD COLUMN execution_sequence INTEGER NOT NULL DEFAULT 0;
ALTER TABLE ostrel_executions ADD COLUMN origin_kind TEXT NOT NULL DEFAULT 'ostrel';
ALTER TABLE ostrel_executions ADD COLUMN origin_id TEXT;

UPDATE ostrel_executions SET root_execution_id = id WHERE root_execution_id IS NULL;
UPDATE ostrel_executions SET origin_id = id WHERE origin_id IS NULL;

CREATE INDEX IF NOT EXISTS idx_ostrel_executions_root_sequence
    ON ostrel_executions(root_execution_id, execution_sequence, created_at, id);
CREATE INDEX IF NOT EXISTS idx_ostrel_executions_parent_created
    ON ostrel_executions(parent_execution_id, created_at, id);
