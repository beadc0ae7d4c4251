#include "plugin_market/market_snapshot.hpp"

#include <algorithm>

#include "core/error_retell.hpp"
#include "core/file_io.hpp"
#include "core/json_value.hpp"
#include "installed_plugins/plugin_locks.hpp"
#include "installed_plugins/plugin_paths.hpp"
#include "plugin_market/market_paths.hpp"

namespace tarvex::plugin_market {

using namespace installed_plugins;

namespace {

// Far beyond any catalogue; it only stops a file that is not a snapshot from filling memory.
constexpr std::size_t max_snapshot_bytes = 256 << 20;

constexpr std::string_view retired_blocking_texts[] = {
    "此包包含 MCP，但 Bundle 安装器未接入 Tarvex 的 MCP 配置、密钥和 OAuth 状态机；请使用独立 MCP 条目。",
    "Bundle MCP 必须改走独立 MCP Connector 的配置、密钥和 OAuth 状态机。",
};
constexpr std::string_view bundle_mcp_auth_notice =
    "此 Bundle 的 MCP 认证会导入现有 OAuth/Keychain 状态机，并保持 needs_config 直到用户完成配置。";
constexpr std::string_view blocking_markers[] = {"托管 App", "Hosted App", "禁止安装", "已阻止安装"};

} // namespace

ordered_json to_json(PluginMarketSnapshot const& snapshot)
{
    ordered_json out;
    out["schemaVersion"] = snapshot.schema_version;
    out["repository"] = snapshot.repository;
    out["commit"] = snapshot.commit;
    out["etag"] = text_or_null<ordered_json>(snapshot.etag);
    out["upstreamUpdatedAt"] = text_or_null<ordered_json>(snapshot.upstream_updated_at);
    out["syncedAt"] = snapshot.synced_at;
    ordered_json entries = ordered_json::array();
    for (auto const& entry : snapshot.entries)
        entries.push_back(to_json(entry));
    out["entries"] = std::move(entries);
    out["rejected"] = snapshot.rejected;
    return out;
}

TextResult<PluginMarketSnapshot> parse_plugin_market_snapshot(std::string_view text)
{
    auto document = parse_json_document(text);
    if (!document)
        return std::unexpected(document.error().message);
    auto const& root = document->root;
    if (!root.is_object())
        return std::unexpected(invalid_type_text(root, "struct PluginMarketSnapshot"));
    JsonRecordReader reader(root, json::json_pointer(), *document, {.record = "PluginMarketSnapshot"});
    auto entries = [](json const& value, json::json_pointer const& where,
                      JsonDocument const& doc) -> TextResult<std::vector<PluginMarketEntry>> {
        if (!value.is_array())
            return std::unexpected(invalid_type_text(value, "a sequence"));
        std::vector<PluginMarketEntry> out;
        out.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            auto entry = read_plugin_market_entry(value[i], where / i, doc);
            if (!entry)
                return std::unexpected(std::move(entry).error());
            out.push_back(std::move(*entry));
        }
        return out;
    };
    PluginMarketSnapshot snapshot;
    snapshot.schema_version = reader.required<std::uint32_t>("schemaVersion", exact_member<std::uint32_t>);
    snapshot.repository = reader.required<std::string>("repository", exact_member<std::string>);
    snapshot.commit = reader.required<std::string>("commit", exact_member<std::string>);
    snapshot.etag = reader.optional<std::string>("etag", exact_member<std::string>);
    snapshot.upstream_updated_at = reader.optional<std::string>("upstreamUpdatedAt", exact_member<std::string>);
    snapshot.synced_at = reader.required<std::string>("syncedAt", exact_member<std::string>);
    snapshot.entries = reader.required<std::vector<PluginMarketEntry>>("entries", entries);
    snapshot.rejected = reader.required<std::vector<std::string>>("rejected", exact_member<std::vector<std::string>>);
    return reader.finish(std::move(snapshot));
}

void migrate_plugin_market_entry(PluginMarketEntry& entry)
{
    auto& readiness = entry.readiness;
    auto removed = std::erase_if(readiness.messages, [](std::string const& message) {
        return std::find(std::begin(retired_blocking_texts), std::end(retired_blocking_texts), message) !=
               std::end(retired_blocking_texts);
    });
    bool const on_install = entry.authentication_policy == "ON_INSTALL";
    if (removed > 0 && readiness.status == PluginReadinessStatus::Blocked && !on_install) {
        bool const still_blocked = std::any_of(readiness.messages.begin(), readiness.messages.end(), [](auto const& message) {
            return std::any_of(std::begin(blocking_markers), std::end(blocking_markers),
                               [&](std::string_view marker) { return message.find(marker) != std::string::npos; });
        });
        if (!still_blocked)
            readiness.status = entry.license == "未声明" ? PluginReadinessStatus::NeedsAction : PluginReadinessStatus::Ready;
    }
    if (on_install && entry.has_component(PluginComponentKind::Mcp)) {
        readiness.status = PluginReadinessStatus::NeedsAction;
        if (std::find(readiness.messages.begin(), readiness.messages.end(), bundle_mcp_auth_notice) == readiness.messages.end())
            readiness.messages.emplace_back(bundle_mcp_auth_notice);
    }
}

Result<PluginMarketSnapshot> load_plugin_market_snapshot(std::filesystem::path const& app_data_dir)
{
    auto folder = resolve_data_folder(app_data_dir, plugin_market_dir(app_data_dir));
    if (!folder)
        return std::unexpected(with_message_prefix("插件市场尚未同步: ", folder.error()));
    auto text = read_regular_file(*folder / plugin_market_snapshot_path(app_data_dir).filename(), max_snapshot_bytes);
    if (!text)
        return std::unexpected(with_message_prefix("插件市场尚未同步: ", text.error()));
    auto snapshot = parse_plugin_market_snapshot(*text);
    if (!snapshot)
        return std::unexpected(AppError::serialization("插件市场快照无效: " + snapshot.error()));
    for (auto& entry : snapshot->entries)
        migrate_plugin_market_entry(entry);
    return std::move(*snapshot);
}

Result<void> write_plugin_json_atomically(std::filesystem::path const& target, PluginMarketSnapshot const& snapshot)
{
    if (!target.has_parent_path())
        return std::unexpected(AppError::invalid_input("目标路径缺少父目录"));
    return write_plugin_data(target, to_json(snapshot));
}

} // namespace tarvex::plugin_market
