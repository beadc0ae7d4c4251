// The statements of each write command. Runs on the write actor's task only.

#include <algorithm>
#include <limits>
#include <set>

#include "core/ids.hpp"
#include "storage/write_actor.hpp"

namespace tarvex::storage::detail {

namespace {

using Params = std::vector<json>;

json optional_text(std::optional<std::string> const& value) { return value ? json(*value) : json(nullptr); }

// Present JSON fields are stored as compact JSON text; absent ones as NULL.
// JSON written into a text column. Invalid UTF-8 inside is replaced rather than failing the write.
std::string json_text(json const& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json optional_json_text(std::optional<json> const& value) { return value ? json(json_text(*value)) : json(nullptr); }

Result<void> exec(Connection& connection, std::string_view sql, Params const& params = {})
{
    TRY(connection.execute(sql, params));
    return {};
}

// BEGIN, the body, COMMIT; the body's failure rolls back (its own failure ignored).
template <class Body>
Result<void> transaction(Connection& connection, std::string_view begin, Body&& body)
{
    TRY(exec(connection, begin));
    auto done = body();
    if (!done) {
        (void)connection.execute("ROLLBACK");
        return done;
    }
    return exec(connection, "COMMIT");
}

Result<void> run_statements(Connection& connection, std::vector<SqlStatement> const& statements,
                            std::vector<std::size_t> const& must_change)
{
    std::set<std::size_t> checked(must_change.begin(), must_change.end());
    return transaction(connection, "BEGIN IMMEDIATE", [&]() -> Result<void> {
        for (std::size_t i = 0; i < statements.size(); ++i) {
            auto changed = TRY(connection.execute(statements[i].sql, statements[i].params));
            if (changed == 0 && checked.contains(i))
                return std::unexpected(AppError::validation("事务语句未影响任何行: " + std::to_string(i)));
        }
        return {};
    });
}

Result<void> batch_insert(Connection& connection, BatchInsert const& command)
{
    if (!is_valid_identifier(command.table))
        return std::unexpected(AppError::invalid_input("BatchInsert: 非法表名 '" + command.table +
                                                       "'（仅允许 [A-Za-z_][A-Za-z0-9_]*）"));
    if (command.rows.empty())
        return {};
    auto const& first = command.rows.front();
    if (!first.is_object())
        return std::unexpected(AppError::invalid_input("BatchInsert: 行必须是 JSON Object"));
    // nlohmann's object keeps its keys sorted in byte order already; sort anyway so the column
    // order does not rest on the map type.
    std::vector<std::string> columns;
    for (auto const& [key, value] : first.items())
        columns.push_back(key);
    std::sort(columns.begin(), columns.end());
    for (auto const& column : columns)
        if (!is_valid_identifier(column))
            return std::unexpected(AppError::invalid_input("BatchInsert: 非法列名 '" + column + "'"));

    std::string sql = "INSERT INTO " + command.table + " (";
    std::string placeholders;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        sql += (i == 0 ? "" : ", ") + columns[i];
        placeholders += i == 0 ? "?" : ", ?";
    }
    sql += ") VALUES (" + placeholders + ")";

    return transaction(connection, "BEGIN", [&]() -> Result<void> {
        Params params(columns.size());
        for (auto const& row : command.rows) {
            if (!row.is_object())
                return std::unexpected(AppError::invalid_input("BatchInsert: 行必须是 JSON Object"));
            for (std::size_t i = 0; i < columns.size(); ++i) {
                auto found = row.find(columns[i]);
                params[i] = found != row.end() ? *found : json(nullptr);
            }
            TRY(exec(connection, sql, params));
        }
        return {};
    });
}

Result<void> upsert_node_rule(Connection& connection, UpsertNodeRule const& command)
{
    constexpr auto max_count = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return exec(connection,
                "INSERT INTO node_rules (id, node_category, rule_type, name, match_conditions, action_payload, "
                "\"references\", priority, hit_count, created_by, confirmed_by_user, created_at, updated_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'), datetime('now')) "
                "ON CONFLICT(id) DO UPDATE SET node_category = excluded.node_category, "
                "rule_type = excluded.rule_type, name = excluded.name, "
                "match_conditions = excluded.match_conditions, action_payload = excluded.action_payload, "
                "\"references\" = excluded.\"references\", priority = excluded.priority, "
                "hit_count = excluded.hit_count, created_by = excluded.created_by, "
                "confirmed_by_user = excluded.confirmed_by_user, updated_at = datetime('now')",
                Params{command.id, command.node_category, command.rule_type, command.name,
                       json_text(command.match_conditions), json_text(command.action_payload),
                       optional_json_text(command.references), command.priority,
                       static_cast<std::int64_t>(std::min(command.hit_count, max_count)), command.created_by,
                       command.confirmed_by_user ? 1 : 0});
}

Result<void> record_node_execution(Connection& connection, RecordNodeExecution const& command)
{
    if (!command.output_schema_hash)
        return exec(connection, "UPDATE user_nodes SET execution_count = execution_count + 1 WHERE id = ?",
                    Params{command.node_id});
    auto row = TRY(connection.query_row("SELECT recent_schema_hashes FROM user_nodes WHERE id = ?",
                                        Params{command.node_id}));
    json hashes = json::array();
    if (row && row->size() == 1)
        if (auto const* text = std::get_if<std::string>(&row->at(0))) {
            auto parsed = json::parse(*text, nullptr, false);
            bool strings = parsed.is_array() &&
                           std::all_of(parsed.begin(), parsed.end(), [](json const& v) { return v.is_string(); });
            if (strings)
                hashes = std::move(parsed);
        }
    hashes.push_back(*command.output_schema_hash);
    while (hashes.size() > command.keep)
        hashes.erase(hashes.begin());
    return exec(connection,
                "UPDATE user_nodes SET execution_count = execution_count + 1, last_output_schema_hash = ?, "
                "recent_schema_hashes = ? WHERE id = ?",
                Params{*command.output_schema_hash, json_text(hashes), command.node_id});
}

Result<void> insert_chat_message(Connection& connection, InsertChatMessage const& command)
{
    Params message{command.id,
                   command.session_id,
                   command.role,
                   command.content,
                   command.message_kind,
                   optional_json_text(command.tool_calls),
                   optional_json_text(command.metadata),
                   optional_json_text(command.content_blocks),
                   optional_json_text(command.token_usage),
                   command.reasoning_duration_ms ? json(*command.reasoning_duration_ms) : json(nullptr)};
    return transaction(connection, "BEGIN IMMEDIATE", [&]() -> Result<void> {
        TRY(exec(connection,
                 "INSERT INTO chat_messages (id, session_id, role, content, message_kind, tool_calls, metadata, "
                 "content_blocks, token_usage, reasoning_duration_ms, created_at) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'))",
                 message));
        return exec(connection,
                    "UPDATE chat_sessions SET updated_at = datetime('now'), last_active_at = datetime('now'), "
                    "status = CASE WHEN status IN ('prepared', 'claimed') THEN 'active' ELSE status END, "
                    "message_count = (SELECT COUNT(*) FROM chat_messages WHERE session_id = ?) WHERE id = ?",
                    Params{command.session_id, command.session_id});
    });
}

Result<std::uint64_t> upsert_ui_artifact(Connection& connection, UpsertUiArtifact const& command)
{
    return connection.execute(
        "INSERT INTO ui_artifacts (id, owner_user_id, session_id, message_id, execution_id, workflow_id, "
        "schema_version, title, summary, status, sequence, document_hash, document_json, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'), datetime('now')) "
        "ON CONFLICT(id) DO UPDATE SET session_id = excluded.session_id, message_id = excluded.message_id, "
        "execution_id = excluded.execution_id, workflow_id = excluded.workflow_id, title = excluded.title, "
        "summary = excluded.summary, status = excluded.status, sequence = excluded.sequence, "
        "document_hash = excluded.document_hash, document_json = excluded.document_json, "
        "updated_at = datetime('now') "
        "WHERE ((excluded.owner_user_id IS NULL AND ui_artifacts.owner_user_id IS NULL) "
        "OR excluded.owner_user_id = ui_artifacts.owner_user_id) "
        "AND excluded.sequence = ui_artifacts.sequence + 1",
        Params{command.id, optional_text(command.owner_user_id), command.session_id,
               optional_text(command.message_id), optional_text(command.execution_id),
               optional_text(command.workflow_id), command.schema_version, command.title,
               optional_text(command.summary), command.status, command.sequence, command.document_hash,
               command.document_json});
}

Result<std::uint64_t> upsert_ui_artifact_data(Connection& connection, UpsertUiArtifactData const& command)
{
    auto owner = optional_text(command.owner_user_id);
    return connection.execute(
        "INSERT INTO ui_artifact_data (id, artifact_id, owner_user_id, binding_id, content_type, data_json, "
        "data_hash, created_at, updated_at) "
        "SELECT ?, a.id, ?, ?, 'application/json', ?, ?, datetime('now'), datetime('now') "
        "FROM ui_artifacts a "
        "WHERE a.id = ? "
        "AND ((? IS NULL AND a.owner_user_id IS NULL) OR a.owner_user_id = ?) "
        "ON CONFLICT(artifact_id, binding_id) DO UPDATE SET id = excluded.id, data_json = excluded.data_json, "
        "data_hash = excluded.data_hash, updated_at = datetime('now') "
        "WHERE (excluded.owner_user_id IS NULL AND ui_artifact_data.owner_user_id IS NULL) "
        "OR excluded.owner_user_id = ui_artifact_data.owner_user_id",
        Params{command.id, owner, command.binding_id, command.data_json, command.data_hash, command.artifact_id,
               owner, owner});
}

Result<void> save_tool_capability_snapshot(Connection& connection, SaveToolCapabilitySnapshot const& command)
{
    return transaction(connection, "BEGIN IMMEDIATE", [&]() -> Result<void> {
        TRY(exec(connection,
                 "UPDATE tool_capability_snapshots SET is_current = 0 WHERE capability_id = ? AND is_current = 1",
                 Params{command.capability_id}));
        return exec(connection,
                    "INSERT INTO tool_capability_snapshots (capability_id, capability_version, schema_hash, "
                    "llm_alias, source_tag, availability, descriptor_json, node_json, is_current, first_seen_at, "
                    "last_seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, datetime('now'), datetime('now')) "
                    "ON CONFLICT(capability_id, capability_version, schema_hash) DO UPDATE SET "
                    "llm_alias = excluded.llm_alias, source_tag = excluded.source_tag, "
                    "availability = excluded.availability, descriptor_json = excluded.descriptor_json, "
                    "node_json = excluded.node_json, is_current = 1, last_seen_at = datetime('now')",
                    Params{command.capability_id, command.capability_version, command.schema_hash,
                           command.llm_alias, optional_text(command.source_tag), command.availability,
                           command.descriptor_json, command.node_json});
    });
}

// Each overload computes the result of one command; execute_command sends it.
struct Runner {
    Connection& connection;

    Result<void> operator()(UpsertNodeRule const& c) { return upsert_node_rule(connection, c); }
    Result<void> operator()(BatchInsert const& c) { return batch_insert(connection, c); }
    Result<void> operator()(RawSql const& c)
    {
        if (!is_static_ddl(c.sql))
            return std::unexpected(
                AppError::invalid_input("RawSql 只允许静态 DDL；带参数写入请使用 ExecRawWithParams"));
        // One statement only: a script would let a DDL head carry any other statement along.
        auto ran = connection.execute(c.sql);
        if (!ran)
            return std::unexpected(std::move(ran).error());
        return {};
    }
    Result<void> operator()(ExecRawWithParams const& c) { return exec(connection, c.sql, c.params); }
    Result<std::uint64_t> operator()(ExecRawWithParamsCounted const& c) { return connection.execute(c.sql, c.params); }
    Result<void> operator()(RecordNodeExecution const& c) { return record_node_execution(connection, c); }
    Result<void> operator()(ExecTransaction const& c) { return run_statements(connection, c.statements, {}); }
    Result<void> operator()(ExecTransactionChecked const& c)
    {
        return run_statements(connection, c.statements, c.must_change);
    }
    Result<void> operator()(InsertChatSession const& c)
    {
        return exec(connection,
                    "INSERT INTO chat_sessions (id, owner_user_id, title, project_id, adapter_kind, "
                    "adapter_session_id, llm_model, thinking_type, reasoning_effort, created_at, updated_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, 'deepseek-v4-flash', 'disabled', NULL, datetime('now'), "
                    "datetime('now'))",
                    Params{c.id, optional_text(c.owner_user_id), optional_text(c.title), optional_text(c.project_id),
                           c.adapter_kind, optional_text(c.adapter_session_id)});
    }
    Result<void> operator()(TouchChatSession const& c)
    {
        return exec(connection, "UPDATE chat_sessions SET updated_at = datetime('now') WHERE id = ?", Params{c.id});
    }
    Result<void> operator()(InsertChatMessage const& c) { return insert_chat_message(connection, c); }
    Result<void> operator()(InsertAuditLog const& c)
    {
        return exec(connection,
                    "INSERT INTO audit_log (id, action, detail, created_at) VALUES (?, ?, ?, datetime('now'))",
                    Params{new_uuid_v4(), c.action, json_text(c.detail)});
    }
    Result<void> operator()(InsertApiCallLog const& c)
    {
        return exec(connection,
                    "INSERT INTO api_call_log (id, endpoint, response_status, latency_ms, created_at) "
                    "VALUES (?, ?, ?, ?, datetime('now'))",
                    Params{new_uuid_v4(), c.endpoint, c.response_status, c.latency_ms});
    }
    Result<std::uint64_t> operator()(UpsertUiArtifact const& c) { return upsert_ui_artifact(connection, c); }
    Result<std::uint64_t> operator()(UpsertUiArtifactData const& c) { return upsert_ui_artifact_data(connection, c); }
    Result<std::uint64_t> operator()(DeleteUiArtifact const& c)
    {
        auto owner = optional_text(c.owner_user_id);
        return connection.execute("DELETE FROM ui_artifacts WHERE id = ? "
                                  "AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)",
                                  Params{c.id, owner, owner});
    }
    Result<void> operator()(SaveToolCapabilitySnapshot const& c) { return save_tool_capability_snapshot(connection, c); }
};

bool is_space(char32_t c)
{
    return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes one UTF-8 character at text[i]; advances i. Invalid bytes read as U+FFFD.
char32_t next_char(std::string_view text, std::size_t& i)
{
    auto byte = static_cast<unsigned char>(text[i]);
    int length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t c = length == 1 ? byte : byte & (0x7F >> length);
    for (int k = 1; k < length; ++k)
        c = (c << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
    i += static_cast<std::size_t>(length);
    return c;
}

} // namespace

bool is_static_ddl(std::string_view text)
{
    std::size_t i = 0;
    std::size_t start = text.size();
    while (i < text.size()) {
        std::size_t at = i;
        if (!is_space(next_char(text, i))) {
            start = at;
            break;
        }
    }
    std::string word;
    i = start;
    while (i < text.size()) {
        std::size_t at = i;
        char32_t c = next_char(text, i);
        if (is_space(c) || c == U';')
            break;
        for (std::size_t k = at; k < i; ++k) {
            char b = text[k];
            word += (b >= 'a' && b <= 'z') ? static_cast<char>(b - 'a' + 'A') : b;
        }
    }
    return word == "CREATE" || word == "ALTER" || word == "DROP";
}

void execute_command(Connection& connection, WriteCommand& command)
{
    Runner runner{connection};
    std::visit(
        [&](auto& variant) {
            // No input may end the actor: a throwing library call becomes this command's error.
            using Outcome = decltype(runner(variant));
            Outcome result = [&]() -> Outcome {
                try {
                    return runner(variant);
                } catch (json::exception const& error) {
                    return std::unexpected(AppError::serialization(error.what()));
                } catch (std::exception const& error) {
                    return std::unexpected(AppError::internal(error.what()));
                }
            }();
            // A refused COMMIT can leave the transaction open; the next command must start clean.
            if (connection.in_transaction())
                (void)connection.execute("ROLLBACK");
            variant.reply.send(std::move(result));
        },
        command);
}

} // namespace tarvex::storage::detail
