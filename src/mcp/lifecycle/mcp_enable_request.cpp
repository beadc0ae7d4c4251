#include "mcp/lifecycle/mcp_enable_request.hpp"

#include <fmt/format.h>

namespace tarvex::mcp {

using nlohmann::json;

Result<McpPluginEnableRequest> read_mcp_plugin_enable_request(json const& value)
{
    if (!value.is_object())
        return std::unexpected(AppError::invalid_input("invalid type: expected struct McpPluginEnableRequest"));
    McpPluginEnableRequest request;
    auto id = value.find("pluginId");
    if (id == value.end())
        return std::unexpected(AppError::invalid_input("missing field `pluginId`"));
    if (!id->is_string())
        return std::unexpected(AppError::invalid_input("invalid type for `pluginId`, expected a string"));
    request.plugin_id = id->get<std::string>();
    auto inputs = value.find("inputValues");
    if (inputs == value.end())
        return std::unexpected(AppError::invalid_input("missing field `inputValues`"));
    if (!inputs->is_object())
        return std::unexpected(AppError::invalid_input("invalid type for `inputValues`, expected a map"));
    for (auto const& [key, text] : inputs->items()) {
        if (!text.is_string())
            return std::unexpected(AppError::invalid_input(fmt::format("invalid type for `inputValues.{}`, expected a string", key)));
        request.input_values[key] = text.get<std::string>();
    }
    auto auto_connect = value.find("autoConnect");
    if (auto_connect == value.end())
        return std::unexpected(AppError::invalid_input("missing field `autoConnect`"));
    if (!auto_connect->is_boolean())
        return std::unexpected(AppError::invalid_input("invalid type for `autoConnect`, expected a boolean"));
    request.auto_connect = auto_connect->get<bool>();
    return request;
}

} // namespace tarvex::mcp
