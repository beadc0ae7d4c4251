#include "mcp/lifecycle/mcp_connection_spec.hpp"

#include <functional>

#include "core/async.hpp"
#include "core/error_retell.hpp"
#include "mcp/lifecycle/bundle_mcp.hpp"
#include "mcp/oauth/mcp_oauth_record.hpp"
#include "storage/storage.hpp"

namespace tarvex::mcp {

using nlohmann::json;

namespace {

std::string without_trailing_slashes(std::string text)
{
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

std::optional<std::string> string_member(json const& object, char const* key)
{
    if (!object.is_object())
        return std::nullopt;
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

} // namespace

boost::asio::awaitable<Result<McpServerConfig>>
build_mcp_connection_spec(storage::StorageEngine const& storage, std::shared_ptr<SecretStore> secrets,
                          McpLaunchConfig const& config, std::optional<ManagedNpxLaunch> const& launch,
                          McpOAuthLaunchOptions oauth_options)
{
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> headers;
    for (auto const& [name, credential_id] : config.env_credential_refs) {
        std::function<Result<bool>(storage::Connection&)> query = [id = credential_id](storage::Connection& c) {
            json const params[] = {id};
            auto row = c.query_row("SELECT id FROM connector_credentials WHERE id = ?", params);
            if (!row)
                return Result<bool>(std::unexpected(with_display_message(row.error())));
            return Result<bool>(row->has_value());
        };
        std::function<Result<Result<bool>>(storage::Connection&)> wrapped = [query](storage::Connection& c) {
            return Result<Result<bool>>(query(c));
        };
        auto read = co_await storage.read<Result<bool>>(std::move(wrapped));
        if (!read)
            co_return std::unexpected(with_display_message(read.error()));
        if (!*read)
            co_return std::unexpected(std::move(*read).error());
        if (!**read)
            co_return std::unexpected(AppError::config(std::string(mcp_secret_missing_text)));
        auto get = [&secrets, &credential_id] { return secrets->get_secret(credential_id); };
        auto secret = co_await run_blocking(storage.runtime(), std::move(get));
        if (!secret)
            co_return std::unexpected(with_display_message(secret.error()));
        if (name.starts_with(mcp_header_ref_prefix))
            headers[name.substr(mcp_header_ref_prefix.size())] = std::move(*secret);
        else
            env[name] = std::move(*secret);
    }

    McpServerConfig server;
    server.name = config.server_name;
    server.auto_connect = config.auto_connect;
    server.tool_security_policy =
        config.plugin_id == "playwright" ? McpToolSecurityPolicy::BrowserScoped : McpToolSecurityPolicy::AllAsk;
    if (config.transport == "sse" || config.transport == "http") {
        auto url = string_member(config.non_secret_inputs, "remote_url");
        if (!url)
            co_return std::unexpected(AppError::config("缺少远程 MCP 地址"));
        if (config.transport == "sse") {
            server.transport = McpSseTransport{*url, std::move(headers)};
        } else {
            std::optional<std::string> bearer;
            bool oauth = false;
            auto record = co_await load_mcp_oauth_record(storage, config.plugin_id);
            if (!record)
                co_return std::unexpected(std::move(record).error());
            if (*record) {
                // The token goes only to the server it was granted for.
                if (without_trailing_slashes(*url) != without_trailing_slashes((*record)->authorization_server_url))
                    co_return std::unexpected(AppError::validation(std::string(mcp_oauth_expired_text)));
                auto token = co_await resolve_mcp_oauth_access_token(storage.runtime(), secrets, storage,
                                                                      config.plugin_id, std::move(oauth_options));
                if (!token)
                    co_return std::unexpected(std::move(token).error());
                bearer = std::move(*token);
                oauth = true;
            } else if (auto named = env.find("AUTHORIZATION"); named != env.end()) {
                bearer = named->second;
            } else if (env.size() == 1 && !is_bundle_mcp_plugin_id(config.plugin_id)) {
                // A bundle names its bearer; its other declared values are never sent as one.
                bearer = env.begin()->second;
            }
            server.transport = McpStreamableHttpTransport{*url, std::move(headers), std::move(bearer), oauth};
        }
    } else if (config.transport == "stdio") {
        if (!config.command)
            co_return std::unexpected(AppError::config("缺少 MCP 启动命令"));
        server.transport =
            McpStdioTransport{*config.command, config.args, string_member(config.non_secret_inputs, "cwd")};
        auto const& inputs = config.non_secret_inputs;
        if (inputs.is_object() && inputs.value(std::string(mcp_npm_ignore_scripts_key), json(false)) == json(true))
            env["npm_config_ignore_scripts"] = "true";
    } else {
        co_return std::unexpected(AppError::config("暂不支持 MCP 连接方式: " + config.transport));
    }
    server.env = std::move(env);
    auto prepared = prepare_mcp_child_launch(server, launch ? &*launch : nullptr);
    if (!prepared)
        co_return std::unexpected(std::move(prepared).error());
    co_return server;
}

} // namespace tarvex::mcp
