#include "mcp/mcp_catalog.hpp"

#include "core/error_retell.hpp"
#include "core/json_read.hpp"
#include "core/json_value.hpp"
#include "storage/storage.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <set>

#include "core/text.hpp"

namespace tarvex::mcp {
namespace {

constexpr std::array<std::string_view, 6> status_texts{"market", "draft", "enabled", "needs_config", "failed",
                                                       "unavailable"};

constexpr std::string_view installed_rows_query =
    "SELECT plugin_id, display_name, description, category, provider, official_status,\n"
    "auth_type, permissions_json, source_urls_json, install_notes, transport,\n"
    "risk_level, status, tool_count, source_kind, command, args_json, non_secret_inputs_json\n"
    "FROM mcp_plugin_configs";

struct InstalledRow {
    McpCatalogEntry entry;
    std::string status;
    // Written by an install of the catalogue entry of its id (the market's, or the managed
    // browser's): it runs what the catalogue says. Any other row (an import, a bundle) runs its
    // own command under whatever id it chose, a catalogue id included.
    bool from_catalogue = false;
};

bool made_from_catalogue(std::optional<std::string> const& source_kind)
{
    // A row written before the column existed was a market install.
    return !source_kind || *source_kind == "market" || *source_kind == "managed_browser";
}

constexpr std::array<std::string_view, 4> risk_texts{"low", "medium", "high", "critical"};

Result<std::vector<std::string>> text_list(storage::Row const& row, std::string_view column)
{
    auto text = TRY(row.text(column));
    auto value = parse_json(text);
    if (!value)
        return std::unexpected(AppError::other(std::string(column) + ": invalid JSON"));
    auto list = read_json<std::vector<std::string>>(*value);
    if (!list)
        return std::unexpected(AppError::other(std::string(column) + ": " + list.error()));
    return std::move(*list);
}

Result<InstalledRow> decode_installed_row(storage::Row const& row)
{
    InstalledRow out;
    auto& e = out.entry;
    e.id = TRY(row.text("plugin_id"));
    e.display_name = TRY(row.text("display_name"));
    e.description = TRY(row.text("description"));
    e.category = TRY(row.text("category"));
    e.provider = TRY(row.text("provider"));
    e.official_status = TRY(row.text("official_status"));
    e.auth_type = TRY(row.text("auth_type"));
    e.permissions = TRY(text_list(row, "permissions_json"));
    e.source_urls = TRY(text_list(row, "source_urls_json"));
    e.install_notes = TRY(row.text("install_notes"));
    e.transport = TRY(row.text("transport"));
    e.risk_level = parse_mcp_risk_level(TRY(row.text("risk_level")));
    out.status = TRY(row.text("status"));
    auto count = TRY(row.integer("tool_count"));
    e.tool_count = count < 1 ? 0 : static_cast<std::uint64_t>(count);
    e.install_status = parse_mcp_plugin_status(out.status, e.tool_count);
    out.from_catalogue = made_from_catalogue(row.text_if_present("source_kind"));
    // What the row runs, as the list it was stored as; the preview only shows it.
    if (!out.from_catalogue) {
        e.own_launch = true;
        if (auto command = row.text_if_present("command")) {
            auto args = row.text_if_present("args_json") ? text_list(row, "args_json")
                                                         : Result<std::vector<std::string>>{};
            e.command_line.push_back(*command);
            for (auto& arg : TRY(std::move(args)))
                e.command_line.push_back(std::move(arg));
            e.command_preview = mcp_command_preview(e.command_line);
        }
        if (auto inputs = parse_json(row.text_if_present("non_secret_inputs_json").value_or("")); inputs && inputs->is_object())
            if (auto cwd = inputs->find("cwd"); cwd != inputs->end() && cwd->is_string())
                e.working_dir = cwd->get<std::string>();
    }
    return out;
}

} // namespace

std::optional<std::string> mcp_command_preview(std::vector<std::string> const& command_line)
{
    if (command_line.empty())
        return std::nullopt;
    std::string preview;
    for (auto const& word : command_line) {
        if (!preview.empty())
            preview += ' ';
        preview += word;
    }
    return preview;
}

std::string_view mcp_risk_level_text(McpRiskLevel level) { return risk_texts.at(static_cast<std::size_t>(level)); }

McpRiskLevel parse_mcp_risk_level(std::string_view text)
{
    if (text == "low")
        return McpRiskLevel::Low;
    if (text == "medium")
        return McpRiskLevel::Medium;
    if (text == "critical")
        return McpRiskLevel::Critical;
    return McpRiskLevel::High;
}

nlohmann::ordered_json mcp_catalog_entry_json(McpCatalogEntry const& entry)
{
    nlohmann::ordered_json value;
    value["id"] = entry.id;
    value["displayName"] = entry.display_name;
    value["description"] = entry.description;
    value["category"] = entry.category;
    value["provider"] = entry.provider;
    value["officialStatus"] = entry.official_status;
    value["transport"] = entry.transport;
    value["riskLevel"] = mcp_risk_level_text(entry.risk_level);
    value["authType"] = entry.auth_type;
    value["requiredDependencies"] = entry.required_dependencies;
    value["permissions"] = entry.permissions;
    value["sourceUrls"] = entry.source_urls;
    value["commandPreview"] = text_or_null<nlohmann::ordered_json>(entry.command_preview);
    value["remoteUrl"] = text_or_null<nlohmann::ordered_json>(entry.remote_url);
    value["installNotes"] = entry.install_notes;
    value["status"] = mcp_plugin_install_status_text(entry.install_status);
    value["toolCount"] = entry.tool_count;
    value["requiresApproval"] = entry.requires_approval;
    return value;
}

Result<McpCatalogEntry> decode_installed_mcp_plugin_row(storage::Row const& row)
{
    auto decoded = decode_installed_row(row);
    if (!decoded)
        return std::unexpected(with_display_message(decoded.error()));
    return std::move(decoded->entry);
}

nlohmann::ordered_json mcp_config_draft_json(McpConfigDraft const& draft)
{
    nlohmann::ordered_json value;
    value["pluginId"] = draft.plugin_id;
    value["serverName"] = draft.server_name;
    value["transport"] = draft.transport;
    value["command"] = text_or_null<nlohmann::ordered_json>(draft.command);
    value["args"] = draft.args;
    value["envPlaceholders"] = draft.env_placeholders;
    auto inputs = nlohmann::ordered_json::array();
    for (auto const& input : draft.required_inputs) {
        nlohmann::ordered_json item;
        item["key"] = input.key;
        item["label"] = input.label;
        item["inputType"] = input.input_type;
        item["required"] = input.required;
        item["secret"] = input.secret;
        item["help"] = input.help;
        inputs.push_back(std::move(item));
    }
    value["requiredInputs"] = std::move(inputs);
    value["approvalPolicy"] = draft.approval_policy;
    value["requiresSecretStorage"] = draft.requires_secret_storage;
    value["notes"] = draft.notes;
    return value;
}

McpConfigDraft mcp_catalog_required_inputs(McpCatalogEntry const& entry)
{
    McpConfigDraft draft;
    draft.plugin_id = entry.id;
    draft.server_name = entry.id;
    draft.transport = entry.transport;
    if (!entry.command_line.empty()) {
        draft.command = entry.command_line.front();
        draft.args.assign(entry.command_line.begin() + 1, entry.command_line.end());
    }
    for (auto const& binding : mcp_credential_env_bindings(entry))
        draft.env_placeholders.push_back(binding.second);

    auto add = [&draft](std::string key, std::string label, std::string type, bool required, bool secret,
                        std::string help) {
        draft.required_inputs.push_back({std::move(key), std::move(label), std::move(type), required, secret,
                                         std::move(help)});
    };
    if (entry.auth_type == "api_key") {
        add("api_key", "API Key", "secret", true, true, "保存到本机密钥存储，不写入日志或普通配置。");
    } else if (entry.auth_type == "local_token") {
        if (entry.id == "playwright")
            add("local_token", "扩展连接 Token", "secret", true, true, "从 Playwright Chrome 扩展复制；仅保存到系统密钥库。");
        else
            add("local_token", "Local token", "secret", true, true, "仅保存在本机密钥存储。");
    } else if (entry.auth_type == "oauth") {
        add("oauth_client_id", "OAuth client_id（可选）", "text", false, false,
            "留空则自动向授权服务器动态注册；仅当对方不支持动态注册时才手填。");
        add("oauth_client_secret", "OAuth client_secret（可选）", "secret", false, true,
            "仅 confidential client 需要；只在授权时使用并存入本机密钥存储。");
    }
    if (entry.id == "kingdee") {
        add("kingdee_server_url", "金蝶服务器地址", "text", true, false, "金蝶云星空 API 地址，示例：http://your-server/k3cloud/");
        add("kingdee_acct_id", "账套 ID", "text", true, false, "金蝶云星空账套 ID，在系统管理中查看。");
        add("kingdee_username", "集成用户名", "text", true, false,
            "在「第三方系统登录授权」中创建的集成用户（不要用 Administrator）。");
        add("kingdee_app_id", "App ID", "text", true, false, "第三方系统登录授权中生成的应用 ID。");
        add("kingdee_app_secret", "App Secret", "secret", true, true, "应用密钥，仅保存到本机密钥存储，不写入日志或普通配置。");
    } else if (entry.id == "postgres") {
        add("connection_url", "数据库连接串", "secret", true, true, "连接串必须进入本机密钥存储，查询结果仍需按规则脱敏。");
    } else if (entry.id == "filesystem") {
        add("allowed_dir", "允许访问目录", "path", true, false, "必须选择一个明确目录，不能默认使用用户主目录。");
    }
    if (entry.transport != "stdio" && !entry.remote_url)
        add("remote_url", "远程 MCP 地址", "url", true, false, "用于连接远程 Streamable HTTP MCP，token 只进本机密钥存储。");

    draft.requires_secret_storage = entry.auth_type != "manual" && entry.auth_type != "none";
    if (entry.id == "playwright") {
        draft.approval_policy = "browser_scoped";
    } else if (entry.from_registry) {
        draft.approval_policy = "all_ask";
    } else {
        static constexpr std::string_view policies[] = {
            "public_read_only_auto", "external_read_requires_session_approval",
            "private_data_requires_each_call_approval", "destructive_or_infra_requires_strong_approval"};
        draft.approval_policy = policies[static_cast<std::size_t>(entry.risk_level)];
    }
    draft.notes.push_back(entry.install_notes);
    if (entry.transport == "http")
        draft.notes.emplace_back("远程 MCP 会通过 Streamable HTTP 连接，token 只进本机密钥库。");
    if (entry.requires_approval)
        draft.notes.emplace_back("启用后需要确认的工具调用仍会请求人工确认。");
    return draft;
}

std::vector<std::pair<std::string, std::string>> mcp_credential_env_bindings(McpCatalogEntry const& entry)
{
    if (entry.id == "github")
        return {{"api_key", "GITHUB_PERSONAL_ACCESS_TOKEN"}};
    if (entry.id == "kingdee")
        return {{"kingdee_server_url", "KINGDEE_SERVER_URL"},
                {"kingdee_acct_id", "KINGDEE_ACCT_ID"},
                {"kingdee_username", "KINGDEE_USERNAME"},
                {"kingdee_app_id", "KINGDEE_APP_ID"},
                {"kingdee_app_secret", "KINGDEE_APP_SEC"}};
    if (entry.id == "supabase")
        return {{"api_key", "SUPABASE_ACCESS_TOKEN"}};
    if (entry.id == "cloudflare")
        return {{"api_key", "CLOUDFLARE_API_TOKEN"}};
    if (entry.id == "brave-search")
        return {{"api_key", "BRAVE_API_KEY"}};
    if (entry.auth_type == "api_key")
        return {{"api_key", "MCP_API_KEY"}};
    if (entry.auth_type == "local_token")
        return {{"local_token", "MCP_LOCAL_TOKEN"}};
    return {};
}

std::string_view mcp_plugin_install_status_text(McpPluginInstallStatus status)
{
    return status_texts.at(static_cast<std::size_t>(status));
}

std::string_view mcp_preflight_status_text(McpPreflightStatus status)
{
    static constexpr std::array<std::string_view, 5> texts{"ready", "needs_draft", "missing_dependency",
                                                           "needs_config", "unsupported"};
    return texts.at(static_cast<std::size_t>(status));
}

McpPluginInstallStatus parse_mcp_plugin_status(std::string_view status, std::uint64_t tool_count)
{
    if (status == "draft")
        return McpPluginInstallStatus::Draft;
    if (status == "needs_config")
        return McpPluginInstallStatus::NeedsConfig;
    if (status == "failed")
        return McpPluginInstallStatus::Failed;
    if (status == "enabled")
        return tool_count == 0 ? McpPluginInstallStatus::Failed : McpPluginInstallStatus::Enabled;
    return McpPluginInstallStatus::Market;
}

namespace {

// The registry entries of the last successful sync; held only while copied or replaced.
struct RemoteCatalogCache {
    std::mutex mutex;
    std::vector<McpCatalogEntry> entries;
};

RemoteCatalogCache& remote_catalog_cache()
{
    static RemoteCatalogCache cache;
    return cache;
}

} // namespace

Result<std::vector<McpCatalogEntry>> current_mcp_catalog()
{
    std::vector<McpCatalogEntry> remote;
    {
        auto& cache = remote_catalog_cache();
        std::lock_guard lock(cache.mutex);
        remote = cache.entries;
    }
    auto const& builtin = builtin_mcp_catalog();
    std::vector<McpCatalogEntry> out;
    out.reserve(builtin.size() + remote.size());
    std::set<std::string> seen;
    std::vector<McpCatalogEntry> const& cached = remote;
    for (auto const* list : {&builtin, &cached})
        for (auto const& entry : *list)
            if (seen.insert(entry.id).second)
                out.push_back(entry);
    return out;
}

Result<std::vector<McpCatalogEntry>> store_remote_mcp_catalog(std::vector<McpCatalogEntry> entries, std::size_t limit)
{
    auto const builtin_count = builtin_mcp_catalog().size();
    auto const keep = limit > builtin_count ? limit - builtin_count : 0;
    if (entries.size() > keep)
        entries.resize(keep);
    {
        auto& cache = remote_catalog_cache();
        std::lock_guard lock(cache.mutex);
        cache.entries = std::move(entries);
    }
    return current_mcp_catalog();
}

boost::asio::awaitable<Result<std::vector<McpCatalogEntry>>>
list_installed_mcp_plugins(std::shared_ptr<storage::StorageEngine> storage, std::vector<McpCatalogEntry> catalog)
{
    std::function<Result<std::vector<InstalledRow>>(storage::Connection&)> query =
        [](storage::Connection& connection) -> Result<std::vector<InstalledRow>> {
        auto rows = connection.query(std::string(installed_rows_query));
        if (!rows)
            return std::unexpected(AppError::other(format_app_error(rows.error())));
        // A row that does not read is left out and logged; the user's other servers stay listed.
        return storage::map_rows_leaving_out_damaged(*rows, decode_installed_row,
                                                     {.target = "tarvex::mcp", .list = "installed MCP plugins",
                                                      .id_column = "plugin_id"});
    };
    auto read = co_await storage->read<std::vector<InstalledRow>>(std::move(query));
    if (!read)
        co_return std::unexpected(AppError::other(read.error().kind() == AppErrorKind::Other
                                                      ? read.error().message()
                                                      : format_app_error(read.error())));
    auto rows = std::move(*read);
    for (auto const& row : rows) {
        auto known = std::find_if(catalog.begin(), catalog.end(), [&](auto const& e) { return e.id == row.entry.id; });
        if (known == catalog.end())
            catalog.push_back(row.entry);
        else if (!row.from_catalogue)
            // The list shows what will run: a user's server that took a catalogue id is the user's,
            // not the catalogue's entry of that name.
            *known = row.entry;
    }
    for (auto& entry : catalog) {
        auto row = std::find_if(rows.begin(), rows.end(), [&](auto const& r) { return r.entry.id == entry.id; });
        if (row == rows.end())
            continue;
        entry.install_status = parse_mcp_plugin_status(row->status, row->entry.tool_count);
        entry.tool_count = row->entry.tool_count;
    }
    co_return catalog;
}

boost::asio::awaitable<Result<std::vector<McpCatalogEntry>>>
list_configured_mcp_plugins(std::shared_ptr<storage::StorageEngine> storage)
{
    auto catalog = current_mcp_catalog();
    if (!catalog)
        co_return std::unexpected(catalog.error());
    auto listed = co_await list_installed_mcp_plugins(std::move(storage), std::move(*catalog));
    auto entries = CO_TRY(listed);
    std::erase_if(entries, [](McpCatalogEntry const& entry) {
        return entry.install_status == McpPluginInstallStatus::Market ||
               entry.install_status == McpPluginInstallStatus::Unavailable;
    });
    co_return entries;
}

} // namespace tarvex::mcp
