#include "mcp/oauth/mcp_oauth_authorization.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include <boost/asio/ip/address.hpp>

#include "core/async.hpp"
#include "core/crypto.hpp"
#include "core/error_retell.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "mcp/client/remote_address_policy.hpp"
#include "mcp/oauth/mcp_oauth_client.hpp"

namespace tarvex::mcp {

using nlohmann::json;

namespace {

constexpr std::string_view unsafe_endpoint_text = "Metadata error: unsafe authorization endpoint";

std::string random_base64url(std::size_t bytes)
{
    std::array<std::uint8_t, 64> buffer{};
    fill_random(buffer.data(), bytes);
    return base64url_encode(std::span<std::uint8_t const>(buffer.data(), bytes));
}

std::string_view without_trailing_slashes(std::string_view text)
{
    while (text.ends_with('/'))
        text.remove_suffix(1);
    return text;
}

bool lists(std::vector<std::string> const& values, std::string_view wanted)
{
    return std::find(values.begin(), values.end(), wanted) != values.end();
}

} // namespace

std::string new_mcp_oauth_pkce_verifier() { return random_base64url(32); }

std::string new_mcp_oauth_state() { return random_base64url(32); }

Result<void> check_mcp_oauth_catalog_declaration(std::string_view transport,
                                                                    std::string_view auth_type,
                                                                    std::optional<std::string_view> catalog_url,
                                                                    std::string_view requested_url)
{
    if (transport != "http" || auth_type != "oauth")
        return std::unexpected(AppError::validation("该插件目录项没有声明 HTTP OAuth，已拒绝发起授权。"));
    if (catalog_url && without_trailing_slashes(*catalog_url) != without_trailing_slashes(requested_url))
        return std::unexpected(AppError::security_violation("OAuth 地址与官方插件目录不一致，已拒绝授权。"));
    return {};
}

Result<void> check_mcp_oauth_requested_scopes(std::optional<std::vector<std::string>> const& scopes)
{
    if (!scopes)
        return {};
    bool const widened = std::any_of(scopes->begin(), scopes->end(),
                                     [](std::string const& scope) { return !trim_unicode_whitespace(scope).empty(); });
    if (widened)
        return std::unexpected(
            AppError::security_violation("当前插件目录没有声明机器可验证的 OAuth scope，已拒绝调用方自行扩大授权范围。"));
    return {};
}

Result<void> check_mcp_oauth_authorization_support(
    std::optional<std::vector<std::string>> const& response_types,
    std::optional<std::vector<std::string>> const& challenge_methods)
{
    if (response_types && !lists(*response_types, "code"))
        return std::unexpected(AppError::adapter("Metadata error: authorization server does not support response type code"));
    // A server that does not say it checks S256 may ignore the challenge: PKCE would then
    // protect nothing.
    if (!challenge_methods || !lists(*challenge_methods, "S256"))
        return std::unexpected(AppError::adapter("Metadata error: authorization server does not support PKCE S256"));
    return {};
}

Result<void> check_mcp_oauth_browser_endpoint(std::string_view url)
{
    auto validated = client::validate_remote_mcp_url(url);
    if (!validated)
        return std::unexpected(AppError::security_violation(std::string(unsafe_endpoint_text)));
    if (validated->scheme() == "https")
        return {};
    // Plain http leaves the machine readable by anyone on the way: loopback only, by name or
    // as an address literal.
    namespace urls = boost::urls;
    auto const kind = validated->host_type();
    if (kind == urls::host_type::name && validated->host() == "localhost")
        return {};
    if (kind == urls::host_type::ipv4) {
        boost::asio::ip::address_v4 const address(validated->host_ipv4_address().to_uint());
        if (client::is_loopback_ip_address(address))
            return {};
    }
    if (kind == urls::host_type::ipv6 &&
        client::is_loopback_ip_address(boost::asio::ip::address_v6(validated->host_ipv6_address().to_bytes())))
        return {};
    return std::unexpected(AppError::security_violation(std::string(unsafe_endpoint_text)));
}

std::string mcp_oauth_registration_body(std::string_view redirect_uri)
{
    nlohmann::ordered_json body;
    body["client_name"] = mcp_oauth_client_name;
    body["redirect_uris"] = {redirect_uri};
    body["grant_types"] = {"authorization_code", "refresh_token"};
    body["token_endpoint_auth_method"] = "none";
    body["response_types"] = {"code"};
    return body.dump();
}

Result<McpOAuthRegisteredClient> read_mcp_oauth_registration(long status, std::string_view body,
                                                                                  std::string_view redirect_uri)
{
    auto failed = [](std::string why) { return std::unexpected(AppError::adapter("Registration failed: " + why)); };
    if (status < 200 || status > 299)
        return failed("HTTP " + std::to_string(status));
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object())
        return failed("the answer is not a JSON object");
    auto id = parsed->find("client_id");
    if (id == parsed->end() || !id->is_string() || id->get<std::string>().empty())
        return failed("the answer has no client_id");
    // The server may not swap our loopback redirect for another address.
    auto uris = parsed->find("redirect_uris");
    bool accepted = uris != parsed->end() && uris->is_array() &&
                    std::any_of(uris->begin(), uris->end(),
                                [&](json const& uri) { return uri.is_string() && uri.get<std::string>() == redirect_uri; });
    if (!accepted)
        return failed("redirect URI not accepted");
    McpOAuthRegisteredClient client{id->get<std::string>(), std::nullopt, std::nullopt};
    auto secret = parsed->find("client_secret");
    if (secret != parsed->end() && secret->is_string() && !secret->get<std::string>().empty())
        client.client_secret = secret->get<std::string>();
    // The server may register the client for another method than the one asked for.
    auto method = parsed->find("token_endpoint_auth_method");
    if (method != parsed->end() && method->is_string())
        client.token_endpoint_auth_method = method->get<std::string>();
    return client;
}

std::string mcp_oauth_authorization_url(McpOAuthAuthorizationParams const& params)
{
    std::string url = params.endpoint;
    char separator = url.find('?') == std::string::npos ? '?' : '&';
    auto append = [&](std::string_view name, std::string_view value) {
        url += separator;
        url += name;
        url += '=';
        url += percent_encode(value);
        separator = '&';
    };
    append("response_type", "code");
    append("client_id", params.client_id);
    append("redirect_uri", params.redirect_uri);
    append("code_challenge", params.challenge);
    append("code_challenge_method", "S256");
    append("state", params.state);
    append("resource", params.resource);
    return url;
}

Result<void> check_mcp_oauth_token_type(std::string_view token_type)
{
    if (ascii_lowercase(token_type) != "bearer")
        return std::unexpected(AppError::adapter("Invalid token type: " + std::string(token_type)));
    return {};
}

std::vector<std::string> mcp_oauth_granted_scopes(std::optional<std::string> const& scope)
{
    std::vector<std::string> scopes;
    if (!scope)
        return scopes;
    for (auto piece : split_unicode_whitespace(*scope))
        scopes.emplace_back(piece);
    return scopes;
}

boost::asio::awaitable<Result<McpOAuthClientConfig>>
register_mcp_oauth_client(McpOAuthClient& client, std::string redirect_uri)
{
    auto const& metadata = client.metadata();
    if (!metadata)
        co_return std::unexpected(AppError::internal("Internal error: the client has no metadata"));
    if (!metadata->registration_endpoint || metadata->registration_endpoint->empty())
        co_return std::unexpected(AppError::adapter("Registration failed: Dynamic client registration not supported"));
    std::string method = "POST";
    auto url = *metadata->registration_endpoint;
    std::vector<std::string> headers = {"Content-Type: application/json", "Accept: application/json"};
    std::optional<std::string> body = mcp_oauth_registration_body(redirect_uri);
    auto answer = co_await client.send(std::move(method), std::move(url), std::move(headers), std::move(body));
    if (!answer)
        co_return std::unexpected(std::move(answer).error());
    auto registered = read_mcp_oauth_registration(answer->status, answer->body, redirect_uri);
    if (!registered)
        co_return std::unexpected(std::move(registered).error());
    co_return McpOAuthClientConfig{std::move(registered->client_id), std::move(registered->client_secret), {},
                                   std::move(redirect_uri), std::move(registered->token_endpoint_auth_method)};
}

Result<McpOAuthPendingAuthorization> begin_mcp_oauth_authorization(McpOAuthClient const& client)
{
    auto const& metadata = client.metadata();
    auto const& config = client.config();
    if (!metadata || !config)
        return std::unexpected(AppError::internal("Internal error: the client has no metadata or configuration"));
    auto supported = check_mcp_oauth_authorization_support(metadata->response_types_supported,
                                                           metadata->code_challenge_methods_supported);
    if (!supported)
        return std::unexpected(std::move(supported).error());
    auto safe = check_mcp_oauth_browser_endpoint(metadata->authorization_endpoint);
    if (!safe)
        return std::unexpected(std::move(safe).error());
    McpOAuthPendingAuthorization pending;
    pending.verifier = new_mcp_oauth_pkce_verifier();
    auto challenge = pkce_challenge(pending.verifier);
    if (!challenge)
        return std::unexpected(with_message_prefix("Internal error: ", challenge.error()));
    pending.state = new_mcp_oauth_state();
    pending.url = mcp_oauth_authorization_url({metadata->authorization_endpoint, config->client_id, config->redirect_uri,
                                               std::move(*challenge), pending.state, client.base_url()});
    return pending;
}

boost::asio::awaitable<Result<std::vector<std::string>>>
exchange_mcp_oauth_code(Runtime& runtime, McpOAuthClient& client, McpOAuthTokenStore const& store,
                        McpOAuthPendingAuthorization const& pending, std::string code, std::string state,
                        std::uint64_t received_at)
{
    auto const& config = client.config();
    if (!config)
        co_return std::unexpected(AppError::internal("Internal error: the client has no configuration"));
    if (!constant_time_equal(state, pending.state))
        co_return std::unexpected(AppError::security_violation("OAuth authorization failed: the state does not match"));
    std::vector<std::pair<std::string, std::string>> form = {
        {"grant_type", "authorization_code"}, {"code", std::move(code)},
        {"redirect_uri", config->redirect_uri}, {"code_verifier", pending.verifier},
        {"resource", client.base_url()},
    };
    auto requested = co_await client.request_token(std::move(form));
    if (!requested)
        co_return std::unexpected(std::move(requested).error());
    auto bearer = check_mcp_oauth_token_type(requested->token_type);
    if (!bearer)
        co_return std::unexpected(std::move(bearer).error());
    auto scopes = mcp_oauth_granted_scopes(requested->scope);
    StoredOAuthCredentials saved{config->client_id, std::move(*requested), scopes, received_at};
    auto save = [&store, &saved] { return store.save(saved); };
    auto written = co_await run_blocking(runtime, std::move(save));
    if (!written)
        co_return std::unexpected(with_message_prefix("Internal error: ", written.error()));
    co_return scopes;
}

} // namespace tarvex::mcp
