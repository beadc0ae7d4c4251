-- One verified answer: a run over three sources (a web page, the test's local document and a
-- local file outside every allowed place), three claims and their evidence. The test fills in
-- the local document's path, its body hash, its span's excerpt and the excerpt's hash (the
-- words between at-signs) before loading it.
INSERT INTO chat_projects (id, name, root_path) VALUES ('p1', 'P', '/nowhere');
INSERT INTO chat_sessions (id, title) VALUES ('s1', 'S');
INSERT INTO chat_messages (id, session_id, role, content) VALUES ('m1', 's1', 'assistant', 'answer');
INSERT INTO ostrel_executions (id, project_id, session_id, assistant_message_id, status, working_dir, prompt_sha256)
    VALUES ('x1', 'p1', 's1', 'm1', 'completed', '/nowhere', 'h');
INSERT INTO true_source_runs (id, execution_id, session_id, message_id, mode, policy_version, status, verified_at)
    VALUES ('r1', 'x1', 's1', 'm1', 'sourced', 'v1', 'accepted', '2026-01-02 03:04:05');

INSERT INTO true_sources (id, run_id, source_kind, canonical_locator, display_title, publisher, authority_level,
                          published_at, content_sha256, body_sha256, extractor_version, checked_at)
    VALUES ('src-web', 'r1', 'web', 'https://example.org/a', 'A page', 'Example', 'official', '2025-05-06', 'c',
            NULL, 'e1', '2026-01-02 03:00:00');
INSERT INTO true_sources (id, run_id, source_kind, canonical_locator, content_sha256, body_sha256,
                          extractor_version, checked_at)
    VALUES ('src-local', 'r1', 'local_document', '@LOCAL_PATH@', 'c', '@BODY_SHA256@', 'e1', '2026-01-02 03:00:01');
INSERT INTO true_sources (id, run_id, source_kind, canonical_locator, content_sha256, body_sha256,
                          extractor_version, checked_at)
    VALUES ('src-etc', 'r1', 'local_document', '/etc/hostname', 'c', 'x', 'e1', '2026-01-02 03:00:02');

INSERT INTO true_source_spans (id, source_id, locator_kind, locator_value, excerpt_text, excerpt_sha256, content_sha256)
    VALUES ('span-web', 'src-web', 'page', '1', 'web words', 'w', 'c');
INSERT INTO true_source_spans (id, source_id, locator_kind, locator_value, excerpt_text, excerpt_sha256, content_sha256)
    VALUES ('span-local', 'src-local', 'line', 'L2-L3', '@EXCERPT@', '@EXCERPT_SHA256@', 'c');
INSERT INTO true_source_spans (id, source_id, locator_kind, locator_value, excerpt_text, excerpt_sha256, content_sha256)
    VALUES ('span-etc', 'src-etc', 'line', 'L1', 'host', 'e', 'c');

-- Inserted as c3, c2, c1: c3 has no position and comes first, then c1 before c2 by id.
INSERT INTO true_source_claims (id, run_id, claim_text, claim_kind, criticality, verdict, reason_code, answer_start)
    VALUES ('c3', 'r1', 'third', 'fact', 'critical', 'supported', NULL, NULL);
INSERT INTO true_source_claims (id, run_id, claim_text, claim_kind, criticality, verdict, reason_code, answer_start)
    VALUES ('c2', 'r1', 'second', 'inference', 'ordinary', 'partially_supported', 'weak', 5);
INSERT INTO true_source_claims (id, run_id, claim_text, claim_kind, criticality, verdict, reason_code, answer_start)
    VALUES ('c1', 'r1', 'first', 'advice', 'ordinary', 'unsupported', NULL, 5);

-- span-local backs c3 twice, as "supports" and as "context".
INSERT INTO true_source_claim_evidence (claim_id, span_id, relation) VALUES ('c3', 'span-web', 'supports');
INSERT INTO true_source_claim_evidence (claim_id, span_id, relation) VALUES ('c3', 'span-local', 'supports');
INSERT INTO true_source_claim_evidence (claim_id, span_id, relation) VALUES ('c3', 'span-local', 'context');
INSERT INTO true_source_claim_evidence (claim_id, span_id, relation) VALUES ('c1', 'span-local', 'conflicts');
INSERT INTO true_source_claim_evidence (claim_id, span_id, relation) VALUES ('c2', 'span-etc', 'supports');
