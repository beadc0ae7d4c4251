#include "mcp/oauth/mcp_oauth_launch.hpp"

#include "core/async.hpp"
#include "core/error_retell.hpp"
#include "core/json_read.hpp"
#include "mcp/oauth/mcp_oauth_record.hpp"

namespace tarvex::mcp {

boost::asio::awaitable<Result<std::string>>
resolve_mcp_oauth_access_token(Runtime& runtime, std::shared_ptr<SecretStore> secrets,
                               storage::StorageEngine const& storage, std::string plugin_id,
                               McpOAuthLaunchOptions options)
{
    auto loaded = co_await load_mcp_oauth_record(storage, plugin_id);
    if (!loaded)
        co_return std::unexpected(std::move(loaded).error());
    if (!*loaded)
        co_return std::unexpected(AppError::validation(std::string(mcp_oauth_not_authorized_text)));
    auto record = std::move(**loaded);

    auto created = McpOAuthClient::create(runtime, record.authorization_server_url, options.timeout,
                                          std::move(options.resolver), std::move(options.clock));
    if (!created)
        co_return std::unexpected(with_message_prefix("初始化 OAuth 失败: ", created.error()));
    auto client = std::move(*created);
    client.set_token_store(new_mcp_oauth_token_store(secrets, plugin_id));

    // The metadata captured at sign-in spares the launch any network discovery.
    auto stored = parse_json(record.metadata_json);
    auto metadata = !stored ? std::unexpected(AppError::serialization(std::string()))
                            : parse_mcp_oauth_metadata(*stored, record.metadata_json);
    if (metadata && !metadata->authorization_endpoint.empty() && !metadata->token_endpoint.empty()) {
        client.set_metadata(std::move(*metadata));
    } else {
        auto discovered = co_await client.discover_metadata();
        if (!discovered)
            co_return std::unexpected(with_message_prefix("发现 OAuth 授权服务器失败: ", discovered.error()));
    }

    std::optional<std::string> client_secret;
    if (record.has_client_secret) {
        auto account = mcp_oauth_secret_account(plugin_id);
        auto read = [&secrets, &account] { return secrets->get_secret(account); };
        auto secret = co_await run_blocking(runtime, std::move(read));
        if (!secret)
            co_return std::unexpected(
                with_message(secret.error(), "读取 OAuth client_secret 失败: " + format_app_error(secret.error())));
        client_secret = std::move(*secret);
    }

    McpOAuthClientConfig config{record.client_id, std::move(client_secret), record.granted_scopes,
                                std::string(mcp_oauth_redirect_uri)};
    auto configured = client.configure(std::move(config));
    if (!configured)
        co_return std::unexpected(with_message_prefix("配置 OAuth 客户端失败: ", configured.error()));

    auto token = co_await client.access_token();
    if (!token) {
        if (token.error().kind == McpOAuthTokenError::Kind::AuthorizationRequired)
            co_return std::unexpected(AppError::validation(std::string(mcp_oauth_expired_text)));
        co_return std::unexpected(AppError::other("获取 OAuth 访问令牌失败: " + token.error().text));
    }
    co_return std::move(*token);
}

} // namespace tarvex::mcp
