-- Workflow versions: a workflow row becomes a template head with a working copy, and
-- revisions keep snapshots of its versions.
ALTER TABLE workflows ADD COLUMN status TEXT NOT NULL DEFAULT 'draft';
ALTER TABLE workflows ADD COLUMN current_draft_revision_id TEXT;
ALTER TABLE workflows ADD COLUMN current_published_revision_id TEXT;
ALTER TABLE workflows ADD COLUMN draft_document TEXT;
ALTER TABLE workflows ADD COLUMN created_from_chat_session_id TEXT;

CREATE TABLE IF NOT EXISTS workflow_revisions (
    id TEXT PRIMARY KEY,
    workflow_id TEXT NOT NULL REFERENCES workflows(id),
    version_number INTEGER NOT NULL,
    parent_revision_id TEXT,
    snapshot_json TEXT NOT NULL,
    note TEXT,
    source_chat_session_id TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE(workflow_id, version_number)
);

CREATE INDEX IF NOT EXISTS idx_workflow_revisions_workflow ON workflow_revisions(workflow_id, version_number DESC);

ALTER TABLE workflow_runs ADD COLUMN revision_id TEXT;
ALTER TABLE workflow_runs ADD COLUMN run_kind TEXT NOT NULL DEFAULT 'manual';
ALTER TABLE workflow_runs_detail ADD COLUMN input_data TEXT;
ALTER TABLE chat_sessions ADD COLUMN workflow_id TEXT;
ALTER TABLE chat_sessions ADD COLUMN revision_id TEXT;

-- The working copy of an existing workflow is built from its graph. A graph that is not valid
-- JSON counts as one without nodes and edges, so one damaged row cannot block every start.
UPDATE workflows
SET draft_document = json_object(
    'name', name,
    'description', COALESCE(description, ''),
    'nodes', COALESCE(CASE WHEN json_valid(dag) THEN json_extract(dag, '$.nodes') END, json_array()),
    'connections', COALESCE(CASE WHEN json_valid(dag) THEN json_extract(dag, '$.edges') END, json_array()),
    'settings', json_object(),
    'tests', json_array(),
    'openQuestions', json_array()
)
WHERE draft_document IS NULL;

INSERT INTO workflow_revisions (
    id, workflow_id, version_number, parent_revision_id, snapshot_json, note, created_at, updated_at
)
SELECT
    'legacy:' || w.id || ':v1',
    w.id,
    1,
    NULL,
    w.draft_document,
    'legacy import',
    COALESCE(w.created_at, datetime('now')),
    COALESCE(w.updated_at, datetime('now'))
FROM workflows w
WHERE NOT EXISTS (SELECT 1 FROM workflow_revisions r WHERE r.workflow_id = w.id);

UPDATE workflows
SET current_draft_revision_id = 'legacy:' || id || ':v1'
WHERE current_draft_revision_id IS NULL;

UPDATE workflows
SET current_published_revision_id = current_draft_revision_id
WHERE current_published_revision_id IS NULL;

UPDATE workflow_runs
SET revision_id = (
    SELECT w.current_draft_revision_id FROM workflows w WHERE w.id = workflow_runs.workflow_id
)
WHERE revision_id IS NULL;
