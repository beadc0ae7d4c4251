-- Source-verified answers: a run checks the claims of one answer against sources, sources
-- yield excerpts, evidence links claims to excerpts, users give feedback on claims.
CREATE TABLE IF NOT EXISTS true_source_runs (
    id TEXT PRIMARY KEY,
    execution_id TEXT NOT NULL REFERENCES ostrel_executions(id) ON DELETE CASCADE,
    session_id TEXT NOT NULL REFERENCES chat_sessions(id) ON DELETE CASCADE,
    message_id TEXT REFERENCES chat_messages(id) ON DELETE CASCADE,
    mode TEXT NOT NULL CHECK (mode IN ('none', 'sourced', 'high_assurance')),
    policy_version TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('collecting', 'verifying', 'accepted', 'abstained', 'failed')),
    search_count INTEGER NOT NULL DEFAULT 0 CHECK (search_count >= 0),
    read_count INTEGER NOT NULL DEFAULT 0 CHECK (read_count >= 0),
    verify_count INTEGER NOT NULL DEFAULT 0 CHECK (verify_count >= 0),
    repair_count INTEGER NOT NULL DEFAULT 0 CHECK (repair_count >= 0),
    search_ms INTEGER NOT NULL DEFAULT 0 CHECK (search_ms >= 0),
    read_ms INTEGER NOT NULL DEFAULT 0 CHECK (read_ms >= 0),
    generate_ms INTEGER NOT NULL DEFAULT 0 CHECK (generate_ms >= 0),
    verify_ms INTEGER NOT NULL DEFAULT 0 CHECK (verify_ms >= 0),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    verified_at TEXT
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_true_source_runs_execution ON true_source_runs(execution_id);
CREATE INDEX IF NOT EXISTS idx_true_source_runs_message ON true_source_runs(message_id);
CREATE INDEX IF NOT EXISTS idx_true_source_runs_session_created ON true_source_runs(session_id, created_at DESC);

CREATE TABLE IF NOT EXISTS true_sources (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES true_source_runs(id) ON DELETE CASCADE,
    source_kind TEXT NOT NULL CHECK (source_kind IN ('web', 'public_pdf', 'local_document')),
    canonical_locator TEXT NOT NULL,
    display_title TEXT,
    publisher TEXT,
    authority_level TEXT NOT NULL DEFAULT 'unknown'
        CHECK (authority_level IN ('primary', 'official', 'secondary', 'unknown')),
    published_at TEXT,
    effective_at TEXT,
    applicable_region TEXT,
    content_sha256 TEXT NOT NULL,
    body_sha256 TEXT,
    etag TEXT,
    last_modified TEXT,
    extractor_version TEXT NOT NULL,
    checked_at TEXT NOT NULL DEFAULT (datetime('now')),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (run_id, canonical_locator)
);

CREATE INDEX IF NOT EXISTS idx_true_sources_run ON true_sources(run_id);
CREATE INDEX IF NOT EXISTS idx_true_sources_content_hash ON true_sources(content_sha256);
CREATE INDEX IF NOT EXISTS idx_true_sources_body_hash ON true_sources(body_sha256);

CREATE TABLE IF NOT EXISTS true_source_spans (
    id TEXT PRIMARY KEY,
    source_id TEXT NOT NULL REFERENCES true_sources(id) ON DELETE CASCADE,
    locator_kind TEXT NOT NULL CHECK (locator_kind IN (
        'page', 'paragraph', 'section', 'line', 'sheet_range', 'slide', 'document'
    )),
    locator_value TEXT NOT NULL,
    excerpt_text TEXT,
    excerpt_sha256 TEXT NOT NULL,
    content_sha256 TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (source_id, locator_kind, locator_value, excerpt_sha256)
);

CREATE INDEX IF NOT EXISTS idx_true_source_spans_source ON true_source_spans(source_id);
CREATE INDEX IF NOT EXISTS idx_true_source_spans_hash ON true_source_spans(excerpt_sha256);

CREATE TABLE IF NOT EXISTS true_source_claims (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES true_source_runs(id) ON DELETE CASCADE,
    claim_text TEXT NOT NULL,
    claim_kind TEXT NOT NULL CHECK (claim_kind IN ('fact', 'inference', 'advice')),
    criticality TEXT NOT NULL CHECK (criticality IN ('ordinary', 'critical')),
    verdict TEXT NOT NULL CHECK (verdict IN (
        'supported', 'partially_supported', 'conflicting', 'unsupported', 'source_changed', 'unable'
    )),
    reason_code TEXT,
    answer_start INTEGER,
    answer_end INTEGER,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    verified_at TEXT
);

CREATE INDEX IF NOT EXISTS idx_true_source_claims_run ON true_source_claims(run_id);
CREATE INDEX IF NOT EXISTS idx_true_source_claims_status ON true_source_claims(verdict, criticality);

CREATE TABLE IF NOT EXISTS true_source_claim_evidence (
    claim_id TEXT NOT NULL REFERENCES true_source_claims(id) ON DELETE CASCADE,
    span_id TEXT NOT NULL REFERENCES true_source_spans(id) ON DELETE CASCADE,
    relation TEXT NOT NULL CHECK (relation IN ('supports', 'conflicts', 'context')),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (claim_id, span_id, relation)
);

CREATE INDEX IF NOT EXISTS idx_true_source_claim_evidence_span ON true_source_claim_evidence(span_id);

CREATE TABLE IF NOT EXISTS true_source_feedback (
    id TEXT PRIMARY KEY,
    claim_id TEXT NOT NULL REFERENCES true_source_claims(id) ON DELETE CASCADE,
    reason TEXT NOT NULL CHECK (reason IN (
        'citation_error', 'source_outdated', 'source_not_supporting', 'source_changed', 'other'
    )),
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_true_source_feedback_claim ON true_source_feedback(claim_id, created_at DESC);
