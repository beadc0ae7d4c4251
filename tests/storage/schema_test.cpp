// The schema that the migration scripts lay down: its objects, the constraints that refuse bad
// rows, the cascades, the triggers, and the data conversions that older databases go through.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/lifecycle/legacy_registrations.hpp"
#include "storage/migration_runner.hpp"
#include "storage/migrations.hpp"
#include "storage/sqlite.hpp"
#include "storage_fixture.hpp"

namespace tarvex::storage {
namespace {

using testing::StorageTest;

// Builds databases with the migration scripts and checks the result through SQL. Tests of the
// current schema let the engine create the database and reopen it on a connection of their own;
// upgrade tests stop the list at an older version, insert rows that release could hold, and run
// the rest. Answers are reduced to text by a few helpers, so that tables of cases can pair a query
// with an expected string. Cases that change a shared database run inside a savepoint and are
// rolled back.
std::string value_text(Value const& value)
{
    if (std::holds_alternative<Null>(value))
        return "NULL";
    if (auto const* number = std::get_if<std::int64_t>(&value))
        return std::to_string(*number);
    // std::to_string writes a double with six decimals, so 0.5 becomes "0.500000". Expected
    // strings for a real column would have to be written that way.
    if (auto const* real = std::get_if<double>(&value))
        return std::to_string(*real);
    if (auto const* text = std::get_if<std::string>(&value))
        return *text;
    return "<blob>";
}

// Every row's first column as text.
std::vector<std::string> column(Connection& connection, std::string const& sql)
{
    // A failed query is reported with its SQL and gives an empty list, so the caller goes on and
    // its own comparison fails too.
    auto rows = connection.query(sql);
    EXPECT_TRUE(rows.has_value()) << sql << ": " << (rows ? "" : rows.error().message());
    std::vector<std::string> values;
    if (rows)
        for (auto const& row : *rows)
            values.push_back(value_text(row.at(0)));
    return values;
}

// The first row's first column as text.
std::string scalar(Connection& connection, std::string const& sql)
{
    // Two answers look alike but differ: a row whose value is NULL gives "NULL", while no row at
    // all gives "<no row>" and a failure. Further rows are ignored, so a query that should
    // describe several rows has to gather them into one value.
    auto values = column(connection, sql);
    EXPECT_FALSE(values.empty()) << sql;
    return values.empty() ? "<no row>" : values.front();
}

void exec(Connection& connection, std::string const& sql)
{
    // ASSERT_TRUE leaves only this helper, not the test that called it. After a failed setup the
    // test goes on, and the failures that follow may be mere consequences of the first one.
    auto done = connection.execute_script(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message();
}

std::vector<std::string> column_names(Connection& connection, std::string const& table)
{
    // The column id is the position in the table, so the order of the names is part of what
    // callers compare. The table name is pasted into the SQL and must be a plain literal from the
    // test.
    return column(connection, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

// The migrations up to and including `last`, to build the database of an older release.
std::span<Migration const> migrations_through(std::string_view last)
{
    auto all = migrations();
    // The comparison is on text, which works because the versions have three digits each. The
    // given version need not exist: "030" would end the list after "028", since "029" and "030"
    // are not in it.
    auto end = std::find_if(all.begin(), all.end(), [&](Migration const& m) { return m.version > last; });
    return all.first(static_cast<std::size_t>(end - all.begin()));
}

class SchemaTest : public StorageTest {
protected:
    // A database built by the engine from nothing, reopened on a write connection of our own.
    Connection fresh_database()
    {
        // The engine is closed before the file is opened again, so that the test's connection has
        // the database to itself. If the engine failed to open, the next line creates an empty
        // file and the test fails on its first missing table.
        auto engine = open_engine();
        if (engine)
            engine->close();
        return open_connection();
    }

    Connection open_connection()
    {
        auto opened = Connection::open(database(), OpenMode::ReadWriteCreate);
        // GoogleTest's fatal assertions work only in functions that return void, so a failed open
        // is thrown instead. The framework reports the exception as a failure of the running test.
        if (!opened)
            throw std::runtime_error(opened.error().message());
        return std::move(*opened);
    }

    void migrate(Connection& connection, std::span<Migration const> list,
                 std::span<dispatch::MigrationHook const> hooks = {})
    {
        // Versions that are already recorded are skipped, so a test can pass the complete list to
        // a database stopped at an older version and have just the rest applied. As in exec, a
        // failure ends this helper and not the test.
        auto ran = run_migrations(connection, list, hooks);
        ASSERT_TRUE(ran.has_value()) << ran.error().message();
    }
};

TEST(MigrationListTest, VersionsAscendWithTheDocumentedGaps)
{
    // The numbers are written out here independently of the list: 001 to 056 without four gaps
    // makes 52, and five later ones make 57. A new migration has to be added to this test as well.
    std::vector<std::string> expected;
    for (int version = 1; version <= 56; ++version)
        if (version != 29 && version != 30 && version != 33 && version != 39) {
            // Three digits and the terminating zero fill the buffer exactly; version 7 becomes
            // "007".
            char text[4];
            std::snprintf(text, sizeof text, "%03d", version);
            expected.emplace_back(text);
        }
    expected.emplace_back("061"); // the promotion thresholds of user nodes
    expected.emplace_back("062"); // the search index reads the messages' text where it is stored
    expected.emplace_back("063"); // an index for each look-up a listed row makes
    expected.emplace_back("064"); // listings read their pages in order
    expected.emplace_back("065"); // the session browse and a workflow's sessions cost their page
    std::vector<std::string> actual;
    for (auto const& migration : migrations()) {
        actual.emplace_back(migration.version);
        EXPECT_FALSE(migration.name.empty()) << migration.version;
        EXPECT_FALSE(migration.sql.empty()) << migration.version;
    }
    // Comparing the vectors in order covers missing, extra, repeated and misplaced versions at
    // once. The order matters because the helpers that cut the list by version rely on it being
    // ascending.
    EXPECT_EQ(actual, expected);
}

TEST(MigrationListTest, OnlyTheFirstScriptRunsOutsideATransaction)
{
    // The runner leaves a script that mentions the word in any case, even in a comment, outside
    // its transaction; a stray mention would make a failing script leave half its work behind.
    for (auto const& migration : migrations()) {
        std::string upper(migration.sql);
        // The parameter is an unsigned char because std::toupper is undefined for negative values,
        // which bytes of non-ASCII text can be where char is signed.
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        bool mentions = upper.find("PRAGMA") != std::string::npos;
        EXPECT_EQ(mentions, migration.version == "001") << migration.version;
    }
}

TEST_F(SchemaTest, FreshDatabaseHoldsExactlyTheCurrentObjects)
{
    auto connection = fresh_database();
    // Objects that later scripts drop (run history, the old memory and IM tables, the
    // registration ledger, the clarification tables) must be gone, so the match is exact.
    std::set<std::pair<std::string, std::string>> expected;
    // FTS5 creates the _data, _idx, _docsize and _config tables by itself for an index. They
    // appear in sqlite_master like ordinary tables, so an exact comparison has to name them.
    for (auto const* table : {
             "_migrations", "node_registry", "node_rules", "node_config", "workflows", "tasks", "boards",
             "chat_sessions", "chat_messages", "reference_data", "adapters", "audit_log", "api_call_log",
             "attachments", "connector_credentials", "user_nodes", "script_audit", "script_review_queue",
             "node_lifecycle_events", "archives", "user_approval_adapters", "workflow_revisions",
             "confirmation_requests", "agent_goals", "chat_message_feedback", "mcp_plugin_configs",
             "mcp_plugin_events", "inquiry_drafts", "chat_projects", "ostrel_executions",
             "workflow_deleted_presets", "mcp_oauth_credentials", "ostrel_subtasks", "memory_v2_settings",
             "memory_v2_entries", "memory_v2_journey", "memory_v2_review_state", "memory_v2_tombstones",
             "memory_v2_tool_requests", "memory_v2_compact_state", "memory_v2_profiles",
             "memory_v2_active_profiles", "memory_v2_review_runs", "tool_capability_snapshots", "ui_artifacts",
             "ui_artifact_data", "true_source_runs", "true_sources", "true_source_spans", "true_source_claims",
             "true_source_claim_evidence", "true_source_feedback", "llm_provider_accounts", "llm_request_audit",
             "llm_preferences", "agent_sessions", "agent_runs", "im_migration_receipts", "im_accounts",
             "im_runtime_state", "im_thread_bindings", "im_delivery_events", "im_trigger_rules",
             "im_model_routes", "im_command_audit", "im_storage_consent", "budget_settings",
             // The search index and its shadow tables; no _content: it reads the messages' text
             // through the view below instead of keeping its own.
             "chat_messages_fts", "chat_messages_fts_data", "chat_messages_fts_idx", "chat_messages_fts_docsize",
             "chat_messages_fts_config"})
        expected.emplace("table", table);
    // Objects are held as pairs of type and name. A view that turned into a table of the same name
    // would therefore show up twice, once as missing and once as unexpected.
    expected.emplace("view", "chat_messages_fts_source");
    // Indexes that SQLite makes for PRIMARY KEY and UNIQUE clauses are not listed, since their
    // names begin with "sqlite_" and the query below leaves those out. What stands here was
    // created by an explicit statement.
    for (auto const* index : {
             "idx_node_rules_category", "idx_chat_messages_session", "idx_user_nodes_kind", "idx_script_audit_node",
             "idx_script_review_status", "idx_node_lifecycle_node_time", "idx_archives_user_time",
             "idx_archives_title", "idx_user_approval_adapters_vendor", "idx_user_approval_adapters_confirmed",
             "idx_workflow_revisions_workflow", "idx_confirmation_requests_status_created",
             "idx_confirmation_requests_source", "idx_agent_goals_single_active", "idx_agent_goals_updated_at",
             "idx_chat_message_feedback_session", "idx_mcp_plugin_configs_status", "idx_mcp_plugin_events_created_at",
             "idx_inquiry_drafts_updated", "idx_chat_sessions_owner_status_updated",
             "idx_chat_projects_owner_root_path", "idx_chat_projects_owner_status_updated",
             "idx_chat_sessions_project_status_updated", "idx_ostrel_executions_project_created",
             "idx_ostrel_executions_session_created", "idx_ostrel_executions_project_active",
             "idx_ostrel_subtasks_root_created", "idx_ostrel_subtasks_status_updated", "idx_inquiry_drafts_execution",
             "idx_ostrel_executions_runtime_profile_created", "idx_chat_sessions_memory_authorization",
             "idx_memory_v2_entries_scope", "idx_memory_v2_entries_updated", "idx_memory_v2_journey_scope",
             "idx_memory_v2_tool_requests_scope",
             "idx_memory_v2_review_runs_scope", "idx_ostrel_executions_root_sequence",
             "idx_ostrel_executions_parent_created", "idx_tool_capability_snapshots_last_seen",
             "idx_tool_capability_snapshots_current", "idx_ui_artifacts_owner_session", "idx_ui_artifacts_message",
             "idx_ui_artifacts_execution", "idx_ui_artifact_data_owner_artifact", "idx_true_source_runs_execution",
             "idx_true_source_runs_message_created", "idx_true_source_runs_session_created", "idx_true_sources_run",
             "idx_true_sources_content_hash", "idx_true_sources_body_hash", "idx_true_source_spans_source",
             "idx_true_source_spans_hash", "idx_true_source_claims_run", "idx_true_source_claims_status",
             "idx_true_source_claim_evidence_span", "idx_true_source_feedback_claim",
             "idx_llm_provider_accounts_provider", "idx_agent_sessions_route", "idx_agent_runs_session_created",
             "idx_agent_runs_status_updated", "idx_chat_messages_agent_entry", "idx_im_delivery_thread",
             "idx_mcp_plugin_configs_source_kind", "idx_chat_sessions_workflow_maintenance",
             "idx_agent_runs_assistant_message", "idx_audit_log_agent_execution",
             "idx_chat_sessions_memory_recent", "idx_chat_sessions_workflow_recent"})
        expected.emplace("index", index);
    // Dropping a table also drops its triggers and indexes, so a script that rebuilds a table has
    // to create them again. A forgotten one would be reported by this comparison as missing.
    for (auto const* trigger : {"trg_user_nodes_maturity_scope_insert", "trg_user_nodes_maturity_scope_update",
                                "chat_messages_fts_insert", "chat_messages_fts_update", "chat_messages_fts_delete",
                                "chat_sessions_bind_active_memory_profile"})
        expected.emplace("trigger", trigger);

    // An underscore matches any character in LIKE, so it is escaped to exclude just the names that
    // begin with "sqlite_", which SQLite keeps for itself.
    auto rows = connection.query("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    std::set<std::pair<std::string, std::string>> actual;
    for (auto const& row : *rows)
        actual.emplace(value_text(row.at(0)), value_text(row.at(1)));

    // set_difference needs sorted input, which std::set gives by iterating in order. The two
    // directions are computed separately so that each differing object gets a failure of its own,
    // in place of two long lists that do not match.
    std::vector<std::pair<std::string, std::string>> missing, unexpected;
    std::ranges::set_difference(expected, actual, std::back_inserter(missing));
    std::ranges::set_difference(actual, expected, std::back_inserter(unexpected));
    for (auto const& [type, name] : missing)
        ADD_FAILURE() << "missing " << type << " " << name;
    for (auto const& [type, name] : unexpected)
        ADD_FAILURE() << "unexpected " << type << " " << name;

    // One record for each script: a larger number would mean a version recorded twice, a smaller
    // one a script that ran without leaving its record.
    EXPECT_EQ(scalar(connection, "SELECT COUNT(*) FROM _migrations"), std::to_string(migrations().size()));
    EXPECT_EQ(scalar(connection, "PRAGMA journal_mode"), "wal");
}

TEST_F(SchemaTest, TablesThatManyScriptsExtendEndWithTheirColumnsInOrder)
{
    auto connection = fresh_database();
    struct Case {
        char const* table;
        std::vector<std::string> columns;
    };
    // ALTER TABLE ADD COLUMN puts a new column at the end, so these orders follow from the order
    // of the scripts. A rebuilt table gets its order from its new CREATE statement, and a copy
    // that relies on positions would put values in the wrong columns if the two disagreed.
    std::vector<Case> const cases = {
        {"chat_sessions",
         {"id", "title", "created_at", "updated_at", "last_active_at", "message_count", "status", "is_ephemeral",
          "ephemeral_decided_at", "ephemeral_outcome", "workflow_id", "revision_id", "llm_model", "thinking_type",
          "reasoning_effort", "owner_user_id", "project_id", "adapter_kind", "adapter_session_id",
          "memory_profile_id", "llm_access_mode", "llm_provider_id", "llm_account_id"}},
        {"chat_messages",
         {"id", "session_id", "role", "content", "tool_calls", "created_at", "tool_call_id", "token_usage", "status",
          "attachments", "content_blocks", "message_kind", "metadata", "reasoning_duration_ms", "agent_session_id",
          "agent_entry_id"}},
        // "dag" is dropped once workflows stop running as graphs.
        {"workflows",
         {"id", "name", "description", "trigger_type", "trigger_config", "is_preset", "created_at", "updated_at",
          "status", "current_draft_revision_id", "current_published_revision_id", "draft_document",
          "created_from_chat_session_id"}},
        // Rebuilt without the retired registration reference.
        {"mcp_plugin_configs",
         {"plugin_id", "server_name", "display_name", "description", "category", "provider", "official_status",
          "auth_type", "permissions_json", "source_urls_json", "install_notes", "transport", "command", "args_json",
          "env_credential_refs", "non_secret_inputs_json", "approval_policy", "risk_level", "status",
          "auto_connect", "tool_count", "last_error", "enabled_at", "created_at", "updated_at", "source_kind",
          "launch_fingerprint"}},
        {"ostrel_executions",
         {"id", "owner_user_id", "project_id", "session_id", "user_message_id", "assistant_message_id", "status",
          "working_dir", "prompt_sha256", "prompt_chars", "output_summary", "stderr_tail", "exit_code",
          "duration_ms", "created_at", "updated_at", "started_at", "cancel_requested_at", "completed_at",
          "cancelled_at", "permission_mode", "client_assistant_message_id", "client_user_message_id",
          "runtime_profile", "route_reason", "stop_reason", "tool_counts", "llm_turns", "root_execution_id",
          "parent_execution_id", "execution_scope", "execution_sequence", "origin_kind", "origin_id"}},
        {"memory_v2_settings",
         {"account_id", "profile_id", "enabled", "review_enabled", "session_search_enabled",
          "skill_learning_enabled", "notification_level", "review_turn_interval", "user_capacity_chars",
          "memory_capacity_chars", "updated_at"}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(column_names(connection, c.table), c.columns) << c.table;
}

TEST_F(SchemaTest, NewRowsTakeTheDocumentedDefaults)
{
    auto connection = fresh_database();
    // The inserts name just the columns that have to be given, so everything read below comes from
    // the schema. The session goes first because the message refers to it, and foreign keys are
    // enforced.
    exec(connection, "INSERT INTO chat_sessions (id) VALUES ('s1');"
                     "INSERT INTO chat_messages (id, session_id, role, content) VALUES ('m1', 's1', 'user', 'x');"
                     "INSERT INTO user_nodes (id, name, kind, source, inputs_schema, outputs_schema, generated_by)"
                     " VALUES ('n1', 'N', 'script', 'x', '{}', '{}', 'model@t');"
                     "INSERT INTO agent_goals (id, title, status, success_criteria, plan_steps)"
                     " VALUES ('g1', 'G', 'active', '[]', '[]');");
    struct Case {
        char const* query;
        char const* expected;
    };
    // In SQL, joining text with a NULL gives NULL, so a single missing default would turn a whole
    // answer into "NULL" and fail the case. Columns that are meant to be NULL are therefore asked
    // for with IS NULL. The message count is still 0 although "m1" was inserted: the schema does
    // not count messages, so whoever writes them has to.
    Case const cases[] = {
        {"SELECT status || ',' || message_count || ',' || is_ephemeral || ',' || llm_model || ',' || thinking_type"
         " || ',' || adapter_kind || ',' || memory_profile_id FROM chat_sessions",
         "active,0,0,deepseek-v4-flash,enabled,tarvex,default"},
        {"SELECT reasoning_effort IS NULL AND llm_access_mode IS NULL AND owner_user_id IS NULL FROM chat_sessions",
         "1"},
        {"SELECT status || ',' || message_kind FROM chat_messages", "complete,normal"},
        {"SELECT version || ',' || maturity || ',' || scope || ',' || compliance_status || ',' || enabled"
         " || ',' || execution_count FROM user_nodes",
         "0.1.0,experimental,ad-hoc,active,0,0"},
        // Goal times are ISO 8601 with milliseconds and a Z, unlike every other table.
        {"SELECT created_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z'"
         " FROM agent_goals",
         "1"},
        {"SELECT created_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'"
         " FROM chat_sessions",
         "1"},
    };
    // GLOB has to match the whole value, so the two time cases also rule out extra characters.
    // "2024-01-01 10:00:00" passes the session pattern and fails the goal pattern, which wants a
    // T, milliseconds and a Z.
    for (auto const& c : cases)
        EXPECT_EQ(scalar(connection, c.query), c.expected) << c.query;
}

TEST_F(SchemaTest, SeedRowsOfAFreshDatabase)
{
    auto connection = fresh_database();
    struct Case {
        char const* query;
        char const* expected;
    };
    // These rows come from the scripts themselves, before any program code has written. The
    // receipt's four counters are joined without commas, so "0000" is four zeros and not one
    // number. The route aliases are sorted by rowid in an inner query, which makes the joined text
    // follow the order in which they were inserted.
    Case const cases[] = {
        {"SELECT id || ',' || install_status || ',' || process_status || ',' || upstream_commit || ',' ||"
         " runtime_version FROM im_runtime_state",
         "local,not_installed,stopped,bb2d5334583799ccce364d58a6ff7ea20f258a94,1.0.0"},
        {"SELECT id || ',' || raw_message_storage_enabled || ',' || retention_days FROM im_storage_consent",
         "local,0,30"},
        {"SELECT group_concat(alias, ',') FROM (SELECT alias FROM im_model_routes ORDER BY rowid)",
         "ChatGPT,doubao,deepseek,Kimi,Xunfei,deepseek-free,302AI,dify,ollama,tongyi,claude,pi"},
        {"SELECT COUNT(*) FROM im_model_routes WHERE route_json IS NOT NULL", "0"},
        // Without sessions there is no default route yet.
        {"SELECT singleton_id || ',' || (access_mode IS NULL AND provider_id IS NULL AND account_id IS NULL"
         " AND model_id IS NULL) FROM llm_preferences",
         "1,1"},
        {"SELECT id || ',' || source || ',' || account_count || thread_count || message_event_count ||"
         " outbox_count || ',' || requires_rebind FROM im_migration_receipts",
         "social_channels_v1_to_local_im_v2,local_social_channels_v1,0000,1"},
    };
    // The default route row exists from the start with its columns empty, so later code can update
    // row 1 without first having to ask whether it is there.
    for (auto const& c : cases)
        EXPECT_EQ(scalar(connection, c.query), c.expected) << c.query;
}

// Rows that the constraint and cascade cases build on.
constexpr char const* base_rows = R"sql(
INSERT INTO chat_sessions (id) VALUES ('s1'), ('s2');
INSERT INTO chat_messages (id, session_id, role, content) VALUES
    ('m1', 's1', 'user', 'hello'), ('m2', 's1', 'assistant', 'hi');
INSERT INTO chat_projects (id, name, root_path) VALUES ('p1', 'P', '/work/p');
INSERT INTO user_nodes (id, name, kind, source, inputs_schema, outputs_schema, generated_by)
    VALUES ('n1', 'N', 'script', 'x', '{}', '{}', 'model@t');
INSERT INTO memory_v2_profiles (account_id, profile_id, name) VALUES
    ('__local__', 'default', 'Default'), ('__local__', 'work', 'Work');
INSERT INTO memory_v2_active_profiles (account_id, profile_id) VALUES ('__local__', 'work');
INSERT INTO llm_provider_accounts (id, provider_id, display_name, auth_kind, secret_ref)
    VALUES ('acc1', 'openai', 'Mine', 'api_key', 'provider-account:acc1');
INSERT INTO ostrel_executions (id, project_id, session_id, status, working_dir, prompt_sha256)
    VALUES ('e1', 'p1', 's1', 'running', '/work/p', 'abc');
INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path,
    working_directory, provider_id, account_id, resource_snapshot_hash)
    VALUES ('as1', 's1', 'r1', '/rt/r1.jsonl', '/work/p', 'openai', 'acc1', 'h');
INSERT INTO ui_artifacts (id, session_id, message_id, title, document_hash, document_json)
    VALUES ('u1', 's1', 'm2', 'T', 'h', '{}');
INSERT INTO im_accounts (id, platform, provider) VALUES ('im1', 'wechat', 'connector');
INSERT INTO tool_capability_snapshots (capability_id, capability_version, schema_hash, llm_alias,
    availability, descriptor_json, node_json) VALUES ('cap', '1', 'h1', 'tool', 'available', '{}', '{}');
)sql";

// These are the beginnings of SQLite's own messages, which go on with the table and column or the
// failed expression. The cases search for them inside the message, so a renamed column does not
// break them.
constexpr char const* check_failed = "CHECK constraint failed";
constexpr char const* unique_failed = "UNIQUE constraint failed";
constexpr char const* foreign_key_failed = "FOREIGN KEY constraint failed";
// This text comes from the schema and not from SQLite: the rule involves two columns and is raised
// by the triggers on user_nodes. It must agree with the text in the scripts character for
// character.
constexpr char const* ad_hoc_refused = "production/mandatory_human 节点禁止 ad-hoc scope（ADR-016 禁止事项）";

TEST_F(SchemaTest, ConstraintsRefuseBadRowsAndAcceptGoodOnes)
{
    // Each case starts from the rows of base_rows, with optional extra rows from its setup. A rule
    // is usually covered from both sides, with one statement just outside it and one just inside,
    // so that a constraint that became too strict is noticed as well as one that was lost.
    struct Case {
        char const* name;
        // Setup statements have to succeed. They are kept apart from the statement under test so
        // that a failure in the preparation is not taken for the expected refusal.
        char const* setup;
        char const* statement;
        char const* refusal; // nullptr: the statement must succeed
    };
    // hex() writes two characters for each byte, so hex(zeroblob(262144)) is 524288 characters,
    // the longest UI document allowed, and one more 'x' makes 524289. For a payload, 524288 bytes
    // give 1048576 characters, and again one more is refused. The values are built inside SQLite
    // to keep such long texts out of the source.
    Case const cases[] = {
        {"confirmation status outside its list", "",
         "INSERT INTO confirmation_requests (id, source_type, source_id, kind, title, summary, payload_json, status)"
         " VALUES ('c1', 'goal', 'g', 'k', 't', 's', '{}', 'done')",
         check_failed},
        {"second active goal", "INSERT INTO agent_goals (id, title, status, success_criteria, plan_steps)"
                               " VALUES ('g1', 'G', 'active', '[]', '[]')",
         "INSERT INTO agent_goals (id, title, status, success_criteria, plan_steps)"
         " VALUES ('g2', 'G', 'active', '[]', '[]')",
         unique_failed},
        {"any number of blocked goals", "INSERT INTO agent_goals (id, title, status, success_criteria, plan_steps)"
                                        " VALUES ('g1', 'G', 'blocked', '[]', '[]')",
         "INSERT INTO agent_goals (id, title, status, success_criteria, plan_steps)"
         " VALUES ('g2', 'G', 'blocked', '[]', '[]')",
         nullptr},
        {"negative goal step", "",
         "INSERT INTO agent_goals (id, title, status, success_criteria, plan_steps, current_step_index)"
         " VALUES ('g1', 'G', 'active', '[]', '[]', -1)",
         check_failed},
        {"new production node that is ad-hoc", "",
         "INSERT INTO user_nodes (id, name, kind, source, inputs_schema, outputs_schema, generated_by, maturity)"
         " VALUES ('n2', 'N', 'script', 'x', '{}', '{}', 'm@t', 'production')",
         ad_hoc_refused},
        {"promotion that keeps the ad-hoc scope", "", "UPDATE user_nodes SET maturity = 'mandatory_human'",
         ad_hoc_refused},
        {"promotion with a new scope", "",
         "UPDATE user_nodes SET maturity = 'production', scope = 'library-candidate'", nullptr},
        {"node scope outside its list", "", "UPDATE user_nodes SET scope = 'forever'", check_failed},
        {"archive kept for 90 days", "",
         "INSERT INTO archives (archive_id, tenant_id, user_id, session_id, archived_at, title, summary, file_path,"
         " file_sha256, llm_calls_count, tokens_used, duration_seconds, outcome)"
         " VALUES ('a1', 'default', 'local', 's1', 'now', 't', 's', '/a', 'pending', 0, 0, 0, 'kept_90d')",
         check_failed},
        {"session kept for 90 days", "", "UPDATE chat_sessions SET ephemeral_outcome = 'kept_90d'", nullptr},
        {"archive without its counters", "",
         "INSERT INTO archives (archive_id, tenant_id, user_id, session_id, archived_at, title, summary, file_path,"
         " file_sha256, outcome) VALUES ('a1', 'default', 'local', 's1', 'now', 't', 's', '/a', 'pending', 'archived')",
         "NOT NULL constraint failed"},
        {"message of an unknown session", "",
         "INSERT INTO chat_messages (id, session_id, role, content) VALUES ('m9', 'nowhere', 'user', 'x')",
         foreign_key_failed},
        {"deleting a session that has messages", "", "DELETE FROM chat_sessions WHERE id = 's1'",
         foreign_key_failed},
        {"lifecycle event of an unknown node", "",
         "INSERT INTO node_lifecycle_events (event_id, node_id, event_type, actor, occurred_at)"
         " VALUES ('ev1', 'ghost', 'created', 'user', 'now')",
         foreign_key_failed},
        {"two reference values under one key",
         "INSERT INTO reference_data (id, category, key, value) VALUES ('r1', 'kb_article', 'k', '1')",
         "INSERT INTO reference_data (id, category, key, value) VALUES ('r2', 'kb_article', 'k', '2')", unique_failed},
        {"two ownerless projects on one folder", "",
         "INSERT INTO chat_projects (id, name, root_path) VALUES ('p2', 'Q', '/work/p')", unique_failed},
        {"an ownerless project and the legacy owner on one folder", "",
         "INSERT INTO chat_projects (id, owner_user_id, name, root_path) VALUES ('p2', '__legacy__', 'Q', '/work/p')",
         unique_failed},
        {"two owners on one folder", "",
         "INSERT INTO chat_projects (id, owner_user_id, name, root_path) VALUES ('p2', 'u1', 'Q', '/work/p')",
         nullptr},
        {"second active execution of a project", "",
         "INSERT INTO ostrel_executions (id, project_id, session_id, status, working_dir, prompt_sha256)"
         " VALUES ('e2', 'p1', 's1', 'cancel_requested', '/work/p', 'abc')",
         unique_failed},
        {"finished execution beside an active one", "",
         "INSERT INTO ostrel_executions (id, project_id, session_id, status, working_dir, prompt_sha256)"
         " VALUES ('e2', 'p1', 's1', 'completed', '/work/p', 'abc')",
         nullptr},
        {"memory review interval of zero", "",
         "INSERT INTO memory_v2_settings (account_id, profile_id, review_turn_interval) VALUES ('__local__', 'w', 0)",
         check_failed},
        {"memory notification level outside its list", "",
         "INSERT INTO memory_v2_settings (account_id, profile_id, notification_level) VALUES ('__local__', 'w', 'loud')",
         check_failed},
        {"memory capacity above its limit", "",
         "INSERT INTO memory_v2_settings (account_id, profile_id, memory_capacity_chars) VALUES ('__local__', 'w', 100001)",
         check_failed},
        {"memory flag other than 0 or 1", "",
         "INSERT INTO memory_v2_settings (account_id, profile_id, enabled) VALUES ('__local__', 'w', 2)",
         check_failed},
        {"memory confidence above 100", "",
         "INSERT INTO memory_v2_entries (id, account_id, profile_id, kind, status, content, content_hash, confidence)"
         " VALUES ('me1', '__local__', 'work', 'user', 'active', 'x', 'h', 101)",
         check_failed},
        {"active profile that does not exist", "",
         "UPDATE memory_v2_active_profiles SET profile_id = 'ghost'", foreign_key_failed},
        {"deleting the active profile", "", "DELETE FROM memory_v2_profiles WHERE profile_id = 'work'",
         foreign_key_failed},
        {"deleting an inactive profile", "", "DELETE FROM memory_v2_profiles WHERE profile_id = 'default'", nullptr},
        {"capability descriptor that is not JSON", "",
         "INSERT INTO tool_capability_snapshots (capability_id, capability_version, schema_hash, llm_alias,"
         " availability, descriptor_json, node_json, is_current) VALUES ('cap', '2', 'h2', 't', 'available', '{', '{}', 0)",
         check_failed},
        {"second current snapshot of a capability", "",
         "INSERT INTO tool_capability_snapshots (capability_id, capability_version, schema_hash, llm_alias,"
         " availability, descriptor_json, node_json) VALUES ('cap', '2', 'h2', 't', 'available', '{}', '{}')",
         unique_failed},
        {"older snapshot beside the current one", "",
         "INSERT INTO tool_capability_snapshots (capability_id, capability_version, schema_hash, llm_alias,"
         " availability, descriptor_json, node_json, is_current) VALUES ('cap', '2', 'h2', 't', 'available', '{}', '{}', 0)",
         nullptr},
        {"UI document one character too long", "",
         "UPDATE ui_artifacts SET document_json = hex(zeroblob(262144)) || 'x'", check_failed},
        {"UI document at its limit", "", "UPDATE ui_artifacts SET document_json = hex(zeroblob(262144))", nullptr},
        {"UI schema version 2", "", "UPDATE ui_artifacts SET schema_version = 2", check_failed},
        {"negative UI sequence", "", "UPDATE ui_artifacts SET sequence = -1", check_failed},
        {"UI payload of another media type", "",
         "INSERT INTO ui_artifact_data (id, artifact_id, binding_id, content_type, data_json, data_hash)"
         " VALUES ('d1', 'u1', 'b', 'text/html', '<p>', 'h')",
         check_failed},
        {"UI payload one character too long", "",
         "INSERT INTO ui_artifact_data (id, artifact_id, binding_id, data_json, data_hash)"
         " VALUES ('d1', 'u1', 'b', hex(zeroblob(524288)) || 'x', 'h')",
         check_failed},
        {"second payload of one binding",
         "INSERT INTO ui_artifact_data (id, artifact_id, binding_id, data_json, data_hash)"
         " VALUES ('d1', 'u1', 'b', '{}', 'h')",
         "INSERT INTO ui_artifact_data (id, artifact_id, binding_id, data_json, data_hash)"
         " VALUES ('d2', 'u1', 'b', '{}', 'h')",
         unique_failed},
        {"agent session status outside its list", "", "UPDATE agent_sessions SET status = 'sleeping'", check_failed},
        {"agent session status in its list", "", "UPDATE agent_sessions SET status = 'abort_requested'", nullptr},
        {"agent session migration status outside its list", "",
         "UPDATE agent_sessions SET migration_status = 'pending'", check_failed},
        {"agent run status outside its list", "",
         "INSERT INTO agent_runs (id, agent_session_id, provider_id, model_id, resource_snapshot_hash, status)"
         " VALUES ('ar1', 'as1', 'openai', 'm', 'h', 'completed')",
         check_failed},
        {"agent run status in its list", "",
         "INSERT INTO agent_runs (id, agent_session_id, provider_id, model_id, resource_snapshot_hash, status)"
         " VALUES ('ar1', 'as1', 'openai', 'm', 'h', 'aborted')",
         nullptr},
        {"second default route row", "", "INSERT INTO llm_preferences (singleton_id) VALUES (2)", check_failed},
        {"managed route of another provider", "",
         "UPDATE llm_preferences SET access_mode = 'managed', provider_id = 'openai', model_id = 'm'", check_failed},
        {"managed route without a provider", "",
         "UPDATE llm_preferences SET access_mode = 'managed', model_id = 'm'", check_failed},
        {"managed route with an account", "",
         "UPDATE llm_preferences SET access_mode = 'managed', provider_id = 'tarvex', account_id = 'acc1',"
         " model_id = 'm'",
         check_failed},
        {"own-account route without an account", "",
         "UPDATE llm_preferences SET access_mode = 'byok', provider_id = 'openai', model_id = 'm'", check_failed},
        {"route with only a model", "", "UPDATE llm_preferences SET model_id = 'm'", check_failed},
        {"complete own-account route", "",
         "UPDATE llm_preferences SET access_mode = 'byok', provider_id = 'openai', account_id = 'acc1',"
         " model_id = 'm'",
         nullptr},
        {"deleting the account of the default route",
         "UPDATE llm_preferences SET access_mode = 'byok', provider_id = 'openai', account_id = 'acc1',"
         " model_id = 'm'",
         "DELETE FROM llm_provider_accounts WHERE id = 'acc1'", check_failed},
        {"session route kind outside its list", "", "UPDATE chat_sessions SET llm_access_mode = 'cloud'",
         check_failed},
        {"second agent session of a chat session", "",
         "INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path,"
         " working_directory, provider_id, resource_snapshot_hash)"
         " VALUES ('as2', 's1', 'r2', '/rt/r2.jsonl', '/w', 'tarvex', 'h')",
         unique_failed},
        {"runtime entry projected twice",
         "UPDATE chat_messages SET agent_session_id = 'as1', agent_entry_id = 'entry-1' WHERE id = 'm1'",
         "UPDATE chat_messages SET agent_session_id = 'as1', agent_entry_id = 'entry-1' WHERE id = 'm2'",
         unique_failed},
        {"IM runtime row other than local", "",
         "INSERT INTO im_runtime_state (id, upstream_commit, runtime_version) VALUES ('remote', 'c', '1')",
         check_failed},
        {"IM retention of 14 days", "", "UPDATE im_storage_consent SET retention_days = 14", check_failed},
        {"IM retention unset", "", "UPDATE im_storage_consent SET retention_days = NULL", nullptr},
        {"IM platform outside its list", "",
         "INSERT INTO im_accounts (id, platform, provider) VALUES ('im2', 'slack', 'connector')", check_failed},
        {"second IM account of a platform and provider", "",
         "INSERT INTO im_accounts (id, platform, provider) VALUES ('im2', 'wechat', 'connector')", unique_failed},
        {"verification mode outside its list", "",
         "INSERT INTO true_source_runs (id, execution_id, session_id, mode, policy_version, status)"
         " VALUES ('tr1', 'e1', 's1', 'strict', 'v1', 'collecting')",
         check_failed},
    };

    // One database serves all the cases, because running the whole migration list for each would
    // cost far more than the statement it checks. This works as long as every case leaves the rows
    // as it found them.
    auto connection = fresh_database();
    // The base rows hold one running execution in project "p1", one account, one agent session for
    // "s1" and one current snapshot of "cap". Many refusals come from a second row beside one of
    // these, so a change to base_rows can empty a case of its meaning.
    exec(connection, base_rows);
    // Some refusals are less direct than they look. Deleting the account of the default route
    // fails a CHECK and not a foreign key: the deletion clears the account in the route, and an
    // own-account route without one is not allowed. Two projects without an owner clash although
    // SQL treats NULLs as distinct in a unique index, so a missing owner must count as a value
    // there, the same one as '__legacy__'.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // With no transaction open, the savepoint starts one. Everything the case does, setup
        // included, stays inside it.
        exec(connection, "SAVEPOINT probe");
        if (*c.setup != '\0')
            exec(connection, c.setup);
        // A refused statement undoes its own changes and leaves the savepoint in place, so the
        // rollback below still finds it. Foreign keys have to be checked at the statement for
        // these cases; a deferred one would report at commit, and nothing here is committed with
        // its changes.
        auto outcome = connection.execute_script(c.statement);
        // There are three outcomes: success that was wanted, success that was not, and a refusal
        // whose message must name the right kind of constraint. Without the last check a typing
        // error in the SQL would pass as a refusal.
        if (c.refusal == nullptr)
            EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
        else if (outcome)
            ADD_FAILURE() << "accepted";
        else
            EXPECT_NE(outcome.error().message().find(c.refusal), std::string::npos) << outcome.error().message();
        // ROLLBACK TO undoes the changes but keeps the savepoint open. RELEASE then ends it, and
        // with it the transaction; without that, the savepoints of all cases would nest inside one
        // another.
        exec(connection, "ROLLBACK TO probe; RELEASE probe");
    }
}

// Deleting a row has two possible effects on the rows that refer to it: they go too, or they stay
// with the reference set to NULL. Each case sets up both kinds where the schema has them, deletes
// one parent row and reads the result as one string.
TEST_F(SchemaTest, DeletionsCascadeOrDetach)
{
    struct Case {
        char const* name;
        char const* setup;
        char const* deletion;
        // The check is one query that joins several counts or NULL tests with commas, so a single
        // string shows which of the dependents went and which were detached.
        char const* check;
        char const* expected;
    };
    // The session case deletes "s2", because "s1" has messages and those block its deletion. It
    // counts artifacts and agent sessions by id, since base_rows has others, but data rows and
    // runs in total, since base_rows has none. In the lineage case "e2" is completed, because
    // project "p1" already has its one active execution in "e1".
    Case const cases[] = {
        {"a message takes its rating and detaches its artifact",
         "INSERT INTO chat_message_feedback (message_id, session_id, rating) VALUES ('m2', 's1', 'up')",
         "DELETE FROM chat_messages WHERE id = 'm2'",
         "SELECT (SELECT COUNT(*) FROM chat_message_feedback) || ',' ||"
         " (SELECT message_id IS NULL FROM ui_artifacts WHERE id = 'u1')",
         "0,1"},
        {"a project detaches its sessions and takes its executions",
         "UPDATE chat_sessions SET project_id = 'p1'", "DELETE FROM chat_projects WHERE id = 'p1'",
         "SELECT (SELECT COUNT(*) FROM ostrel_executions) || ',' ||"
         " (SELECT COUNT(*) FROM chat_sessions WHERE project_id IS NOT NULL)",
         "0,0"},
        {"a chat session takes its artifacts with their data and its agent session with its runs",
         "INSERT INTO ui_artifacts (id, session_id, title, document_hash, document_json)"
         " VALUES ('u2', 's2', 'T', 'h', '{}');"
         "INSERT INTO ui_artifact_data (id, artifact_id, binding_id, data_json, data_hash)"
         " VALUES ('d2', 'u2', 'b', '{}', 'h');"
         "INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path,"
         " working_directory, provider_id, resource_snapshot_hash)"
         " VALUES ('as2', 's2', 'r2', '/rt/r2.jsonl', '/w', 'tarvex', 'h');"
         "INSERT INTO agent_runs (id, agent_session_id, provider_id, model_id, resource_snapshot_hash)"
         " VALUES ('run2', 'as2', 'tarvex', 'm', 'h')",
         "DELETE FROM chat_sessions WHERE id = 's2'",
         "SELECT (SELECT COUNT(*) FROM ui_artifacts WHERE id = 'u2') || ',' || (SELECT COUNT(*) FROM ui_artifact_data)"
         " || ',' || (SELECT COUNT(*) FROM agent_sessions WHERE id = 'as2') || ',' || (SELECT COUNT(*) FROM agent_runs)",
         "0,0,0,0"},
        {"an agent session takes its runs and detaches its messages",
         "INSERT INTO agent_runs (id, agent_session_id, user_message_id, provider_id, model_id,"
         " resource_snapshot_hash) VALUES ('run1', 'as1', 'm1', 'openai', 'm', 'h');"
         "UPDATE chat_messages SET agent_session_id = 'as1', agent_entry_id = 'entry-1' WHERE id = 'm1'",
         "DELETE FROM agent_sessions WHERE id = 'as1'",
         "SELECT (SELECT COUNT(*) FROM agent_runs) || ',' ||"
         " (SELECT COUNT(*) FROM chat_messages WHERE agent_session_id IS NOT NULL)",
         "0,0"},
        {"a message detaches the run that named it",
         "INSERT INTO agent_runs (id, agent_session_id, user_message_id, assistant_message_id, provider_id,"
         " model_id, resource_snapshot_hash) VALUES ('run1', 'as1', 'm1', 'm2', 'openai', 'm', 'h')",
         "DELETE FROM chat_messages WHERE id = 'm2'",
         "SELECT (user_message_id IS NOT NULL) || ',' || (assistant_message_id IS NULL) FROM agent_runs", "1,1"},
        {"a provider account detaches sessions and runs",
         "UPDATE chat_sessions SET llm_access_mode = 'byok', llm_provider_id = 'openai', llm_account_id = 'acc1';"
         "INSERT INTO agent_runs (id, agent_session_id, provider_id, account_id, model_id, resource_snapshot_hash)"
         " VALUES ('run1', 'as1', 'openai', 'acc1', 'm', 'h')",
         "DELETE FROM llm_provider_accounts WHERE id = 'acc1'",
         "SELECT (SELECT COUNT(*) FROM chat_sessions WHERE llm_account_id IS NOT NULL) || ',' ||"
         " (SELECT account_id IS NULL FROM agent_sessions) || ',' || (SELECT account_id IS NULL FROM agent_runs)",
         "0,1,1"},
        {"an IM account takes its trigger rules and detaches its bindings and deliveries",
         "INSERT INTO im_trigger_rules (id, account_id, platform, rule_kind, config_json)"
         " VALUES ('t1', 'im1', 'wechat', 'mention', '{}');"
         "INSERT INTO im_thread_bindings (id, account_id, platform, external_conversation_hash, chat_session_id)"
         " VALUES ('b1', 'im1', 'wechat', 'h', 's1');"
         "INSERT INTO im_delivery_events (id, account_id, platform, external_conversation_hash, direction,"
         " message_type, status) VALUES ('de1', 'im1', 'wechat', 'h', 'inbound', 'text', 'ok')",
         "DELETE FROM im_accounts WHERE id = 'im1'",
         "SELECT (SELECT COUNT(*) FROM im_trigger_rules) || ',' ||"
         " (SELECT account_id IS NULL FROM im_thread_bindings) || ',' ||"
         " (SELECT account_id IS NULL FROM im_delivery_events)",
         "0,1,1"},
        {"an execution takes its verification run and everything under it",
         "INSERT INTO true_source_runs (id, execution_id, session_id, message_id, mode, policy_version, status)"
         " VALUES ('tr1', 'e1', 's1', 'm2', 'sourced', 'v1', 'accepted');"
         "INSERT INTO true_sources (id, run_id, source_kind, canonical_locator, content_sha256, extractor_version)"
         " VALUES ('src1', 'tr1', 'web', 'https://example.org/a', 'c', 'x1');"
         "INSERT INTO true_source_spans (id, source_id, locator_kind, locator_value, excerpt_sha256, content_sha256)"
         " VALUES ('sp1', 'src1', 'page', '1', 'e', 'c');"
         "INSERT INTO true_source_claims (id, run_id, claim_text, claim_kind, criticality, verdict)"
         " VALUES ('cl1', 'tr1', 'x', 'fact', 'critical', 'supported');"
         "INSERT INTO true_source_claim_evidence (claim_id, span_id, relation) VALUES ('cl1', 'sp1', 'supports');"
         "INSERT INTO true_source_feedback (id, claim_id, reason) VALUES ('f1', 'cl1', 'other')",
         "DELETE FROM ostrel_executions WHERE id = 'e1'",
         "SELECT (SELECT COUNT(*) FROM true_source_runs) + (SELECT COUNT(*) FROM true_sources) +"
         " (SELECT COUNT(*) FROM true_source_spans) + (SELECT COUNT(*) FROM true_source_claims) +"
         " (SELECT COUNT(*) FROM true_source_claim_evidence) + (SELECT COUNT(*) FROM true_source_feedback)",
         "0"},
        {"a root execution detaches its lineage",
         "INSERT INTO ostrel_executions (id, project_id, session_id, status, working_dir, prompt_sha256,"
         " root_execution_id, parent_execution_id) VALUES ('e2', 'p1', 's1', 'completed', '/w', 'h', 'e1', 'e1');"
         "INSERT INTO ostrel_subtasks (id, root_execution_id, session_id, mode, execution_mode, status, task,"
         " resume_execution_id) VALUES ('st1', 'e2', 's1', 'm', 'x', 'done', 't', 'e1')",
         "DELETE FROM ostrel_executions WHERE id = 'e1'",
         "SELECT (root_execution_id IS NULL AND parent_execution_id IS NULL) || ',' ||"
         " (SELECT resume_execution_id IS NULL FROM ostrel_subtasks) FROM ostrel_executions WHERE id = 'e2'",
         "1,1"},
    };

    // The foreign key actions run only on a connection that enforces them. The refusals expected
    // in the previous test show that one opened this way does.
    auto connection = fresh_database();
    exec(connection, base_rows);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        exec(connection, "SAVEPOINT probe");
        // In the project case the setup moves both sessions into "p1", so an answer of "0,0" means
        // that the execution is gone and that neither session still points to the project, while
        // the sessions themselves remain.
        exec(connection, c.setup);
        exec(connection, c.deletion);
        // The check runs before the rollback, while the deletion is still visible inside the
        // savepoint.
        EXPECT_EQ(scalar(connection, c.check), c.expected);
        // This brings back the deleted parent along with all its dependents, so the next case can
        // delete the same row again; "m2" and "e1" are each used more than once.
        exec(connection, "ROLLBACK TO probe; RELEASE probe");
    }
}

// The program writes only to chat_messages and leaves the index to triggers. The test takes one
// message through insert, edits of its text, session and role, and deletion, and asks the index
// after every step.
TEST_F(SchemaTest, SearchIndexFollowsEveryMessageChange)
{
    auto connection = fresh_database();
    exec(connection, base_rows);
    // The search term is bound as a parameter, so it reaches FTS5 as it stands. The answer carries
    // the message, session and role of each hit, which lets one comparison cover the match and the
    // values stored with it.
    auto matches = [&](char const* term) {
        // group_concat over no rows still returns one row holding NULL, so a term without a match
        // gives "NULL". The "<error>" text is left for a query that failed.
        auto rows = connection.query(
            "SELECT group_concat(message_id || '/' || session_id || '/' || role, ' ') FROM "
            "(SELECT message_id, session_id, role FROM chat_messages_fts WHERE chat_messages_fts MATCH ? "
            "ORDER BY message_id)",
            std::vector<json>{term});
        EXPECT_TRUE(rows.has_value());
        return rows && !rows->empty() ? value_text(rows->front().at(0)) : std::string("<error>");
    };
    auto index_rowid = [&] { return scalar(connection, "SELECT rowid FROM chat_messages_fts WHERE message_id = 'm3'"); };

    exec(connection, "INSERT INTO chat_messages (id, session_id, role, content)"
                     " VALUES ('m3', 's1', 'assistant', 'Crème brûlée recipe')");
    // Diacritics are folded, so the plain spelling finds the accented text.
    EXPECT_EQ(matches("creme"), "m3/s1/assistant");
    EXPECT_EQ(matches("hello"), "m1/s1/user");

    // Both halves count: the new word has to be found, and the old one has to be gone. An update
    // that only added the new text would leave the message reachable through words it no longer
    // has.
    exec(connection, "UPDATE chat_messages SET content = 'apple pie' WHERE id = 'm3'");
    EXPECT_EQ(matches("creme"), "NULL");
    EXPECT_EQ(matches("apple"), "m3/s1/assistant");

    // The words stay the same in the next two updates, but the session and role that come back
    // with a hit must follow the message, or a search limited to one session would show the wrong
    // messages.
    exec(connection, "UPDATE chat_messages SET session_id = 's2' WHERE id = 'm3'");
    EXPECT_EQ(matches("apple"), "m3/s2/assistant");
    exec(connection, "UPDATE chat_messages SET role = 'tool' WHERE id = 'm3'");
    EXPECT_EQ(matches("apple"), "m3/s2/tool");

    // Columns the index does not hold leave its row untouched.
    auto before = index_rowid();
    exec(connection, "UPDATE chat_messages SET status = 'streaming', metadata = '{}' WHERE id = 'm3'");
    EXPECT_EQ(index_rowid(), before);

    // After the deletion the word must be unknown again, and the index is left with the two
    // messages of base_rows.
    exec(connection, "DELETE FROM chat_messages WHERE id = 'm3'");
    EXPECT_EQ(matches("apple"), "NULL");
    EXPECT_EQ(scalar(connection, "SELECT COUNT(*) FROM chat_messages_fts"), "2");
}

// An index built by the older triggers numbers its rows on its own; the rebuild gives each index
// row its message's rowid, which edits and deletes then use to find it.
TEST_F(SchemaTest, SearchIndexRowsTakeTheirMessagesRowidAcrossTheUpgrade)
{
    // Version "055" is the last one with the old numbering; the script after it rebuilds the
    // index. Both states are looked at in one database, so the rows are the same before and after.
    auto connection = open_connection();
    migrate(connection, migrations_through("055"));
    exec(connection, "INSERT INTO chat_sessions (id) VALUES ('s1');"
                     "INSERT INTO chat_messages (id, session_id, role, content) VALUES"
                     " ('m1', 's1', 'user', 'first words'), ('m2', 's1', 'assistant', 'second words'),"
                     " ('m3', 's1', 'user', 'third words');"
                     // The old update trigger re-inserts the index row under a new rowid.
                     "UPDATE chat_messages SET content = 'edited words' WHERE id = 'm1';");
    // Counts the messages whose index row has the same rowid and the same message id. Joining on
    // the rowid alone would also count a row that happens to carry another message's number.
    auto aligned = [&] {
        return scalar(connection, "SELECT COUNT(*) FROM chat_messages m JOIN chat_messages_fts f"
                                  " ON f.rowid = m.rowid AND f.message_id = m.id");
    };
    // The messages have rowids 1, 2 and 3, and so had their index rows at first. Editing "m1"
    // removed index row 1 and added one numbered 4, so just "m2" and "m3" still agree.
    EXPECT_EQ(aligned(), "2");

    // The complete list is passed, but 001 to 055 are recorded and skipped, so the rebuild works
    // on the rows inserted above.
    migrate(connection, migrations());
    EXPECT_EQ(aligned(), "3");
    EXPECT_EQ(scalar(connection, "SELECT COUNT(*) FROM chat_messages_fts"), "3");
    auto matches = [&](std::string const& term) {
        return scalar(connection, "SELECT coalesce(group_concat(message_id, ','), '') FROM (SELECT message_id FROM "
                                  "chat_messages_fts WHERE chat_messages_fts MATCH '" + term + "' ORDER BY message_id)");
    };
    EXPECT_EQ(matches("edited"), "m1");
    EXPECT_EQ(matches("words"), "m1,m2,m3");

    // One statement for each trigger, now working by rowid. With "m3" deleted, the highest message
    // rowid is 2, so "m4" takes 3 again; an index row left behind by "m3" would be in its way.
    exec(connection, "UPDATE chat_messages SET content = 'rewritten' WHERE id = 'm2';"
                     "DELETE FROM chat_messages WHERE id = 'm3';"
                     "INSERT INTO chat_messages (id, session_id, role, content) VALUES ('m4', 's1', 'user', 'fourth');");
    // "m1" is the only message that still has the word: "m2" was rewritten and "m3" is gone. Had
    // an edit removed the wrong index row, one of the old texts would still answer.
    EXPECT_EQ(matches("words"), "m1");
    EXPECT_EQ(matches("rewritten"), "m2");
    EXPECT_EQ(matches("fourth"), "m4");
    // Three messages remain, "m1", "m2" and "m4", and all three must agree with their index rows.
    // The total below rules out extra rows that the join would not show.
    EXPECT_EQ(aligned(), "3");
    EXPECT_EQ(scalar(connection, "SELECT COUNT(*) FROM chat_messages_fts"), "3");
}

// The index that kept its own copy of every text becomes one that reads the messages' text: what
// each search finds, and in which order, is what it found before, and later edits keep it so.
TEST_F(SchemaTest, SearchIndexFindsWhatItFoundBeforeOnceItReadsTheMessagesText)
{
    // At "061" the index still stores its own copy of each text. The scripts after it replace that
    // with one that reads through a view, and the answers are recorded on both sides of the
    // change.
    auto connection = open_connection();
    migrate(connection, migrations_through("061"));
    // The rows cover what could differ between the two kinds of index: accented words, a repeated
    // word, an empty text, an edited message and a deleted one. The edit and the deletion happen
    // before the upgrade, so the old index has been through its own triggers.
    exec(connection, "INSERT INTO chat_sessions (id) VALUES ('s1');"
                     "INSERT INTO chat_messages (id, session_id, role, content) VALUES"
                     " ('m1', 's1', 'user', 'Crème brûlée words'), ('m2', 's1', 'assistant', 'second words words'),"
                     " ('m3', 's1', 'user', 'third words'), ('m4', 's1', 'tool', '');"
                     "UPDATE chat_messages SET content = 'edited words, crème' WHERE id = 'm1';"
                     "DELETE FROM chat_messages WHERE id = 'm3';");
    // The queries use different parts of the FTS5 syntax: a plain word, a word without its accent,
    // OR, a phrase in quotes and a prefix. The last one, "third", belongs to the deleted message
    // and finds nothing at first. The positions matter, since 0 and 5 are used below.
    std::vector<std::string> const queries{"words", "creme", "edited OR second", "\"second words\"", "wor*", "third"};
    // Answers are sorted by bm25, where the smaller value is the better match, and then by id so
    // that equal ranks have a fixed order. The rank depends on word counts and text lengths, so it
    // would move if the new index counted differently.
    auto found = [&] {
        std::vector<std::string> answers;
        for (auto const& query : queries)
            answers.push_back(scalar(connection, "SELECT coalesce(group_concat(message_id || '/' || role, ','), '') "
                                                 "FROM (SELECT message_id, role FROM chat_messages_fts WHERE "
                                                 "chat_messages_fts MATCH '" + query +
                                                 "' ORDER BY bm25(chat_messages_fts), message_id)"));
        return answers;
    };
    auto const before = found();
    // "m2" has the word twice in three words and "m1" once in three, so "m2" comes first although
    // its id is later. This makes sure that the recorded order really depends on the rank.
    EXPECT_EQ(before[0], "m2/assistant,m1/user");

    migrate(connection, migrations());
    EXPECT_EQ(found(), before);
    // The _content table is where FTS5 keeps its own copy of the text. Its absence shows that the
    // index was replaced, since equal answers alone would also come from an index nobody had
    // touched.
    EXPECT_EQ(scalar(connection, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'chat_messages_fts_content'"), "0");
    // Inserting this word into the column named after the table is an FTS5 command and stores
    // nothing. It makes FTS5 check the index and returns an error if something is wrong, which
    // exec then reports.
    exec(connection, "INSERT INTO chat_messages_fts (chat_messages_fts) VALUES ('integrity-check')");

    // An index that removes an entry by the text it was made from must be given that text back.
    exec(connection, "UPDATE chat_messages SET content = 'third words' WHERE id = 'm4';"
                     "UPDATE chat_messages SET role = 'assistant' WHERE id = 'm1';"
                     "DELETE FROM chat_messages WHERE id = 'm2';");
    // The word is now once in the two words of "m4" and once in the three of "m1", and the shorter
    // text ranks higher. By id alone "m1" would come first, so the lengths kept by the index must
    // have followed the edits.
    EXPECT_EQ(found()[0], "m4/tool,m1/assistant");
    // "third" found nothing before; now it has to find the text just written to "m4", a message
    // that was empty when the index was rebuilt.
    EXPECT_EQ(found()[5], "m4/tool");
    // The check is repeated because removing an entry with the wrong text damages the index
    // without an error at that moment. The searches above might still give the right answers.
    exec(connection, "INSERT INTO chat_messages_fts (chat_messages_fts) VALUES ('integrity-check')");
}

// A trigger sets the profile when a session is inserted. The test covers an account with an active
// profile, one without, sessions older than the choice, and a later change of the choice.
TEST_F(SchemaTest, NewSessionsTakeTheAccountsActiveMemoryProfile)
{
    auto connection = fresh_database();
    exec(connection, base_rows); // '__local__' has the active profile 'work'
    // The first session has no owner and so belongs to '__local__', and it names a profile itself
    // to see whether that is respected. The second belongs to "u9", an account without an active
    // profile.
    exec(connection, "INSERT INTO chat_sessions (id, memory_profile_id) VALUES ('local-new', 'chosen-by-writer');"
                     "INSERT INTO chat_sessions (id, owner_user_id) VALUES ('other-new', 'u9');");
    // The account's active profile wins over the value in the insert, so a caller cannot choose
    // the profile of a new session by writing the column.
    EXPECT_EQ(scalar(connection, "SELECT memory_profile_id FROM chat_sessions WHERE id = 'local-new'"), "work");
    // With no active profile for "u9" the trigger has nothing to set, and the column keeps its
    // default.
    EXPECT_EQ(scalar(connection, "SELECT memory_profile_id FROM chat_sessions WHERE id = 'other-new'"), "default");
    // Sessions made before the account had an active profile keep theirs.
    EXPECT_EQ(scalar(connection, "SELECT memory_profile_id FROM chat_sessions WHERE id = 's1'"), "default");

    // Switching the active profile must not touch sessions that exist: "local-new" stays with
    // "work", and just the session inserted after the switch gets the new one. A conversation
    // keeps the memory it started with.
    exec(connection, "UPDATE memory_v2_active_profiles SET profile_id = 'default' WHERE account_id = '__local__';"
                     "INSERT INTO chat_sessions (id) VALUES ('after-switch');");
    EXPECT_EQ(scalar(connection, "SELECT memory_profile_id FROM chat_sessions WHERE id = 'local-new'"), "work");
    EXPECT_EQ(scalar(connection, "SELECT memory_profile_id FROM chat_sessions WHERE id = 'after-switch'"), "default");
}

// Takes workflows stored as a graph through the script that turns them into documents with
// revisions, and then through the later ones that drop the graph and the run history.
TEST_F(SchemaTest, WorkflowsOfAnOlderReleaseBecomeRevisionedTemplates)
{
    auto connection = open_connection();
    // "005" is the last version in which the graph column is all a workflow has, so the rows below
    // can be inserted in the old form.
    migrate(connection, migrations_through("005"));
    // The three workflows differ in what the conversion has to fill in: "w1" is complete, "w2" has
    // neither a description nor edges, and "w3" holds text that is not JSON. The run and its
    // detail row belong to "w1" and show what happens to history.
    exec(connection, R"sql(
INSERT INTO workflows (id, name, description, dag, created_at, updated_at) VALUES
    ('w1', 'W1', 'D', '{"nodes":[{"id":"a"}],"edges":[{"from":"a","to":"b"}]}',
     '2024-01-01 00:00:00', '2024-02-01 00:00:00'),
    ('w2', 'W2', NULL, '{"nodes":[]}', '2024-01-01 00:00:00', '2024-01-01 00:00:00'),
    ('w3', 'W3', 'broken', 'not json', '2024-01-01 00:00:00', '2024-01-01 00:00:00');
INSERT INTO workflow_runs (id, workflow_id) VALUES ('r1', 'w1');
INSERT INTO workflow_runs_detail (id, run_id, node_id) VALUES ('rd1', 'r1', 'a');
)sql");
    // Stops after the conversion itself, because the runs can be read only until a later script
    // removes their table.
    migrate(connection, migrations_through("006"));

    struct Case {
        char const* query;
        char const* expected;
    };
    // In the document "edges" are called "connections", a missing description becomes an empty
    // string and missing lists become empty arrays. Each workflow gets one revision named after
    // it, "legacy:w1:v1" for "w1", which is both draft and published and keeps the workflow's two
    // times. The count of 3 means that every revision's snapshot equals its workflow's document,
    // so publishing state starts out without a difference.
    Case const converted[] = {
        {"SELECT draft_document FROM workflows WHERE id = 'w1'",
         R"({"name":"W1","description":"D","nodes":[{"id":"a"}],"connections":[{"from":"a","to":"b"}],)"
         R"("settings":{},"tests":[],"openQuestions":[]})"},
        {"SELECT draft_document FROM workflows WHERE id = 'w2'",
         R"({"name":"W2","description":"","nodes":[],"connections":[],"settings":{},"tests":[],"openQuestions":[]})"},
        // A graph that is not JSON counts as an empty one instead of failing the upgrade.
        {"SELECT draft_document FROM workflows WHERE id = 'w3'",
         R"({"name":"W3","description":"broken","nodes":[],"connections":[],"settings":{},"tests":[],)"
         R"("openQuestions":[]})"},
        {"SELECT status || ',' || current_draft_revision_id || ',' || current_published_revision_id"
         " FROM workflows WHERE id = 'w1'",
         "draft,legacy:w1:v1,legacy:w1:v1"},
        {"SELECT version_number || ',' || note || ',' || (parent_revision_id IS NULL) || ',' ||"
         " (source_chat_session_id IS NULL) || ',' || created_at || ',' || updated_at"
         " FROM workflow_revisions WHERE id = 'legacy:w1:v1'",
         "1,legacy import,1,1,2024-01-01 00:00:00,2024-02-01 00:00:00"},
        {"SELECT COUNT(*) FROM workflow_revisions r JOIN workflows w ON w.id = r.workflow_id"
         " WHERE r.snapshot_json = w.draft_document",
         "3"},
        {"SELECT revision_id || ',' || run_kind FROM workflow_runs", "legacy:w1:v1,manual"},
    };
    // The documents are compared as text, so the order of the keys and the absence of spaces are
    // part of the expectation.
    for (auto const& c : converted)
        EXPECT_EQ(scalar(connection, c.query), c.expected) << c.query;

    // Later the run history goes, detail rows included, and so does the graph column.
    migrate(connection, migrations());
    // The pattern covers both workflow_runs and workflow_runs_detail. The detail rows refer to
    // runs, so the scripts have to remove them in an order that the foreign keys accept.
    EXPECT_EQ(scalar(connection, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'workflow_runs%'"), "0");
    auto columns = column_names(connection, "workflows");
    EXPECT_EQ(std::count(columns.begin(), columns.end(), "dag"), 0);
    // Removing the graph column must leave the converted documents in place for all three
    // workflows, as they are now the sole record of each graph.
    EXPECT_EQ(scalar(connection, "SELECT COUNT(*) FROM workflows WHERE draft_document IS NOT NULL"), "3");
}

// Follows one set of chat rows through three stages: the repair of counters and empty replies, the
// introduction of model routes, and the search index. The checks stand between the stages, where
// the effect of a script can still be seen by itself.
TEST_F(SchemaTest, ChatDataOfAnOlderReleaseIsRepairedAndIndexed)
{
    auto connection = open_connection();
    migrate(connection, migrations_through("013"));
    // Session "a" has a stored time later than all its messages, and "b" has no messages. The six
    // messages vary one thing at a time: the role, the text and the blocks, so that each condition
    // of the repair has a row that meets it and one that does not.
    exec(connection, R"sql(
INSERT INTO chat_sessions (id, updated_at) VALUES ('a', '2030-01-01 00:00:00'), ('b', '2020-01-01 00:00:00');
INSERT INTO chat_messages (id, session_id, role, content, content_blocks, created_at) VALUES
    ('m1', 'a', 'user', 'hello world', NULL, '2024-01-01 10:00:00'),
    ('m2', 'a', 'assistant', '   ', NULL, '2024-01-01 10:00:01'),
    ('m3', 'a', 'assistant', '', '[{"type":"text"}]', '2024-01-01 10:00:02'),
    ('m4', 'a', 'assistant', char(10), NULL, '2024-01-01 10:00:03'),
    ('m5', 'a', 'user', '', NULL, '2024-01-01 10:00:04'),
    ('m6', 'a', 'assistant', '', '  ', '2024-01-02 09:00:00');
)sql");
    // Two scripts run here, "014" and "015". The rest wait, so that the sessions can be given
    // different models first.
    migrate(connection, migrations_through("015"));
    struct Case {
        char const* query;
        char const* expected;
    };
    // The text is written out in full because it is stored in users' conversations; the check
    // below compares all of it and not just the beginning that the query looks for.
    std::string const empty_reply = "Error: LLM 返回空回复（旧版本产生的空回复，未保存有效回答。）";
    // Of the six messages, "m2" and "m6" are changed. "m3" has real blocks, "m5" is from the user,
    // and "m4" holds a line feed, which SQL's trim does not remove, so it does not count as empty.
    // Session "a" ends at 2024-01-02 09:00:00, the time of "m6", instead of the stored year 2030.
    Case const repaired[] = {
        // The newest message wins over a later stored time; a session without messages is left alone.
        {"SELECT message_count || ',' || last_active_at || ',' || updated_at FROM chat_sessions WHERE id = 'a'",
         "6,2024-01-02 09:00:00,2024-01-02 09:00:00"},
        {"SELECT message_count || ',' || (last_active_at IS NULL) || ',' || updated_at FROM chat_sessions"
         " WHERE id = 'b'",
         "0,1,2020-01-01 00:00:00"},
        // Only assistant replies with nothing but spaces in text and blocks become the error text.
        {"SELECT group_concat(id, ',') FROM (SELECT id FROM chat_messages WHERE content LIKE 'Error: LLM%' ORDER BY id)",
         "m2,m6"},
    };
    for (auto const& c : repaired)
        EXPECT_EQ(scalar(connection, c.query), c.expected) << c.query;
    EXPECT_EQ(scalar(connection, "SELECT content FROM chat_messages WHERE id = 'm2'"), empty_reply);

    // Version "048" still lacks the default route, so the models set next are what the later
    // script finds when it chooses one.
    migrate(connection, migrations_through("048"));
    // The updates leave updated_at alone. After the repair "a" stands at 2024 and "b" at 2020, so
    // "a" is the more recent session, and the two model names show which one was picked.
    exec(connection, "UPDATE chat_sessions SET llm_model = 'model-a' WHERE id = 'a';"
                     "UPDATE chat_sessions SET llm_model = 'model-b' WHERE id = 'b';");
    migrate(connection, migrations());
    // Old sessions get values that new ones do not: a reasoning effort of "high" and the managed
    // route, where a fresh session has NULL in both. The 1 in the middle says that no account is
    // set. All six messages must be in the index, those with repaired text included, because
    // triggers see only later changes and the script has to add the older rows itself.
    Case const upgraded[] = {
        {"SELECT group_concat(thinking_type || '/' || reasoning_effort || '/' || llm_access_mode || '/' ||"
         " llm_provider_id || '/' || (llm_account_id IS NULL) || '/' || memory_profile_id, ' ')"
         " FROM (SELECT * FROM chat_sessions ORDER BY id)",
         "enabled/high/managed/tarvex/1/default enabled/high/managed/tarvex/1/default"},
        // The default route follows the most recently updated session.
        {"SELECT access_mode || ',' || provider_id || ',' || (account_id IS NULL) || ',' || model_id"
         " FROM llm_preferences",
         "managed,tarvex,1,model-a"},
        // Messages written before the search index existed are in it.
        {"SELECT COUNT(*) FROM chat_messages_fts", "6"},
        {"SELECT message_id FROM chat_messages_fts WHERE chat_messages_fts MATCH 'world'", "m1"},
    };
    for (auto const& c : upgraded)
        EXPECT_EQ(scalar(connection, c.query), c.expected) << c.query;
}

// Covers two things that are retired during the upgrade: executions of the former runtime, which
// must not stay open, and the channel tables, which disappear and leave just their row counts.
TEST_F(SchemaTest, LegacyExecutionsAndChannelsOfAnOlderReleaseAreClosedAndCounted)
{
    auto connection = open_connection();
    migrate(connection, migrations_through("038"));
    // The executions have all four unfinished states and one finished one. Two rows carry a value
    // that the upgrade could overwrite by mistake: "running" already has a stop reason, and
    // "cancelling" already has a completion time. The channel rows come in different numbers, one
    // account, two threads and one event, so that swapped counters would show.
    exec(connection, R"sql(
INSERT INTO chat_sessions (id) VALUES ('s1');
INSERT INTO chat_projects (id, name, root_path) VALUES ('p1', 'P1', '/p1'), ('p2', 'P2', '/p2'), ('p3', 'P3', '/p3');
INSERT INTO ostrel_executions (id, project_id, session_id, status, working_dir, prompt_sha256,
    stop_reason, completed_at) VALUES
    ('queued', 'p1', 's1', 'queued', '/p1', 'h', NULL, NULL),
    ('running', 'p1', 's1', 'running', '/p1', 'h', 'user', NULL),
    ('cancelling', 'p2', 's1', 'cancel_requested', '/p2', 'h', NULL, '2024-01-01 00:00:00'),
    ('starting', 'p3', 's1', 'starting', '/p3', 'h', NULL, NULL),
    ('done', 'p1', 's1', 'completed', '/p1', 'h', 'end_turn', '2023-01-01 00:00:00');
INSERT INTO social_channel_accounts (id, owner_user_id, platform, provider_account_id_hash, status)
    VALUES ('sa1', 'u1', 'wechat', 'h', 'active');
INSERT INTO channel_thread_bindings (id, owner_user_id, account_id, platform, external_conversation_id_hash,
    chat_session_id) VALUES ('t1', 'u1', 'sa1', 'wechat', 'c1', 's1'), ('t2', 'u1', 'sa1', 'wechat', 'c2', 's1');
INSERT INTO channel_message_events (id, owner_user_id, account_id, platform, external_message_id,
    external_conversation_id_hash, direction, message_type, dedupe_key, status)
    VALUES ('ev1', 'u1', 'sa1', 'wechat', 'x', 'c1', 'in', 'text', 'k1', 'ok');
INSERT INTO channel_approval_bindings (id, owner_user_id, account_id, chat_session_id, approval_id,
    risk_level, expires_at, status) VALUES ('ab1', 'u1', 'sa1', 's1', 'ap1', 'high', 'later', 'open');
)sql");
    migrate(connection, migrations());

    struct Case {
        char const* query;
        char const* expected;
    };
    // The four unfinished executions become "retired_runtime" and get a completion time, and
    // "done" is left as it was. Existing values win: "running" keeps the reason "user" while the
    // other three get "runtime_replaced", and "cancelling" keeps its time from 2024. The receipt
    // reads "1,2,1,0,1": one account, two threads, one event, nothing in the outbox, and the note
    // that accounts must be bound again.
    Case const cases[] = {
        {"SELECT group_concat(id || '/' || status || '/' || stop_reason || '/' || (completed_at IS NOT NULL), ' ')"
         " FROM (SELECT * FROM ostrel_executions ORDER BY id)",
         "cancelling/retired_runtime/runtime_replaced/1 done/completed/end_turn/1 "
         "queued/retired_runtime/runtime_replaced/1 running/retired_runtime/user/1 "
         "starting/retired_runtime/runtime_replaced/1"},
        {"SELECT completed_at FROM ostrel_executions WHERE id = 'cancelling'", "2024-01-01 00:00:00"},
        {"SELECT completed_at FROM ostrel_executions WHERE id = 'done'", "2023-01-01 00:00:00"},
        // Rows written before the lineage existed are their own root and origin.
        {"SELECT COUNT(*) FROM ostrel_executions WHERE root_execution_id = id AND origin_id = id"
         " AND execution_scope = 'ostrel' AND origin_kind = 'ostrel' AND execution_sequence = 0",
         "5"},
        {"SELECT account_count || ',' || thread_count || ',' || message_event_count || ',' || outbox_count"
         " || ',' || requires_rebind FROM im_migration_receipts",
         "1,2,1,0,1"},
        {"SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'channel\\_%' ESCAPE '\\'"
         " OR name = 'social_channel_accounts'",
         "0"},
    };
    // The last case shows that the old tables are gone, so the receipt's numbers must have been
    // taken before they were dropped. A script that counted afterwards would have nothing to read.
    for (auto const& c : cases)
        EXPECT_EQ(scalar(connection, c.query), c.expected) << c.query;
}

// SQLite rebuilds a table by copying it into a new one, and a column left out of the copy is lost
// without an error. One row with a value in nearly every column is compared before and after; a
// second one has the registration that the rebuild takes away.
TEST_F(SchemaTest, McpPluginsSurviveTheRebuildWithEveryValue)
{
    auto connection = open_connection();
    // Version "053" still has the registration table and the column that refers to it, and the
    // rebuild follows in the next script.
    migrate(connection, migrations_through("053"));
    // "plain" gives every listed column a value of its own, so that two columns swapped in the
    // copy would show. "registered" points to the candidate "cand1", and has no fingerprint, so
    // that anything found there afterwards was put in by the upgrade.
    exec(connection, R"sql(
INSERT INTO mcp_plugin_configs (plugin_id, server_name, display_name, description, category, provider,
    official_status, auth_type, permissions_json, source_urls_json, install_notes, transport, command,
    args_json, env_credential_refs, non_secret_inputs_json, approval_policy, risk_level, status,
    auto_connect, tool_count, last_error, enabled_at, created_at, updated_at, launch_fingerprint)
VALUES ('plain', 'files', 'Files', 'd', 'office', 'acme', 'official', 'oauth', '["read"]', '["https://x"]',
    'notes', 'stdio', '/usr/bin/files', '["--root","/"]', '{"TOKEN":"mcp-import:1"}', '{"root":"/"}',
    'all_ask', 'high', 'enabled', 1, 3, 'boom', '2024-01-01 00:00:00', '2023-01-01 00:00:00',
    '2023-06-01 00:00:00', 'f0');
INSERT INTO mcp_plugin_registration_candidates (id, session_id, source_kind, requested_spec_json,
    resolved_spec_json, proposal_digest, approval_summary, target_plugin_id, status, expires_at)
VALUES ('cand1', 's1', 'npm', '{}', '{}', 'digest', 'summary', 'registered', 'registered', 'later');
INSERT INTO mcp_plugin_configs (plugin_id, server_name, display_name, transport, approval_policy,
    risk_level, registration_id) VALUES ('registered', 'srv', 'Srv', 'stdio', 'all_ask', 'high', 'cand1');
)sql");
    // json_array puts the whole row into one string in which a NULL stays visible as null. Joining
    // with || would turn the row into NULL as soon as one column was, and two different rows could
    // then look equal.
    auto row_text = [&](char const* id) {
        return scalar(connection,
                      std::string("SELECT json_array(plugin_id, server_name, display_name, description, category,"
                                  " provider, official_status, auth_type, permissions_json, source_urls_json,"
                                  " install_notes, transport, command, args_json, env_credential_refs,"
                                  " non_secret_inputs_json, approval_policy, risk_level, status, auto_connect,"
                                  " tool_count, last_error, enabled_at, created_at, updated_at, source_kind,"
                                  " launch_fingerprint) FROM mcp_plugin_configs WHERE plugin_id = '") +
                          id + "'");
    };
    // The text is taken before the upgrade. It already includes source_kind, which the insert did
    // not name and which therefore holds the column's default.
    auto plain_before = row_text("plain");
    // The program's run: the MCP area's hook keeps what the rebuild drops of the registration.
    migrate(connection, migrations(), mcp::mcp_migration_hooks());

    // An ordinary plugin has to come through unchanged in all the listed columns, its times and
    // its last error included, although the hooks ran in the same upgrade.
    EXPECT_EQ(row_text("plain"), plain_before);
    EXPECT_EQ(scalar(connection, "SELECT source_kind FROM mcp_plugin_configs WHERE plugin_id = 'plain'"), "market");
    // The plugin from a registration is marked with its origin and now has a fingerprint of 64
    // characters. The check is on the length, as the value is derived during the upgrade.
    EXPECT_EQ(scalar(connection, "SELECT source_kind || ',' || length(launch_fingerprint) FROM mcp_plugin_configs"
                                 " WHERE plugin_id = 'registered'"),
              "legacy_registration,64");
    // The event leaves a trace of the retired registration in the plugin's history. One event is
    // expected in the form of action, status and message, where action and message carry the same
    // word.
    EXPECT_EQ(scalar(connection, "SELECT action || ',' || status || ',' || message FROM mcp_plugin_events"
                                 " WHERE plugin_id = 'registered'"),
              "legacy_registration_retired,ok,legacy_registration_retired");
    // The indexes went with the old table and have to be created again on the new one. Those that
    // SQLite makes for a primary key or a UNIQUE clause have no SQL text, so the condition leaves
    // them out.
    EXPECT_EQ(column(connection, "SELECT name FROM sqlite_master WHERE type = 'index'"
                                 " AND tbl_name = 'mcp_plugin_configs' AND sql IS NOT NULL ORDER BY name"),
              (std::vector<std::string>{"idx_mcp_plugin_configs_source_kind", "idx_mcp_plugin_configs_status"}));
    // The candidates' table can go only after the hook has read from it, which is why hooks run
    // before their script.
    EXPECT_EQ(scalar(connection, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'mcp_plugin_registration_candidates'"),
              "0");
}

// The settings table is rebuilt during the upgrade. The test compares its contents before and
// after, looks for leftovers of the rebuild, and tries a value that the new table must still
// refuse.
TEST_F(SchemaTest, MemorySettingsKeepTheirRowsThroughTheLocalOnlyRebuild)
{
    auto connection = open_connection();
    migrate(connection, migrations_through("043"));
    // The row uses values that are easy to recognise, such as an interval of 25 and a capacity of
    // 500. The provider table is created by hand, since a database may hold one that the upgrade
    // has to remove, and its absence must not be the reason that the later check passes.
    exec(connection, "INSERT INTO memory_v2_settings (account_id, profile_id, enabled, notification_level,"
                     " review_turn_interval, user_capacity_chars, updated_at)"
                     " VALUES ('u1', 'default', 0, 'detailed', 25, 500, '2024-01-01 00:00:00');"
                     "CREATE TABLE memory_v2_provider (provider TEXT PRIMARY KEY);");
    // All rows go into one JSON text, so a lost or doubled row shows as well as a changed value.
    // Columns that the insert left out are included with whatever the old table gave them; the new
    // table's defaults must not replace them.
    auto before = scalar(connection, "SELECT json_group_array(json_array(account_id, profile_id, enabled,"
                                     " review_enabled, notification_level, review_turn_interval, user_capacity_chars,"
                                     " memory_capacity_chars, updated_at)) FROM memory_v2_settings");
    migrate(connection, migrations());
    EXPECT_EQ(scalar(connection, "SELECT json_group_array(json_array(account_id, profile_id, enabled,"
                                 " review_enabled, notification_level, review_turn_interval, user_capacity_chars,"
                                 " memory_capacity_chars, updated_at)) FROM memory_v2_settings"),
              before);
    // Neither the old provider table nor a table under the second name may remain. A leftover
    // there would be in the way of a script that wants to create the same name.
    EXPECT_EQ(scalar(connection, "SELECT COUNT(*) FROM sqlite_master WHERE name IN"
                                 " ('memory_v2_provider', 'memory_v2_settings_local_only')"),
              "0");
    // The rebuilt table keeps its checks.
    EXPECT_FALSE(connection.execute("UPDATE memory_v2_settings SET review_turn_interval = 101").has_value());
}

} // namespace
} // namespace tarvex::storage
