#include "mcp/market/mcp_enable_readiness.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

namespace tarvex::mcp {

nlohmann::ordered_json mcp_enable_readiness_json(McpEnableReadiness const& readiness)
{
    static constexpr std::string_view statuses[] = {"done", "needs_action", "blocked"};
    nlohmann::ordered_json value;
    value["pluginId"] = readiness.plugin_id;
    value["configurationReady"] = readiness.configuration_ready;
    value["runtimeEnableAvailable"] = readiness.runtime_enable_available;
    auto checklist = nlohmann::ordered_json::array();
    for (auto const& check : readiness.checklist) {
        nlohmann::ordered_json item;
        item["key"] = check.key;
        item["label"] = check.label;
        item["status"] = statuses[static_cast<std::size_t>(check.status)];
        item["help"] = check.help;
        checklist.push_back(std::move(item));
    }
    value["checklist"] = std::move(checklist);
    return value;
}

std::optional<std::string> missing_managed_browser()
{
    std::error_code error;
    if (std::filesystem::exists(managed_chrome_executable, error) ||
        std::filesystem::exists(debian_chromium_executable, error))
        return std::nullopt;
    return std::string("chrome");
}

McpEnableReadiness assess_mcp_enable_readiness(McpCatalogEntry const& entry, ManagedNpxLaunch const* launch,
                                               std::optional<McpLaunchConfig> const& stored,
                                               McpConfigDraft const& draft, McpAuthEvidence evidence,
                                               std::optional<std::string> const& missing_browser)
{
    using Status = McpReadinessCheckStatus;
    auto const status = entry.install_status;
    bool const installed = status == McpCatalogStatus::Draft || status == McpCatalogStatus::Enabled ||
                           status == McpCatalogStatus::NeedsConfig || status == McpCatalogStatus::Failed;
    bool const local = entry.transport == "stdio";
    bool const remote = entry.transport == "sse" || entry.transport == "http";
    bool const supported = local || remote;
    bool const has_command = draft.command.has_value();

    std::vector<std::string> missing;
    if (local && has_command && !is_mcp_command_available(*draft.command, launch, entry.working_dir))
        missing.push_back(*draft.command);
    if (local && entry.id == "playwright" && missing_browser)
        missing.push_back(*missing_browser);
    bool const dependency_found = missing.empty();

    auto const bindings = mcp_credential_env_bindings(entry);
    std::size_t n = 0;
    for (auto const& input : draft.required_inputs) {
        if (!input.required)
            continue;
        bool provided = false;
        if (stored && input.secret) {
            provided = lookup_credential_targets(*stored, input.key) ||
                       std::any_of(bindings.begin(), bindings.end(), [&](auto const& binding) {
                           return binding.first == input.key && stored->env_credential_refs.contains(binding.second);
                       });
        } else if (stored) {
            provided = stored->non_secret_inputs.is_object() && stored->non_secret_inputs.contains(input.key);
        }
        n += provided ? 0 : 1;
    }

    bool const oauth = entry.auth_type == "oauth";
    bool const named = evidence.has_credential_material;
    bool trusted = true;
    bool settled = true;
    switch (evidence.verdict) {
    case McpAuthVerdict::NotApplicable:
    case McpAuthVerdict::NoAuth:
        break;
    case McpAuthVerdict::Unverified:
        trusted = settled = false;
        break;
    case McpAuthVerdict::AuthDeclared:
        trusted = named || oauth;
        settled = trusted && n == 0;
        break;
    }

    McpEnableReadiness out;
    out.plugin_id = entry.id;
    auto add = [&out](std::string key, std::string label, Status status, std::string help) {
        out.checklist.push_back({std::move(key), std::move(label), status, std::move(help)});
    };
    if (installed)
        add("draft", "安装 MCP", Status::Done, "MCP 已安装，可以继续补配置。");
    else
        add("draft", "安装 MCP", Status::NeedsAction, "先安装 MCP，Tarvex 才会允许后续配置和预检。");
    if (supported)
        add("transport", "连接方式", Status::Done, "当前版本可连接 stdio、Streamable HTTP 和 SSE MCP。");
    else
        add("transport", "连接方式", Status::Blocked, "这种 MCP 连接方式当前还不能真实连接。");
    if (remote)
        add("command", "启动命令", Status::Done, "远程 MCP 不需要本机启动命令。");
    else if (has_command)
        add("command", "启动命令", Status::Done, "配置预览里已有启动命令。");
    else
        add("command", "启动命令", Status::NeedsAction, "这个插件还缺少可执行的启动命令。");
    if (remote) {
        add("local_dependency", "本机依赖", Status::Done, "远程 MCP 不需要检查本机命令。");
    } else if (dependency_found) {
        add("local_dependency", "本机依赖", Status::Done, "启动命令入口在本机可找到。");
    } else {
        std::string joined;
        for (auto const& name : missing)
            joined += (joined.empty() ? "" : ", ") + name;
        add("local_dependency", "本机依赖", Status::NeedsAction, "本机缺少命令：" + joined + "。");
    }
    if (n > 0)
        add("required_inputs", "必填配置", Status::NeedsAction, fmt::format("启用前还有 {} 个必填项需要用户填写。", n));
    else
        add("required_inputs", "必填配置", Status::Done, "没有额外必填项。");
    switch (evidence.verdict) {
    case McpAuthVerdict::NotApplicable:
        break;
    case McpAuthVerdict::Unverified:
        add("config_auth", "认证确认", Status::Blocked,
            "配置来源未提供可信的认证结论；为避免未经授权启动，必须重新导入并确认认证要求。");
        break;
    case McpAuthVerdict::NoAuth:
        add("config_auth", "认证确认", Status::Done, "可信配置来源已明确声明此 MCP 无需认证。");
        break;
    case McpAuthVerdict::AuthDeclared:
        if (named && n > 0)
            add("config_auth", "认证确认", Status::NeedsAction, "请先补齐配置来源声明的认证配置。");
        else if (named && !oauth)
            add("config_auth", "认证确认", Status::Done, "配置来源声明的认证配置已保存到本机密钥存储。");
        else if (oauth && (named || n == 0))
            add("config_auth", "认证确认", Status::Done, "配置来源声明使用 OAuth；启用时会复验本机授权状态。");
        else
            add("config_auth", "认证确认", Status::NeedsAction,
                "配置来源声明需要认证，但未提供可验证的配置项；请重新导入配置。");
        break;
    }
    bool const startable = (local && has_command) || remote;
    if (!trusted)
        add("runtime_enable", "真实启用", Status::Blocked, "认证要求尚未得到可信确认，当前禁止启动 MCP。");
    else if (startable)
        add("runtime_enable", "真实启用", Status::Done,
            "当前版本可保存配置并连接 MCP，需要确认的工具调用仍会请求人工确认。");
    else
        add("runtime_enable", "真实启用", Status::Blocked, "这种连接方式当前还不能真实启用。");

    out.configuration_ready = settled && installed && supported && (has_command || remote) && n == 0 &&
                              (remote || dependency_found);
    out.runtime_enable_available = trusted && startable;
    return out;
}

} // namespace tarvex::mcp
