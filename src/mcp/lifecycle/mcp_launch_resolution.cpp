#include "mcp/lifecycle/mcp_launch_resolution.hpp"

#include <algorithm>
#include <map>

#include "core/text.hpp"
#include "mcp/lifecycle/mcp_connector_credentials.hpp"

namespace tarvex::mcp {

using nlohmann::json;

boost::asio::awaitable<Result<McpLaunchResolution>>
resolve_mcp_launch_config(storage::StorageEngine const& storage, McpCatalogEntry const& entry,
                          McpPluginEnableRequest const& request)
{
    auto readiness = co_await assess_mcp_launch_readiness(storage, entry);
    if (!readiness)
        co_return std::unexpected(std::move(readiness).error());
    auto const draft = std::move(*readiness);
    auto loaded = co_await load_mcp_launch_config(storage, entry.id);
    if (!loaded)
        co_return std::unexpected(std::move(loaded).error());
    auto const stored = std::move(*loaded);

    std::optional<std::string> command;
    if (entry.transport == "stdio") {
        if (!draft.command)
            co_return std::unexpected(AppError::config("缺少 MCP 启动命令"));
        command = draft.command;
    }

    auto const bindings = mcp_credential_env_bindings(entry);
    auto provided = [&request](std::string const& key) -> std::optional<std::string> {
        auto found = request.input_values.find(key);
        if (found == request.input_values.end())
            return std::nullopt;
        auto value = std::string(trim_unicode_whitespace(found->second));
        return value.empty() ? std::nullopt : std::optional<std::string>(std::move(value));
    };
    for (auto const& input : draft.required_inputs) {
        if (!input.required || provided(input.key))
            continue;
        bool is_stored = false;
        if (stored && input.secret) {
            is_stored = std::any_of(bindings.begin(), bindings.end(), [&](auto const& binding) {
                return binding.first == input.key && stored->env_credential_refs.contains(binding.second);
            });
            is_stored = is_stored || lookup_credential_targets(*stored, input.key);
        } else if (stored) {
            is_stored = stored->non_secret_inputs.contains(input.key);
        }
        if (!is_stored)
            co_return std::unexpected(AppError::invalid_input("缺少必填配置: " + input.label));
    }

    json inputs = stored ? stored->non_secret_inputs : json::object();
    std::map<std::string, std::string> new_secrets;
    for (auto const& input : draft.required_inputs) {
        auto value = provided(input.key);
        if (!value)
            continue;
        if (input.secret)
            new_secrets[input.key] = std::move(*value);
        else
            inputs[input.key] = std::move(*value);
    }
    if (entry.transport == "http" && entry.remote_url && !inputs.contains("remote_url"))
        inputs["remote_url"] = *entry.remote_url;

    std::vector<std::string> args;
    for (auto argument : draft.args) {
        for (auto const& input : draft.required_inputs) {
            auto key = input.key;
            std::replace(key.begin(), key.end(), '_', '-');
            auto const placeholder = "<" + key + ">";
            if (argument.find(placeholder) == std::string::npos)
                continue;
            if (input.secret)
                co_return std::unexpected(AppError::security_violation(
                    entry.display_name + " 需要把密钥放进命令参数，当前安全策略不允许这样启用。"));
            auto found = request.input_values.find(input.key);
            if (found == request.input_values.end())
                co_return std::unexpected(AppError::invalid_input("缺少必填配置: " + input.label));
            auto const value = std::string(trim_unicode_whitespace(found->second));
            argument = replace_every(argument, placeholder, value);
        }
        args.push_back(std::move(argument));
    }

    auto refs = stored ? stored->env_credential_refs : std::map<std::string, std::string>{};
    auto listed = bindings;
    auto has_pair = [&listed](std::string const& key, std::string const& target) {
        return std::any_of(listed.begin(), listed.end(),
                           [&](auto const& pair) { return pair.first == key && pair.second == target; });
    };
    if (stored)
        for (auto const& name : draft.env_placeholders)
            for (auto const& target : mcp_credential_targets(*stored, name))
                if (!has_pair(name, target))
                    listed.emplace_back(name, target);
    for (auto const& name : draft.env_placeholders) {
        bool const bound = std::any_of(listed.begin(), listed.end(), [&](auto const& pair) { return pair.first == name; });
        if (!bound)
            listed.emplace_back(name, name);
    }
    McpLaunchResolution resolution;
    for (auto const& [key, target] : listed) {
        auto secret = new_secrets.find(key);
        if (secret != new_secrets.end())
            resolution.pending_secrets.push_back({key, target, secret->second});
    }

    auto& config = resolution.config;
    config.plugin_id = entry.id;
    config.server_name = entry.id;
    config.transport = entry.transport;
    config.command = std::move(command);
    config.args = std::move(args);
    config.status = "draft";
    config.env_credential_refs = std::move(refs);
    config.non_secret_inputs = std::move(inputs);
    config.tool_count = 0;
    config.auto_connect = request.auto_connect;
    co_return resolution;
}

boost::asio::awaitable<Result<McpLaunchConfig>>
store_mcp_launch_secrets(std::shared_ptr<SecretStore> secrets, storage::StorageEngine const& storage,
                         McpLaunchResolution resolution)
{
    auto& config = resolution.config;
    for (auto& pending : resolution.pending_secrets) {
        auto id = co_await store_mcp_connector_credential(secrets, config.plugin_id, pending.input_key,
                                                          std::move(pending.value), storage);
        if (!id)
            co_return std::unexpected(std::move(id).error());
        config.env_credential_refs[pending.target] = std::move(*id);
    }
    co_return std::move(config);
}

} // namespace tarvex::mcp
