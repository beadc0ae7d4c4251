#include "mcp/lifecycle/mcp_plugin_store.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "core/async.hpp"
#include "core/error_retell.hpp"
#include "core/ids.hpp"
#include "core/json_read.hpp"
#include "storage/storage.hpp"

namespace tarvex::mcp {

using nlohmann::json;

namespace {

constexpr std::string_view launch_row_query =
    "SELECT plugin_id, server_name, transport, command, args_json, env_credential_refs,\n"
    "non_secret_inputs_json, status, auto_connect, tool_count\n"
    "FROM mcp_plugin_configs WHERE plugin_id = ?";

constexpr std::string_view install_statement =
    "INSERT INTO mcp_plugin_configs (plugin_id, server_name, display_name, description, category, provider,\n"
    "official_status, auth_type, permissions_json, source_urls_json, install_notes, transport, command, args_json,\n"
    "env_credential_refs, non_secret_inputs_json, approval_policy, risk_level, status, auto_connect, tool_count,\n"
    "last_error, updated_at)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, datetime('now'))\n"
    "ON CONFLICT(plugin_id) DO UPDATE SET server_name = excluded.server_name, display_name = excluded.display_name,\n"
    "description = excluded.description, category = excluded.category, provider = excluded.provider,\n"
    "official_status = excluded.official_status, auth_type = excluded.auth_type,\n"
    "permissions_json = excluded.permissions_json, source_urls_json = excluded.source_urls_json,\n"
    "install_notes = excluded.install_notes, transport = excluded.transport, command = excluded.command,\n"
    "args_json = excluded.args_json, env_credential_refs = excluded.env_credential_refs,\n"
    "non_secret_inputs_json = excluded.non_secret_inputs_json, approval_policy = excluded.approval_policy,\n"
    "risk_level = excluded.risk_level, status = excluded.status, auto_connect = excluded.auto_connect,\n"
    "tool_count = excluded.tool_count, last_error = NULL, updated_at = datetime('now')";

constexpr std::string_view imported_note = "该配置导入自标准 .mcp.json 文件，由宿主应用托管启动方式。";
constexpr std::string_view secret_input_help = "保存到本机密钥存储，不写入日志或普通配置。";

Result<std::vector<std::string>> string_array(std::string_view text, std::string_view column)
{
    auto value = parse_json(text).value_or(json());
    if (!value.is_array())
        return std::unexpected(AppError::serialization(fmt::format("序列化错误: {} 不是 JSON 字符串数组", column)));
    std::vector<std::string> items;
    for (auto const& item : value) {
        if (!item.is_string())
            return std::unexpected(AppError::serialization(fmt::format("序列化错误: {} 不是 JSON 字符串数组", column)));
        items.push_back(item.get<std::string>());
    }
    return items;
}

// "missing_credentials" as an array of strings; anything else is empty.
std::vector<std::string> missing_credentials(json const& inputs)
{
    std::vector<std::string> names;
    if (!inputs.is_object())
        return names;
    auto found = inputs.find("missing_credentials");
    if (found == inputs.end() || !found->is_array())
        return names;
    for (auto const& item : *found) {
        if (!item.is_string())
            return {};
        names.push_back(item.get<std::string>());
    }
    return names;
}

json parse_object_or_empty(std::optional<std::string> const& text)
{
    if (!text)
        return json::object();
    auto value = parse_json(*text);
    return value && value->is_object() ? std::move(*value) : json::object();
}

template <class T>
boost::asio::awaitable<Result<T>> read_text(storage::StorageEngine const& storage,
                                                std::function<Result<T>(storage::Connection&)> query)
{
    std::function<Result<Result<T>>(storage::Connection&)> wrapped = [query](storage::Connection& c) {
        return Result<Result<T>>(query(c));
    };
    auto read = co_await storage.read<Result<T>>(std::move(wrapped));
    if (!read)
        co_return std::unexpected(with_display_message(read.error()));
    co_return std::move(*read);
}

} // namespace

boost::asio::awaitable<Result<void>> execute_mcp_market_write(storage::StorageEngine const& storage,
                                                                  std::string sql, std::vector<json> params)
{
    auto writer = storage.writer();
    auto written = co_await writer.exec_raw_with_params(std::move(sql), std::move(params));
    if (!written)
        co_return std::unexpected(with_display_message(written.error()));
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> record_mcp_plugin_event(storage::StorageEngine const& storage,
                                                                 std::string action, std::string status,
                                                                 std::string message,
                                                                 std::optional<std::string> plugin_id)
{
    std::string sql = "INSERT INTO mcp_plugin_events (id, plugin_id, action, status, message, created_at)\n"
                      "VALUES (?, ?, ?, ?, ?, datetime('now'))";
    std::vector<json> params = {new_uuid_v4(), plugin_id ? json(*plugin_id) : json(nullptr), action, status, message};
    co_return co_await execute_mcp_market_write(storage, std::move(sql), std::move(params));
}

Result<McpLaunchConfig> decode_mcp_launch_row(storage::Row const& row)
{
    auto fail = [](AppError const& error) { return std::unexpected(with_display_message(error)); };
    McpLaunchConfig config;
    auto plugin_id = row.text("plugin_id");
    if (!plugin_id)
        return fail(plugin_id.error());
    config.plugin_id = std::move(*plugin_id);
    auto server_name = row.text("server_name");
    if (!server_name)
        return fail(server_name.error());
    config.server_name = std::move(*server_name);
    config.transport = row.text_if_present("transport").value_or("stdio");
    auto command = row.optional_text("command");
    if (!command)
        return fail(command.error());
    config.command = std::move(*command);
    auto args_text = row.text("args_json");
    if (!args_text)
        return fail(args_text.error());
    auto args = string_array(*args_text, "args_json");
    if (!args)
        return std::unexpected(std::move(args).error());
    config.args = std::move(*args);
    auto refs_text = row.text("env_credential_refs");
    if (!refs_text)
        return fail(refs_text.error());
    auto refs = parse_json(*refs_text).value_or(json());
    if (!refs.is_object())
        return std::unexpected(AppError::serialization("序列化错误: env_credential_refs 不是 JSON 对象"));
    for (auto const& [name, id] : refs.items()) {
        if (!id.is_string())
            return std::unexpected(AppError::serialization("序列化错误: env_credential_refs 的值必须是字符串"));
        config.env_credential_refs[name] = id.get<std::string>();
    }
    auto inputs = parse_json(row.text_if_present("non_secret_inputs_json").value_or("{}")).value_or(json());
    if (!inputs.is_object())
        return std::unexpected(AppError::serialization("序列化错误: non_secret_inputs_json 不是 JSON 对象"));
    config.non_secret_inputs = std::move(inputs);
    auto status = row.text("status");
    if (!status)
        return fail(status.error());
    config.status = std::move(*status);
    auto auto_connect = row.integer("auto_connect");
    if (!auto_connect)
        return fail(auto_connect.error());
    config.auto_connect = *auto_connect != 0;
    auto tool_count = row.integer("tool_count");
    if (!tool_count)
        return fail(tool_count.error());
    config.tool_count = static_cast<std::uint32_t>(std::clamp<std::int64_t>(*tool_count, 0, UINT32_MAX));
    return config;
}

boost::asio::awaitable<Result<std::optional<McpLaunchConfig>>>
load_mcp_launch_config(storage::StorageEngine const& storage, std::string plugin_id)
{
    std::function<Result<std::optional<McpLaunchConfig>>(storage::Connection&)> query =
        [plugin_id](storage::Connection& connection) -> Result<std::optional<McpLaunchConfig>> {
        json const params[] = {plugin_id};
        auto row = connection.query_row(launch_row_query, params);
        if (!row)
            return std::unexpected(with_display_message(row.error()));
        if (!*row)
            return std::optional<McpLaunchConfig>();
        auto decoded = decode_mcp_launch_row(**row);
        if (!decoded)
            return std::unexpected(std::move(decoded).error());
        return std::optional<McpLaunchConfig>(std::move(*decoded));
    };
    co_return co_await read_text(storage, std::move(query));
}

boost::asio::awaitable<Result<std::optional<std::string>>>
load_mcp_plugin_last_error(storage::StorageEngine const& storage, std::string plugin_id)
{
    std::function<Result<std::optional<std::string>>(storage::Connection&)> query =
        [plugin_id](storage::Connection& connection) -> Result<std::optional<std::string>> {
        json const params[] = {plugin_id};
        auto row = connection.query_row("SELECT last_error FROM mcp_plugin_configs WHERE plugin_id = ?", params);
        if (!row)
            return std::unexpected(with_display_message(row.error()));
        if (!*row)
            return std::optional<std::string>();
        return (*row)->optional_text("last_error");
    };
    co_return co_await read_text(storage, std::move(query));
}

std::vector<std::string> mcp_credential_targets(McpLaunchConfig const& config, std::string_view name)
{
    std::vector<std::string> targets;
    auto const& inputs = config.non_secret_inputs;
    if (!inputs.is_object())
        return targets;
    auto map = inputs.find("credential_targets");
    if (map == inputs.end() || !map->is_object())
        return targets;
    auto list = map->find(std::string(name));
    if (list == map->end() || !list->is_array())
        return targets;
    for (auto const& item : *list)
        if (item.is_string())
            targets.push_back(item.get<std::string>());
    return targets;
}

bool lookup_credential_targets(McpLaunchConfig const& config, std::string_view name)
{
    auto const targets = mcp_credential_targets(config, name);
    if (targets.empty())
        return config.env_credential_refs.contains(std::string(name));
    return std::all_of(targets.begin(), targets.end(),
                       [&config](std::string const& target) { return config.env_credential_refs.contains(target); });
}

boost::asio::awaitable<Result<McpCatalogEntry>> load_installed_mcp_plugin(std::shared_ptr<storage::StorageEngine> storage,
                                                                             std::string plugin_id)
{
    auto catalog = current_mcp_catalog();
    if (!catalog)
        co_return std::unexpected(std::move(catalog).error());
    auto entries = std::move(*catalog);
    if (storage) {
        auto merged = co_await list_installed_mcp_plugins(std::move(storage), std::move(entries));
        if (!merged)
            co_return std::unexpected(std::move(merged).error());
        entries = std::move(*merged);
    }
    for (auto& entry : entries)
        if (entry.id == plugin_id)
            co_return std::move(entry);
    co_return std::unexpected(AppError::validation("MCP 插件不存在: " + plugin_id));
}

boost::asio::awaitable<Result<void>> install_mcp_catalog_entry(storage::StorageEngine const& storage,
                                                                   McpCatalogEntry const& entry,
                                                                   McpLaunchConfig const& config)
{
    auto const draft = mcp_catalog_required_inputs(entry);
    json refs = json::object();
    for (auto const& [name, id] : config.env_credential_refs)
        refs[name] = id;
    std::vector<json> params = {
        config.plugin_id,
        config.server_name,
        entry.display_name,
        entry.description,
        entry.category,
        entry.provider,
        entry.official_status,
        entry.auth_type,
        json(entry.permissions).dump(),
        json(entry.source_urls).dump(),
        entry.install_notes,
        config.transport,
        config.command ? json(*config.command) : json(nullptr),
        json(config.args).dump(),
        refs.dump(),
        config.non_secret_inputs.dump(),
        draft.approval_policy,
        std::string(mcp_risk_level_text(entry.risk_level)),
        config.status,
        config.auto_connect ? 1 : 0,
        config.tool_count,
    };
    std::string sql(install_statement);
    co_return co_await execute_mcp_market_write(storage, std::move(sql), std::move(params));
}

boost::asio::awaitable<Result<void>> update_mcp_plugin_status(storage::StorageEngine const& storage,
                                                                  std::string plugin_id, std::string status,
                                                                  std::optional<std::string> last_error,
                                                                  std::uint32_t tool_count)
{
    if (status == "enabled" && tool_count == 0)
        co_return std::unexpected(
            AppError::validation("MCP tools/list returned zero tools; refusing to mark the plugin enabled."));
    std::string sql = "UPDATE mcp_plugin_configs\n"
                      "SET status = ?, last_error = ?, tool_count = ?, enabled_at = CASE WHEN ? = 'enabled' THEN "
                      "datetime('now') ELSE enabled_at END, updated_at = datetime('now')\n"
                      "WHERE plugin_id = ?";
    std::vector<json> params = {status, last_error ? json(*last_error) : json(nullptr), tool_count, status, plugin_id};
    co_return co_await execute_mcp_market_write(storage, std::move(sql), std::move(params));
}

boost::asio::awaitable<Result<void>> mark_mcp_enable_failed(storage::StorageEngine const& storage,
                                                                McpCatalogEntry const& entry, bool auto_connect)
{
    auto readiness = co_await assess_mcp_launch_readiness(storage, entry);
    if (!readiness)
        co_return std::unexpected(std::move(readiness).error());
    auto stored = co_await load_mcp_launch_config(storage, entry.id);
    if (!stored)
        co_return std::unexpected(std::move(stored).error());
    McpLaunchConfig config;
    config.plugin_id = entry.id;
    config.server_name = entry.id;
    config.transport = entry.transport;
    if (entry.transport == "stdio") {
        config.command = readiness->command;
        config.args = readiness->args;
    }
    if (*stored) {
        config.env_credential_refs = (*stored)->env_credential_refs;
        config.non_secret_inputs = (*stored)->non_secret_inputs;
    }
    config.status = "needs_config";
    config.tool_count = 0;
    config.auto_connect = auto_connect;
    auto installed = co_await install_mcp_catalog_entry(storage, entry, config);
    if (!installed)
        co_return installed;
    std::string status = "needs_config";
    std::optional<std::string> last_error = "mcp_enable_failed";
    co_return co_await update_mcp_plugin_status(storage, entry.id, std::move(status), std::move(last_error), 0);
}

boost::asio::awaitable<Result<McpAuthEvidence>> check_mcp_auth_evidence(storage::StorageEngine const& storage,
                                                                           std::string plugin_id)
{
    std::function<Result<McpAuthEvidence>(storage::Connection&)> query =
        [plugin_id](storage::Connection& connection) -> Result<McpAuthEvidence> {
        json const params[] = {plugin_id};
        auto row = connection.query_row("SELECT auth_type, source_kind, env_credential_refs, non_secret_inputs_json\n"
                                        "FROM mcp_plugin_configs WHERE plugin_id = ?",
                                        params);
        if (!row)
            return std::unexpected(with_display_message(row.error()));
        if (!*row)
            return McpAuthEvidence{};
        auto const source = (*row)->text_if_present("source_kind").value_or("market");
        if (source != "legacy_registration" && source != "mcp_json")
            return McpAuthEvidence{};
        auto auth_type = (*row)->text("auth_type");
        if (!auth_type)
            return std::unexpected(with_display_message(auth_type.error()));
        auto refs_text = (*row)->text("env_credential_refs");
        if (!refs_text)
            return std::unexpected(with_display_message(refs_text.error()));
        auto const refs = parse_object_or_empty(*refs_text);
        auto const inputs = parse_object_or_empty((*row)->text_if_present("non_secret_inputs_json"));
        auto const missing = missing_credentials(inputs);
        auto unknown = inputs.find("auth_unknown");
        bool const auth_unknown = unknown != inputs.end() && unknown->is_boolean() && unknown->get<bool>();
        McpAuthEvidence evidence;
        evidence.has_credential_material = !refs.empty() || !missing.empty();
        if (auth_unknown)
            evidence.verdict = McpAuthVerdict::Unverified;
        else if (*auth_type != "none")
            evidence.verdict = McpAuthVerdict::AuthDeclared;
        else if (evidence.has_credential_material)
            evidence.verdict = McpAuthVerdict::Unverified;
        else
            evidence.verdict = McpAuthVerdict::NoAuth;
        return evidence;
    };
    co_return co_await read_text(storage, std::move(query));
}

boost::asio::awaitable<Result<McpConfigDraft>> assess_mcp_launch_readiness(storage::StorageEngine const& storage,
                                                                               McpCatalogEntry const& entry)
{
    auto catalog_draft = mcp_catalog_required_inputs(entry);
    std::function<Result<McpConfigDraft>(storage::Connection&)> query =
        [draft = std::move(catalog_draft), id = entry.id](storage::Connection& connection) -> Result<McpConfigDraft> {
        json const params[] = {id};
        auto row = connection.query_row("SELECT command, args_json, transport, non_secret_inputs_json, source_kind\n"
                                        "FROM mcp_plugin_configs WHERE plugin_id = ?",
                                        params);
        if (!row)
            return std::unexpected(with_display_message(row.error()));
        if (!*row || (*row)->text_if_present("source_kind").value_or("market") == "market")
            return draft;
        auto args_text = (*row)->text("args_json");
        if (!args_text)
            return std::unexpected(with_display_message(args_text.error()));
        auto const missing = missing_credentials(parse_object_or_empty((*row)->text_if_present("non_secret_inputs_json")));
        auto command = (*row)->optional_text("command");
        if (!command)
            return std::unexpected(with_display_message(command.error()));
        auto args = string_array(*args_text, "args_json");
        if (!args)
            return std::unexpected(std::move(args).error());
        auto transport = (*row)->text("transport");
        if (!transport)
            return std::unexpected(with_display_message(transport.error()));
        auto out = draft;
        out.command = std::move(*command);
        out.args = std::move(*args);
        out.transport = std::move(*transport);
        out.env_placeholders = missing;
        out.required_inputs.clear();
        for (auto const& name : missing)
            out.required_inputs.push_back({name, name, "secret", true, true, std::string(secret_input_help)});
        out.requires_secret_storage = !missing.empty();
        out.notes = {std::string(imported_note)};
        return out;
    };
    co_return co_await read_text(storage, std::move(query));
}

} // namespace tarvex::mcp
