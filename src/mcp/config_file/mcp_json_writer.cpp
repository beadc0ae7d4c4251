#include "core/ordered_json.hpp"
#include "core/json.hpp"
#include "mcp/config_file/mcp_json_writer.hpp"

#include <map>

namespace tarvex::mcp {

namespace {

using ordered_json = nlohmann::ordered_json;

ordered_json string_object(std::map<std::string, std::string> const& values)
{
    ordered_json object = ordered_json::object();
    for (auto const& [key, value] : values) // std::map: byte order of the keys, each key once
        append_new_member(object, key, value);
    return object;
}

// Only the keys of the entry's own transport are written: a reader refuses an entry that holds
// both "command" and "url", even when one of them is null.
ordered_json server_entry(McpServerConfig const& config)
{
    ordered_json entry = ordered_json::object();
    if (auto const* stdio = std::get_if<McpStdioTransport>(&config.transport)) {
        entry["command"] = stdio->command;
        entry["args"] = stdio->args;
        entry["env"] = string_object(config.env);
        entry["transport"] = std::string(mcp_transport_type(config.transport));
    } else {
        std::map<std::string, std::string> headers;
        if (auto const* sse = std::get_if<McpSseTransport>(&config.transport)) {
            entry["url"] = sse->url;
            headers = sse->headers;
        } else {
            auto const& http = std::get<McpStreamableHttpTransport>(config.transport);
            entry["url"] = http.url;
            headers = http.headers;
            // Only the exact key is replaced: "authorization" in another case stays beside it.
            if (http.auth_token)
                headers.insert_or_assign("Authorization", "Bearer " + *http.auth_token);
        }
        entry["transport"] = std::string(mcp_transport_type(config.transport));
        entry["headers"] = string_object(headers);
    }
    entry["autoConnect"] = config.auto_connect;
    return entry;
}

} // namespace

Result<std::string> write_mcp_config_json(std::vector<McpServerConfig> const& configs)
{
    std::map<std::string, McpServerConfig const*> by_name;
    for (auto const& config : configs)
        by_name.insert_or_assign(config.name, &config);
    ordered_json servers = ordered_json::object();
    for (auto const& [name, config] : by_name) // each name once
        append_new_member(servers, name, server_entry(*config));
    ordered_json document = ordered_json::object();
    document["mcpServers"] = std::move(servers);
    try {
        return document.dump(2);
    } catch (nlohmann::json::exception const& error) {
        return std::unexpected(AppError::internal(std::string("mcp.json 序列化失败: ") + error.what()));
    }
}

} // namespace tarvex::mcp
