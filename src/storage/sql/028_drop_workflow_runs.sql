-- Workflows no longer run as a graph of steps; the run history is discarded.
-- Detail rows go first: they refer to their run without an ON DELETE action.
DROP TABLE IF EXISTS workflow_runs_detail;
DROP TABLE IF EXISTS workflow_runs;
ALTER TABLE workflows DROP COLUMN dag;
