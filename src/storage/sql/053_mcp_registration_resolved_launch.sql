-- Facts resolved at installation (absolute launch paths, ownership) go here, never over the
-- launch description that the approval digest covers.
ALTER TABLE mcp_plugin_registration_candidates ADD COLUMN materialized_spec_json TEXT;
