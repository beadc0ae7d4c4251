#include "mcp/market/mcp_connection_test.hpp"

#include "core/text.hpp"
#include "mcp/lifecycle/mcp_market_events.hpp"

namespace tarvex::mcp {

nlohmann::ordered_json mcp_connection_test_json(McpConnectionTest const& test)
{
    nlohmann::ordered_json value;
    value["pluginId"] = test.plugin_id;
    value["status"] = mcp_preflight_status_text(test.status);
    value["message"] = test.message;
    value["missingDependencies"] = test.missing_dependencies;
    value["commandPreview"] = test.command_preview ? nlohmann::ordered_json(*test.command_preview)
                                                   : nlohmann::ordered_json(nullptr);
    return value;
}

std::optional<std::string> first_command_token(std::vector<std::string> const& command_line)
{
    if (command_line.empty() || trim_unicode_whitespace(command_line.front()).empty())
        return std::nullopt;
    return command_line.front();
}

bool is_host_managed_mcp_id(std::string_view id) { return id == "playwright" || id.starts_with("bundle-"); }

Result<McpConnectionTest> test_mcp_connection(McpCatalogEntry const& entry, ManagedNpxLaunch const* launch)
{
    McpConnectionTest test;
    test.plugin_id = entry.id;
    test.command_preview = entry.command_preview;
    auto const installed = entry.install_status == McpCatalogStatus::Draft ||
                           entry.install_status == McpCatalogStatus::Enabled ||
                           entry.install_status == McpCatalogStatus::NeedsConfig ||
                           entry.install_status == McpCatalogStatus::Failed;
    if (!installed) {
        test.status = McpPreflightStatus::NeedsDraft;
        test.message = "请先安装 MCP，再做连接预检。";
        return test;
    }
    if (entry.transport != "stdio") {
        test.status = McpPreflightStatus::Unsupported;
        test.message = "当前版本只支持 stdio MCP 的本机预检。";
        return test;
    }
    if (entry.command_line.empty()) {
        test.status = McpPreflightStatus::NeedsConfig;
        test.message = "这个插件还没有可检查的启动命令。";
        return test;
    }
    auto program = first_command_token(entry.command_line);
    if (!program)
        return std::unexpected(AppError::invalid_input("MCP 插件启动命令无法解析: " + entry.display_name));
    if (!is_mcp_command_available(*program, launch, entry.working_dir)) {
        test.status = McpPreflightStatus::MissingDependency;
        test.message = "本机缺少启动这个 MCP 插件需要的命令。";
        test.missing_dependencies = {std::move(*program)};
        return test;
    }
    test.status = McpPreflightStatus::Ready;
    test.message = "本机预检通过。启用前仍需要填写密钥并确认权限。";
    return test;
}

void record_mcp_preflight_event(McpConnectionTest const& test)
{
    record_mcp_market_event("preflight", test.plugin_id, test.status == McpPreflightStatus::Ready ? "ok" : "warn",
                            test.message);
}

} // namespace tarvex::mcp
