#include "mcp/import/mcp_import_persistence.hpp"

#include <algorithm>
#include <functional>

#include "core/async.hpp"
#include "core/ids.hpp"
#include "core/json_canonical.hpp"
#include "core/json_value.hpp"
#include "core/text.hpp"
#include "mcp/import/mcp_config_import_service.hpp"
#include "mcp/manager/mcp_connection_manager.hpp"
#include "mcp/oauth/mcp_secret_store.hpp"
#include "storage/storage.hpp"

namespace tarvex::mcp {

namespace {

using storage::SqlStatement;
using json = nlohmann::json;

constexpr std::string_view persist_sql =
    "INSERT INTO mcp_plugin_configs (plugin_id, server_name, display_name, description, category, provider, "
    "official_status, auth_type, permissions_json, source_urls_json, install_notes, transport, command, args_json, "
    "env_credential_refs, non_secret_inputs_json, approval_policy, risk_level, status, auto_connect, tool_count, "
    "last_error, enabled_at, updated_at, source_kind, launch_fingerprint) "
    "VALUES (?, ?, ?, 'Imported standard MCP configuration', 'custom', 'user', 'custom', ?, '[]', '[]', "
    "'Imported from standard .mcp.json', ?, ?, ?, ?, ?, 'all_ask', 'high', ?, ?, ?, ?, "
    "CASE WHEN ? = 'enabled' THEN datetime('now') ELSE NULL END, datetime('now'), 'mcp_json', ?) "
    "ON CONFLICT(plugin_id) DO UPDATE SET server_name = excluded.server_name, display_name = excluded.display_name, "
    "description = excluded.description, category = excluded.category, provider = excluded.provider, "
    "official_status = excluded.official_status, auth_type = excluded.auth_type, transport = excluded.transport, "
    "command = excluded.command, args_json = excluded.args_json, env_credential_refs = excluded.env_credential_refs, "
    "non_secret_inputs_json = excluded.non_secret_inputs_json, approval_policy = excluded.approval_policy, "
    "risk_level = excluded.risk_level, status = excluded.status, auto_connect = excluded.auto_connect, "
    "tool_count = excluded.tool_count, last_error = excluded.last_error, "
    "enabled_at = CASE WHEN excluded.status = 'enabled' THEN datetime('now') ELSE enabled_at END, "
    "updated_at = datetime('now'), source_kind = excluded.source_kind, "
    "launch_fingerprint = excluded.launch_fingerprint";

constexpr std::string_view reference_row_sql =
    "INSERT INTO connector_credentials (id, connector, encrypted_data, created_at, updated_at) "
    "VALUES (?, ?, ?, datetime('now'), datetime('now')) ON CONFLICT(id) DO UPDATE SET "
    "connector = excluded.connector, encrypted_data = excluded.encrypted_data, updated_at = datetime('now')";

constexpr std::string_view event_sql =
    "INSERT INTO mcp_plugin_events (id, plugin_id, action, status, message, created_at) "
    "VALUES (?, ?, 'config_import', ?, ?, datetime('now'))";

constexpr std::string_view delete_credential_sql = "DELETE FROM connector_credentials WHERE id = ?";

std::vector<SqlStatement> delete_credential_rows(std::vector<std::string> const& ids)
{
    std::vector<SqlStatement> statements;
    statements.reserve(ids.size());
    for (auto const& id : ids)
        statements.push_back({std::string(delete_credential_sql), {id}});
    return statements;
}

std::vector<std::string> ids_of(McpCredentialIds const& ids)
{
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (auto const& [name, id] : ids)
        out.push_back(id);
    return out;
}

boost::asio::awaitable<void> delete_secrets(McpConfigImportService& service, std::vector<std::string> const& ids)
{
    if (!service.secrets() || ids.empty())
        co_return;
    auto remove = [&service, &ids] {
        for (auto const& id : ids)
            (void)service.secrets()->delete_secret(id); // (3)
    };
    co_await run_blocking(service.runtime(), remove);
}

boost::asio::awaitable<void> unregister_live_server(McpConfigImportService& service, std::string server_name)
{
    auto manager = service.manager();
    if (!manager)
        co_return;
    auto locked = co_await manager->mutex.lock();
    if (!locked)
        co_return;
    auto removed = co_await unregister_mcp_server(*manager, std::move(server_name));
    (void)removed; // (3)
}

} // namespace

McpCredentialPairs collect_literal_secrets(ValidatedMcpServer const& server)
{
    McpCredentialPairs pairs;
    for (auto const& [name, binding] : server.env)
        if (auto const* literal = std::get_if<CredentialLiteral>(&binding))
            pairs.emplace_back(name, literal->text);
    if (auto const* headers = validated_transport_headers(server.transport))
        for (auto const& [name, binding] : *headers)
            if (auto const* literal = std::get_if<CredentialLiteral>(&binding))
                pairs.emplace_back(std::string(mcp_header_target_prefix) + name, literal->text);
    return pairs;
}

McpCredentialIds allocate_import_credential_ids(McpCredentialPairs const& pairs)
{
    McpCredentialIds ids;
    ids.reserve(pairs.size());
    for (auto const& [name, secret] : pairs)
        ids.emplace_back(name, std::string(mcp_import_credential_prefix) + new_uuid_v4());
    return ids;
}

McpCredentialRefs collect_credential_refs(McpCredentialIds const& ids)
{
    McpCredentialRefs refs;
    for (auto const& [name, id] : ids)
        refs.insert_or_assign(name, id);
    return refs;
}

std::vector<SqlStatement> build_staging_credential_rows(McpCredentialIds const& ids)
{
    std::vector<SqlStatement> statements;
    statements.reserve(ids.size());
    for (auto const& [name, id] : ids) {
        json const staging = {{"account", id}, {"provider", "system_keyring"}, {"state", "staging"}};
        statements.push_back({"INSERT INTO connector_credentials (id, connector, encrypted_data, created_at, updated_at) "
                              "VALUES (?, 'mcp-import-staging', ?, datetime('now'), datetime('now'))",
                              {id, write_canonical_json(staging)}});
    }
    return statements;
}

std::string mcp_import_non_secret_inputs(ValidatedMcpServer const& server)
{
    json targets = json::object();
    for (auto const& [name, list] : collect_credential_targets(server.env, server.transport))
        targets[name] = list;
    json inputs = {{"credential_targets", std::move(targets)},
                   {"dependency_overrides", server.explicit_dependency_overrides},
                   {"missing_credentials", server.credential_names}};
    json header_names = json::array();
    if (auto const* headers = validated_transport_headers(server.transport))
        for (auto const& [name, binding] : *headers)
            header_names.push_back(name);
    inputs["header_names"] = std::move(header_names);
    if (auto const* stdio = std::get_if<ValidatedStdioTransport>(&server.transport)) {
        if (stdio->cwd)
            inputs["cwd"] = utf8_lossy(*stdio->cwd);
    } else if (auto const* http = std::get_if<ValidatedHttpTransport>(&server.transport)) {
        inputs["remote_url"] = http->url;
    } else {
        inputs["remote_url"] = std::get<ValidatedSseTransport>(server.transport).url;
    }
    return write_canonical_json(inputs);
}

std::vector<SqlStatement> build_persist_statements(std::string_view status, std::optional<McpImportFailure> const& failure,
                                                   ValidatedMcpServer const& server, McpCredentialRefs const& refs,
                                                   std::uint32_t tool_count)
{
    std::vector<SqlStatement> statements;
    statements.reserve(refs.size() + 2);
    for (auto const& [name, id] : refs) {
        json const reference = {
            {"account", id}, {"key", name}, {"plugin_id", server.plugin_id}, {"provider", "system_keyring"}};
        statements.push_back({std::string(reference_row_sql), {id, "mcp:" + server.plugin_id, write_canonical_json(reference)}});
    }
    json command = nullptr;
    json args = json::array();
    if (auto const* stdio = std::get_if<ValidatedStdioTransport>(&server.transport)) {
        command = stdio->command;
        args = stdio->args;
    }
    json refs_object = json::object();
    for (auto const& [name, id] : refs)
        refs_object[name] = id;
    bool const needs_credentials = !refs.empty() || !server.credential_names.empty();
    statements.push_back({std::string(persist_sql),
                          {server.plugin_id, server.server_name, server.server_name + " MCP",
                           needs_credentials ? "api_key" : "none", std::string(validated_transport_word(server.transport)),
                           std::move(command), write_canonical_json(args), write_canonical_json(refs_object),
                           mcp_import_non_secret_inputs(server), std::string(status), server.auto_connect ? 1 : 0,
                           tool_count, failure ? json(mcp_import_last_error_json(*failure)) : json(nullptr),
                           std::string(status), server.launch_fingerprint}});
    if (failure)
        statements.push_back({std::string(event_sql),
                              {failure->incident_id, server.plugin_id, "error", mcp_import_event_message(*failure)}});
    else
        statements.push_back({std::string(event_sql),
                              {new_uuid_v4(), server.plugin_id, "ok", "mcp_config_import:" + std::string(status)}});
    return statements;
}

std::vector<SqlStatement> build_restore_statements(std::string const& plugin_id, McpCredentialIds const& ids,
                                                   std::optional<ExistingMcpPluginConfig> const& previous)
{
    auto statements = delete_credential_rows(ids_of(ids));
    if (!previous) {
        statements.push_back({"DELETE FROM mcp_plugin_configs WHERE plugin_id = ?", {plugin_id}});
        return statements;
    }
    auto const& row = *previous;
    statements.push_back(
        {"UPDATE mcp_plugin_configs SET server_name = ?, display_name = ?, description = ?, category = ?, provider = ?, "
         "official_status = ?, auth_type = ?, permissions_json = ?, source_urls_json = ?, install_notes = ?, "
         "transport = ?, command = ?, args_json = ?, env_credential_refs = ?, non_secret_inputs_json = ?, "
         "approval_policy = ?, risk_level = ?, status = ?, auto_connect = ?, tool_count = ?, last_error = ?, "
         "enabled_at = ?, created_at = ?, updated_at = ?, source_kind = ?, launch_fingerprint = ? WHERE plugin_id = ?",
         {row.server_name, row.display_name, row.description, row.category, row.provider, row.official_status,
          row.auth_type, row.permissions_json, row.source_urls_json, row.install_notes, row.transport,
          text_or_null(row.command), row.args_json, row.env_credential_refs, row.non_secret_inputs_json,
          row.approval_policy, row.risk_level, row.status, row.auto_connect, row.tool_count,
          text_or_null(row.last_error), text_or_null(row.enabled_at), row.created_at, row.updated_at, row.source_kind,
          text_or_null(row.launch_fingerprint), plugin_id}});
    return statements;
}

boost::asio::awaitable<McpImportResult<void>>
persist_imported_mcp_servers(storage::StorageEngine const& storage, std::string_view status,
                             std::optional<McpImportFailure> failure, ValidatedMcpServer const& server,
                             McpCredentialRefs const& refs, std::uint32_t tool_count)
{
    auto statements = build_persist_statements(status, failure, server, refs, tool_count);
    co_return co_await execute_mcp_import_write(storage, std::move(statements));
}

boost::asio::awaitable<McpImportResult<void>> record_mcp_import_failure(storage::StorageEngine const& storage,
                                                                       std::string plugin_id, McpImportFailure failure)
{
    std::vector<SqlStatement> statements;
    statements.push_back({"INSERT INTO mcp_plugin_events (id, plugin_id, action, status, message, created_at) "
                          "VALUES (?, ?, 'config_import', 'error', ?, datetime('now'))",
                          {failure.incident_id, std::move(plugin_id), mcp_import_event_message(failure)}});
    co_return co_await execute_mcp_import_write(storage, std::move(statements));
}

boost::asio::awaitable<McpImportResult<void>>
store_import_credentials(McpConfigImportService& service, McpCredentialPairs const& pairs, McpCredentialIds const& ids)
{
    if (ids.empty())
        co_return McpImportResult<void>{};
    auto staged = co_await execute_mcp_import_write(*service.storage(), build_staging_credential_rows(ids));
    if (!staged)
        co_return std::unexpected(std::move(staged).error());
    auto store = [&service, &pairs, &ids]() -> bool {
        if (!service.secrets())
            return false;
        for (std::size_t i = 0; i < ids.size(); ++i)
            if (!service.secrets()->set_secret(ids[i].second, pairs[i].second))
                return false; // the store's own text is not kept
        return true;
    };
    bool const stored = co_await run_blocking(service.runtime(), store);
    if (stored)
        co_return McpImportResult<void>{};
    co_await rollback_staged_credentials(service, ids);
    co_return std::unexpected(
        new_mcp_import_error(DesktopErrorCode::Mcp6002, "credential_store", "credential_store_unavailable", true));
}

boost::asio::awaitable<void> rollback_staged_credentials(McpConfigImportService& service, McpCredentialIds ids)
{
    auto const list = ids_of(ids);
    co_await delete_secrets(service, list); // (1)
    if (list.empty())
        co_return;
    auto removed = co_await execute_mcp_import_write(*service.storage(), delete_credential_rows(list));
    (void)removed; // (3)
}

boost::asio::awaitable<void> purge_superseded_credentials(McpConfigImportService& service,
                                                          std::optional<ExistingMcpPluginConfig> const& previous,
                                                          McpCredentialRefs const& refs)
{
    if (!previous)
        co_return;
    std::vector<std::string> superseded;
    for (auto const& [name, id] : previous->env_credential_ref_map) {
        bool const kept = std::any_of(refs.begin(), refs.end(), [&](auto const& ref) { return ref.second == id; });
        if (!kept)
            superseded.push_back(id);
    }
    if (superseded.empty())
        co_return;
    co_await delete_secrets(service, superseded); // (1)
    auto removed = co_await execute_mcp_import_write(*service.storage(), delete_credential_rows(superseded));
    (void)removed; // (3)
}

boost::asio::awaitable<McpServerApplyResult>
finish_inactive_import(McpConfigImportService& service, ValidatedMcpServer const& server, McpCredentialIds ids,
                       std::optional<ExistingMcpPluginConfig> const& previous, McpImportResult<void> written,
                       McpServerApplyStatus status, std::optional<McpImportFailure> failure)
{
    if (!written) {
        co_await rollback_staged_credentials(service, std::move(ids));
        co_return mcp_import_failed_result(server.plugin_id, std::move(written).error());
    }
    auto const refs = collect_credential_refs(ids);
    co_await purge_superseded_credentials(service, previous, refs);
    // The previously live server of this plugin is disconnected and its tools withdrawn.
    if (mcp_config_row_is_enabled(previous))
        co_await unregister_live_server(service, server.server_name);
    co_return McpServerApplyResult{server.plugin_id, status, 0, std::move(failure)};
}

boost::asio::awaitable<McpServerApplyResult>
settle_failed_connection(McpConfigImportService& service, ValidatedMcpServer const& server, McpCredentialIds ids,
                         std::optional<ExistingMcpPluginConfig> const& previous, McpImportFailure failure)
{
    if (mcp_config_row_is_enabled(previous)) {
        co_await rollback_staged_credentials(service, std::move(ids));
        auto recorded = co_await record_mcp_import_failure(*service.storage(), server.plugin_id, failure);
        (void)recorded; // (3)
        co_return McpServerApplyResult{server.plugin_id, McpServerApplyStatus::Enabled, previous->tool_count,
                                       std::move(failure)};
    }
    auto const refs = collect_credential_refs(ids);
    auto written = co_await persist_imported_mcp_servers(*service.storage(), "failed", failure, server, refs, 0);
    if (!written) {
        co_await rollback_staged_credentials(service, std::move(ids));
        co_return mcp_import_failed_result(server.plugin_id, std::move(written).error());
    }
    co_await purge_superseded_credentials(service, previous, refs);
    co_return mcp_import_failed_result(server.plugin_id, std::move(failure));
}

boost::asio::awaitable<McpImportResult<std::size_t>> clean_orphaned_import_credentials(McpConfigImportService& service)
{
    // json_each would fail the whole query on one malformed text, so such a text counts as {}.
    std::function<Result<std::vector<std::string>>(storage::Connection&)> query =
        [](storage::Connection& connection) -> Result<std::vector<std::string>> {
        auto rows = TRY(connection.query(
            "SELECT id FROM connector_credentials WHERE id LIKE 'mcp-import:%' AND NOT EXISTS ("
            "SELECT 1 FROM mcp_plugin_configs AS p, json_each(CASE WHEN json_valid(p.env_credential_refs) "
            "THEN p.env_credential_refs ELSE '{}' END) AS ref WHERE ref.value = connector_credentials.id)"));
        std::vector<std::string> ids;
        for (auto const& row : rows)
            ids.push_back(TRY(row.text("id")));
        return ids;
    };
    auto read = co_await service.storage()->read<std::vector<std::string>>(std::move(query));
    if (!read)
        co_return std::unexpected(mcp_import_persistence_error());
    auto const ids = std::move(*read);
    if (ids.empty())
        co_return std::size_t{0};
    co_await delete_secrets(service, ids); // (1)
    auto removed = co_await execute_mcp_import_write(*service.storage(), delete_credential_rows(ids));
    if (!removed)
        co_return std::unexpected(std::move(removed).error());
    co_return ids.size();
}

} // namespace tarvex::mcp
