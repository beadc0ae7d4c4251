-- The execution that asked the questions of a draft.
ALTER TABLE inquiry_drafts ADD COLUMN execution_id TEXT;

CREATE INDEX IF NOT EXISTS idx_inquiry_drafts_execution ON inquiry_drafts(session_id, execution_id);
