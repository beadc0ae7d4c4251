#include "mcp/oauth/mcp_oauth_sign_in.hpp"

#include "core/async.hpp"
#include "core/error_retell.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "mcp/oauth/mcp_oauth_authorization.hpp"
#include "platform/opener.hpp"

namespace tarvex::mcp {

namespace {

constexpr std::string_view upsert_record =
    "INSERT INTO mcp_oauth_credentials (plugin_id, authorization_server_url, client_id, granted_scopes_json, "
    "has_client_secret, metadata_json, credential_id, token_received_at, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, datetime('now'), datetime('now')) "
    "ON CONFLICT(plugin_id) DO UPDATE SET authorization_server_url = excluded.authorization_server_url, "
    "client_id = excluded.client_id, granted_scopes_json = excluded.granted_scopes_json, "
    "has_client_secret = excluded.has_client_secret, metadata_json = excluded.metadata_json, "
    "credential_id = excluded.credential_id, token_received_at = excluded.token_received_at, "
    "updated_at = datetime('now')";

std::optional<std::string> non_blank(std::optional<std::string> const& text)
{
    if (!text)
        return std::nullopt;
    auto trimmed = trim_unicode_whitespace(*text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// The browser sign-in must never leave its query (code challenge, state) in a log line.
std::string without_query(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

} // namespace

boost::asio::awaitable<Result<McpOAuthStatus>>
run_mcp_oauth_authorization(McpOAuthAuthorizeRequest request, McpOAuthSignInServices services)
{
    using Failure = std::unexpected<AppError>;
    auto& runtime = services.runtime;
    std::string const remote_url(trim_unicode_whitespace(request.remote_url));
    if (remote_url.empty())
        co_return Failure(AppError::invalid_input("请先填写远程 MCP 地址，再发起授权。"));

    auto plugin_id = request.plugin_id;
    auto found = co_await services.lookup(plugin_id);
    if (!found)
        co_return Failure(std::move(found).error());
    std::optional<std::string_view> catalog_url;
    if (found->remote_url)
        catalog_url = *found->remote_url;
    auto declared = check_mcp_oauth_catalog_declaration(found->transport, found->auth_type, catalog_url, remote_url);
    if (!declared)
        co_return Failure(std::move(declared).error());

    auto created = McpOAuthClient::create(runtime, remote_url, services.request_timeout, services.resolver,
                                          services.clock);
    if (!created)
        co_return Failure(with_message_prefix("初始化 OAuth 失败: ", created.error()));
    auto client = std::move(*created);
    auto tokens = new_mcp_oauth_token_store(services.secrets, plugin_id);
    client.set_token_store(tokens);

    auto discovered = co_await client.discover_metadata();
    if (!discovered)
        co_return Failure(with_message(discovered.error(), "该地址未发现 OAuth 授权服务器（" + discovered.error().message() +
                                                               "）。请确认这是支持 OAuth 的远程 MCP。"));
    auto const metadata_json = mcp_oauth_metadata_json(*discovered).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Refused before any client is registered or any browser opened: a server that does not
    // check S256, or an authorization address the browser must not be sent to.
    auto supported = check_mcp_oauth_authorization_support(discovered->response_types_supported,
                                                           discovered->code_challenge_methods_supported);
    if (!supported)
        co_return Failure(with_message_prefix("生成授权链接失败: ", supported.error()));
    auto safe_endpoint = check_mcp_oauth_browser_endpoint(discovered->authorization_endpoint);
    if (!safe_endpoint)
        co_return Failure(with_message_prefix("生成授权链接失败: ", safe_endpoint.error()));

    auto opened = McpOAuthCallbackListener::open(runtime);
    if (!opened)
        co_return Failure(with_message_prefix("无法启动本机授权回调: ", opened.error()));
    auto listener = std::move(*opened);
    if (listener->port() == 0)
        co_return Failure(AppError::internal("无法读取本机回调地址: no port"));
    auto const redirect_uri = listener->redirect_uri();

    auto scopes_checked = check_mcp_oauth_requested_scopes(request.scopes);
    if (!scopes_checked)
        co_return Failure(std::move(scopes_checked).error());

    McpOAuthClientConfig config;
    if (auto typed = non_blank(request.client_id)) {
        config = McpOAuthClientConfig{std::move(*typed), non_blank(request.client_secret), {}, redirect_uri};
    } else {
        auto registered = co_await register_mcp_oauth_client(client, redirect_uri);
        if (!registered)
            co_return Failure(with_message(registered.error(), "该授权服务器不支持自动注册，请在配置里手填 client_id（" +
                                                                   registered.error().message() + "）。"));
        config = std::move(*registered);
    }
    auto const client_id = config.client_id;
    auto const client_secret = config.client_secret;
    auto configured = client.configure(std::move(config));
    if (!configured)
        co_return Failure(with_message_prefix("配置 OAuth 客户端失败: ", configured.error()));

    auto pending = begin_mcp_oauth_authorization(client);
    if (!pending)
        co_return Failure(with_message_prefix("生成授权链接失败: ", pending.error()));
    auto expected_state = find_query_parameter(pending->url, "state");
    if (!expected_state || trim_unicode_whitespace(*expected_state).empty())
        co_return Failure(AppError::internal("OAuth 授权链接缺少安全校验 state，请重试。"));

    // Armed before the browser opens: a quick browser's redirect may come back before the wait.
    listener->expect(*expected_state);
    log::info("mcp", "opening the browser for an MCP OAuth sign-in",
              {{"pluginId", plugin_id}, {"endpoint", without_query(pending->url)}});
    auto& opener = services.opener;
    auto url = pending->url;
    auto open = [&opener, &url] { return opener.open_url(url); };
    auto browser = co_await run_blocking(runtime, std::move(open));
    if (!browser)
        co_return Failure(with_message_prefix("无法打开系统浏览器: ", browser.error()));

    auto callback = co_await wait_for_mcp_oauth_callback(*listener, std::move(*expected_state), services.callback_wait);
    listener->close();
    if (callback.end == McpOAuthCallbackEnd::Failed)
        co_return Failure(AppError::adapter(std::move(callback.message)));
    if (callback.end == McpOAuthCallbackEnd::Cancelled) {
        auto previous = co_await compute_mcp_oauth_status(runtime, services.storage, services.secrets, plugin_id);
        co_return previous;
    }

    auto const received_at = services.clock ? services.clock() : static_cast<std::uint64_t>(unix_seconds_now());
    auto exchanged = co_await exchange_mcp_oauth_code(runtime, client, tokens, *pending, std::move(callback.code),
                                                      std::move(callback.state), received_at);
    if (!exchanged)
        co_return Failure(with_message_prefix("OAuth 换取令牌失败: ", exchanged.error()));
    auto granted = std::move(*exchanged);

    auto const secret_account = mcp_oauth_secret_account(plugin_id);
    auto secrets = services.secrets;
    if (client_secret) {
        auto keep = [&secrets, &secret_account, &client_secret] { return secrets->set_secret(secret_account, *client_secret); };
        auto kept = co_await run_blocking(runtime, std::move(keep));
        if (!kept)
            co_return Failure(
                with_message(kept.error(), "保存 OAuth client_secret 失败: " + format_app_error(kept.error())));
    } else {
        // No secret of an earlier client may stay behind.
        auto drop = [&secrets, &secret_account] { return secrets->delete_secret(secret_account); };
        (void)co_await run_blocking(runtime, std::move(drop));
    }

    std::vector<nlohmann::json> params{plugin_id,
                                       remote_url,
                                       client_id,
                                       nlohmann::json(granted).dump(),
                                       client_secret ? 1 : 0,
                                       metadata_json,
                                       mcp_oauth_account_name(plugin_id),
                                       received_at};
    std::string sql(upsert_record);
    auto written = co_await execute_mcp_oauth_write(services.storage, std::move(sql), std::move(params));
    if (!written)
        co_return Failure(std::move(written).error());
    co_return McpOAuthStatus{std::move(request.plugin_id), "authorized", std::move(granted)};
}

} // namespace tarvex::mcp

namespace tarvex {

TextResult<mcp::McpOAuthAuthorizeRequest> JsonRead<mcp::McpOAuthAuthorizeRequest>::read(json const& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct McpOAuthAuthorizeRequest"));
    JsonRecordReader reader(value);
    mcp::McpOAuthAuthorizeRequest request;
    request.plugin_id = reader.required<std::string>("pluginId", exact_member<std::string>);
    request.remote_url = reader.required<std::string>("remoteUrl", exact_member<std::string>);
    request.client_id = reader.optional<std::string>("clientId", exact_member<std::string>);
    request.client_secret = reader.optional<std::string>("clientSecret", exact_member<std::string>);
    request.scopes = reader.optional<std::vector<std::string>>("scopes", exact_member<std::vector<std::string>>);
    return reader.finish(std::move(request));
}

} // namespace tarvex
