#include "mcp/import/existing_mcp_config.hpp"

#include <algorithm>
#include <functional>

#include "core/json_read.hpp"
#include "core/text.hpp"
#include "storage/storage.hpp"

namespace tarvex::mcp {

namespace {

struct Unreadable {};

// Text of this column, or none when NULL; Unreadable for any other storage class or bad UTF-8.
std::expected<std::optional<std::string>, Unreadable> column_text(storage::Row const& row, std::size_t index)
{
    auto const& value = row.at(index);
    if (std::holds_alternative<storage::Null>(value))
        return std::optional<std::string>();
    auto const* text = std::get_if<std::string>(&value);
    if (!text || !is_valid_utf8(*text))
        return std::unexpected(Unreadable{});
    return std::optional<std::string>(*text);
}

std::unordered_map<std::string, std::string> parse_credential_refs(std::string const& text)
{
    std::unordered_map<std::string, std::string> map;
    auto parsed = parse_json_text(text);
    if (!parsed || !parsed->is_object())
        return map;
    for (auto const& [name, value] : parsed->items()) {
        if (!value.is_string())
            return {};
        map.insert_or_assign(name, value.get<std::string>());
    }
    return map;
}

} // namespace

McpImportResult<ExistingMcpPluginConfig> decode_mcp_plugin_config_row(storage::Row const& row)
{
    if (row.size() != 26)
        return std::unexpected(mcp_import_persistence_error());
    bool failed = false;
    std::size_t index = 0;
    auto required = [&](std::string& field) {
        auto text = column_text(row, index++);
        if (!text || !*text)
            failed = true;
        else
            field = std::move(**text);
    };
    auto optional = [&](std::optional<std::string>& field) {
        auto text = column_text(row, index++);
        if (!text)
            failed = true;
        else
            field = std::move(*text);
    };
    auto integer = [&]() -> std::int64_t {
        auto const* value = std::get_if<std::int64_t>(&row.at(index++));
        if (!value)
            failed = true;
        return value ? *value : 0;
    };
    ExistingMcpPluginConfig config;
    for (std::string* field : {&config.server_name, &config.display_name, &config.description, &config.category,
                               &config.provider, &config.official_status, &config.auth_type, &config.permissions_json,
                               &config.source_urls_json, &config.install_notes, &config.transport})
        required(*field);
    optional(config.command);
    for (std::string* field : {&config.args_json, &config.env_credential_refs, &config.non_secret_inputs_json,
                               &config.approval_policy, &config.risk_level, &config.status})
        required(*field);
    config.auto_connect = integer();
    auto const tool_count = integer();
    config.tool_count = static_cast<std::uint32_t>(std::clamp<std::int64_t>(tool_count, 0, UINT32_MAX));
    optional(config.last_error);
    optional(config.enabled_at);
    required(config.created_at);
    required(config.updated_at);
    if (failed)
        return std::unexpected(mcp_import_persistence_error());
    // Unreadable values of these two columns have substitutes instead of failing the row.
    auto source_kind = column_text(row, index++);
    config.source_kind = source_kind && *source_kind ? std::move(**source_kind) : std::string("legacy_registration");
    auto fingerprint = column_text(row, index++);
    if (fingerprint)
        config.launch_fingerprint = std::move(*fingerprint);
    config.env_credential_ref_map = parse_credential_refs(config.env_credential_refs);
    return config;
}

boost::asio::awaitable<McpImportResult<std::optional<ExistingMcpPluginConfig>>>
load_existing_mcp_configs(std::shared_ptr<storage::StorageEngine const> storage, std::string plugin_id)
{
    using Found = McpImportResult<std::optional<ExistingMcpPluginConfig>>;
    std::function<Result<Found>(storage::Connection&)> query = [plugin_id](storage::Connection& connection) -> Result<Found> {
        std::string const sql = "SELECT " + std::string(existing_mcp_config_columns) +
                                " FROM mcp_plugin_configs WHERE plugin_id = ?";
        storage::json const params[] = {plugin_id};
        auto row = connection.query_row(sql, params);
        if (!row)
            return Found(std::unexpected(mcp_import_persistence_error()));
        if (!*row)
            return Found(std::optional<ExistingMcpPluginConfig>());
        auto decoded = decode_mcp_plugin_config_row(**row);
        if (!decoded)
            return Found(std::unexpected(std::move(decoded).error()));
        return Found(std::optional<ExistingMcpPluginConfig>(std::move(*decoded)));
    };
    auto read = co_await storage->read<Found>(std::move(query));
    if (!read)
        co_return std::unexpected(mcp_import_persistence_error());
    co_return std::move(*read);
}

bool mcp_config_row_is_enabled(std::optional<ExistingMcpPluginConfig> const& previous)
{
    return previous && previous->status == "enabled";
}

} // namespace tarvex::mcp
