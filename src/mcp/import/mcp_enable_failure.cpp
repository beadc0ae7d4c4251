#include "mcp/import/mcp_enable_failure.hpp"

#include <optional>
#include <string>

namespace tarvex::mcp {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_module_name(std::string_view name)
{
    if (name.empty() || name.size() > 128)
        return false;
    for (char c : name) {
        bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// " module=NAME" first, else "No module named 'NAME'".
std::optional<std::string> missing_module_name(std::string_view text)
{
    std::string_view name;
    if (auto marker = text.find(" module="); marker != std::string_view::npos) {
        auto rest = text.substr(marker + 8);
        auto start = rest.find_first_not_of(" \t\r\n");
        rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
        name = rest.substr(0, rest.find_first_of(" \t\r\n"));
    } else if (auto quoted = text.find("No module named '"); quoted != std::string_view::npos) {
        auto rest = text.substr(quoted + 17);
        auto end = rest.find('\'');
        if (end == std::string_view::npos)
            return std::nullopt;
        name = rest.substr(0, end);
    } else {
        return std::nullopt;
    }
    if (!is_module_name(name))
        return std::nullopt;
    return std::string(name);
}

} // namespace

McpImportFailure classify_mcp_enable_failure(std::string_view text)
{
    McpImportFailure failure;
    if (contains(text, "缺少必填配置") || contains(text, "密钥不存在") || contains(text, "OAuth 授权") ||
        contains(text, "认证要求尚未"))
        failure = new_mcp_import_error(DesktopErrorCode::Mcp6001, "configuration", "credential_missing", false);
    // The listing's own failures ("读取 MCP 工具列表失败", its time-out) are listing failures too.
    else if (contains(text, "tools/list") || contains(text, "MCP 工具列表"))
        failure = new_mcp_import_error(DesktopErrorCode::Mcp6003, "tools_list", "tool_discovery", true);
    else if (contains(text, "初始化") || contains(text, "initialize"))
        failure = new_mcp_import_error(DesktopErrorCode::Mcp6003, "initialize", "protocol_handshake", true);
    else if (contains(text, "No module named"))
        failure = new_mcp_import_error(DesktopErrorCode::Mcp6002, "process_startup", "dependency_missing", true);
    else
        failure = new_mcp_import_error(DesktopErrorCode::Mcp6002, "process_startup",
                                       contains(text, "dependency_missing") ? "dependency_missing" : "process_startup",
                                       true);
    if (auto module = missing_module_name(text))
        failure.safe_params.emplace("moduleName", std::move(*module));
    return failure;
}

} // namespace tarvex::mcp
