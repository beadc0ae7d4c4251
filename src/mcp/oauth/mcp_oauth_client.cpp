#include "mcp/oauth/mcp_oauth_client.hpp"

#include <algorithm>

#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "core/async.hpp"
#include "core/crypto.hpp"
#include "core/error_retell.hpp"
#include "core/http_async.hpp"
#include "core/json_read.hpp"
#include "core/json_value.hpp"
#include "core/ordered_json.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"

namespace tarvex::mcp {

namespace urls = boost::urls;
using nlohmann::json;

namespace {

constexpr char const* named_metadata_members[] = {
    "authorization_endpoint", "token_endpoint", "registration_endpoint", "issuer",
    "jwks_uri", "scopes_supported", "response_types_supported", "code_challenge_methods_supported",
};

bool is_named_member(std::string_view key)
{
    return std::find(std::begin(named_metadata_members), std::end(named_metadata_members), key) !=
           std::end(named_metadata_members);
}

Result<std::optional<std::string>> optional_member_text(json const& object, char const* key)
{
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::optional<std::string>();
    if (!found->is_string())
        return std::unexpected(AppError::adapter(fmt::format("Metadata error: `{}` is not a string", key)));
    return std::optional<std::string>(found->get<std::string>());
}

Result<std::optional<std::vector<std::string>>> optional_member_list(json const& object,
                                                                                         char const* key)
{
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::optional<std::vector<std::string>>();
    if (!found->is_array())
        return std::unexpected(AppError::adapter(fmt::format("Metadata error: `{}` is not a list of strings", key)));
    std::vector<std::string> items;
    for (auto const& item : *found) {
        if (!item.is_string())
            return std::unexpected(AppError::adapter(fmt::format("Metadata error: `{}` is not a list of strings", key)));
        items.push_back(item.get<std::string>());
    }
    return std::optional<std::vector<std::string>>(std::move(items));
}

// The origin of a URL ("scheme://host[:port]") and its path without a trailing "/"; none for
// a text that is no acceptable remote address.
std::optional<std::pair<std::string, std::string>> origin_and_path(std::string const& text)
{
    auto validated = client::validate_remote_mcp_url(text);
    if (!validated)
        return std::nullopt;
    auto url = std::move(*validated);
    std::string path(url.encoded_path());
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    url.set_encoded_path("");
    url.remove_query();
    url.remove_fragment();
    return std::pair{std::string(url.buffer()), path};
}

// What a protected-resource metadata document (RFC 9728) names: its first authorization server
// and its resource identifier, when it has them.
struct ResourceMetadata {
    std::optional<std::string> server;
    std::optional<json> resource;
};

ResourceMetadata read_resource_metadata(std::string const& body)
{
    ResourceMetadata read;
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object())
        return read;
    auto const& value = *parsed;
    auto servers = value.find("authorization_servers");
    if (servers != value.end() && servers->is_array() && !servers->empty() && servers->front().is_string())
        read.server = servers->front().get<std::string>();
    if (auto resource = value.find("resource"); resource != value.end())
        read.resource = *resource;
    return read;
}

bool lists(nlohmann::ordered_json const& values, std::string_view wanted)
{
    return values.is_array() && std::any_of(values.begin(), values.end(), [&](nlohmann::ordered_json const& value) {
               return value.is_string() && value.get<std::string>() == wanted;
           });
}

} // namespace

Result<McpOAuthServerMetadata> parse_mcp_oauth_metadata(json const& value,
                                                                         std::string_view source_text)
{
    if (!value.is_object())
        return std::unexpected(AppError::adapter("Metadata error: the metadata is not a JSON object"));
    McpOAuthServerMetadata metadata;
    for (char const* key : {"authorization_endpoint", "token_endpoint"}) {
        auto found = value.find(key);
        if (found == value.end() || !found->is_string())
            return std::unexpected(AppError::adapter(fmt::format("Metadata error: `{}` is missing or not a string", key)));
    }
    metadata.authorization_endpoint = value.at("authorization_endpoint").get<std::string>();
    metadata.token_endpoint = value.at("token_endpoint").get<std::string>();
    auto registration = optional_member_text(value, "registration_endpoint");
    auto issuer = optional_member_text(value, "issuer");
    auto jwks = optional_member_text(value, "jwks_uri");
    auto scopes = optional_member_list(value, "scopes_supported");
    auto responses = optional_member_list(value, "response_types_supported");
    auto challenges = optional_member_list(value, "code_challenge_methods_supported");
    for (auto const* failed : {&registration, &issuer, &jwks})
        if (!*failed)
            return std::unexpected(failed->error());
    for (auto const* failed : {&scopes, &responses, &challenges})
        if (!*failed)
            return std::unexpected(failed->error());
    metadata.registration_endpoint = std::move(*registration);
    metadata.issuer = std::move(*issuer);
    metadata.jwks_uri = std::move(*jwks);
    metadata.scopes_supported = std::move(*scopes);
    metadata.response_types_supported = std::move(*responses);
    metadata.code_challenge_methods_supported = std::move(*challenges);
    // Parsed again as ordered from the text, so the other members keep the server's order.
    auto parsed = parse_ordered_json_text(source_text);
    auto ordered = parsed && parsed->is_object() ? std::move(*parsed) : ordered_json(value);
    for (auto& [key, member] : ordered.items())
        if (!is_named_member(key))
            append_new_member(metadata.other, key, std::move(member));
    return metadata;
}

nlohmann::ordered_json mcp_oauth_metadata_json(McpOAuthServerMetadata const& metadata)
{
    auto list_or_null = [](std::optional<std::vector<std::string>> const& list) {
        return list ? nlohmann::ordered_json(*list) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json value;
    value["authorization_endpoint"] = metadata.authorization_endpoint;
    value["token_endpoint"] = metadata.token_endpoint;
    value["registration_endpoint"] = text_or_null<nlohmann::ordered_json>(metadata.registration_endpoint);
    value["issuer"] = text_or_null<nlohmann::ordered_json>(metadata.issuer);
    value["jwks_uri"] = text_or_null<nlohmann::ordered_json>(metadata.jwks_uri);
    value["scopes_supported"] = list_or_null(metadata.scopes_supported);
    value["response_types_supported"] = list_or_null(metadata.response_types_supported);
    value["code_challenge_methods_supported"] = list_or_null(metadata.code_challenge_methods_supported);
    // The other members' keys are distinct and none is named.
    for (auto const& [key, member] : metadata.other.items())
        if (!is_named_member(key))
            append_new_member(value, key, member);
    return value;
}

std::string mcp_oauth_form_body(std::vector<std::pair<std::string, std::string>> const& form)
{
    std::string body;
    for (auto const& [name, value] : form) {
        if (!body.empty())
            body += '&';
        body += percent_encode(name);
        body += '=';
        body += percent_encode(value);
    }
    return body;
}

Result<void> check_mcp_oauth_protected_resource(std::string_view server_url, json const& resource)
{
    auto const refused = [&] {
        auto const named = resource.is_string() ? resource.get<std::string>() : resource.dump();
        return std::unexpected(AppError::security_violation("Metadata error: the protected resource metadata is for " +
                                                            named + ", not for " + std::string(server_url)));
    };
    if (!resource.is_string())
        return refused();
    auto const server = origin_and_path(std::string(server_url));
    auto const named = origin_and_path(resource.get<std::string>());
    if (!server || !named || server->first != named->first)
        return refused();
    // The server's address itself, or a resource whose path holds the server's.
    auto const& path = server->second;
    auto const& prefix = named->second;
    if (path == prefix || (path.starts_with(prefix) && path[prefix.size()] == '/'))
        return {};
    return refused();
}

std::string_view mcp_oauth_token_auth_method(McpOAuthClientConfig const& config,
                                             McpOAuthServerMetadata const& metadata)
{
    if (!config.client_secret)
        return "none";
    constexpr std::string_view known[] = {"client_secret_basic", "client_secret_post", "none"};
    if (auto const& registered = config.token_endpoint_auth_method)
        for (auto method : known)
            if (*registered == method)
                return method;
    // RFC 8414: a server that lists no methods takes client_secret_basic, which RFC 6749 2.3.1
    // makes every server support for clients with a secret.
    auto const supported = metadata.other.find("token_endpoint_auth_methods_supported");
    if (supported == metadata.other.end())
        return known[0];
    for (auto method : known)
        if (lists(*supported, method))
            return method;
    return known[0];
}

Result<McpOAuthClient> McpOAuthClient::create(Runtime& runtime, std::string_view base_url,
                                                                  std::chrono::milliseconds timeout,
                                                                  client::RemoteMcpResolver resolver, Clock clock)
{
    auto validated = client::validate_remote_mcp_url(base_url);
    if (!validated)
        return std::unexpected(with_message_prefix("URL parse error: ", validated.error()));
    if (!clock)
        clock = [] { return static_cast<std::uint64_t>(unix_seconds_now()); };
    return McpOAuthClient(runtime, std::string(validated->buffer()), timeout, std::move(resolver), std::move(clock));
}

boost::asio::awaitable<Result<McpOAuthHttpAnswer>>
McpOAuthClient::send(std::string method, std::string url, std::vector<std::string> headers,
                     std::optional<std::string> body) const
{
    auto resolved = co_await client::resolve_remote_mcp_host(*runtime_, url, resolver_, timeout_);
    if (!resolved)
        co_return std::unexpected(with_message_prefix("HTTP error: ", resolved.error()));
    http::Request request;
    request.method = std::move(method);
    request.url = std::string(resolved->url.buffer());
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.schemes = http::Schemes::HttpOrHttps;
    request.total_timeout = timeout_;
    request.redirects = http::Redirects::Refuse;
    request.direct = true;
    request.pin = client::pinned_host(*resolved);
    auto sent = co_await http::send(*runtime_, std::move(request));
    if (!sent)
        co_return std::unexpected(with_message_prefix("HTTP error: ", sent.error()));
    if (sent->body_error)
        co_return std::unexpected(with_message_prefix("HTTP error: ", *sent->body_error));
    // A redirect could lead a code, a secret or a token to a host the policy never checked.
    if (sent->status >= 300 && sent->status <= 399)
        co_return std::unexpected(AppError::adapter("HTTP error: " + std::to_string(sent->status)));
    co_return McpOAuthHttpAnswer{sent->status, std::move(sent->body)};
}

boost::asio::awaitable<Result<McpOAuthServerMetadata>> McpOAuthClient::discover_metadata()
{
    std::vector<std::string> const headers = {
        fmt::format("MCP-Protocol-Version: {}", mcp_oauth_discovery_protocol_version),
        "Accept: application/json",
    };
    // RFC 9728: the resource's metadata lies under the well-known prefix of its path, or of its
    // origin for a resource without one.
    auto const resource = *origin_and_path(base_url_); // validated when the client was made
    std::vector<std::string> resource_candidates;
    if (!resource.second.empty())
        resource_candidates.push_back(resource.first + "/.well-known/oauth-protected-resource" + resource.second);
    resource_candidates.push_back(resource.first + "/.well-known/oauth-protected-resource");

    std::optional<std::string> server;
    for (auto const& candidate : resource_candidates) {
        std::string method = "GET";
        auto url = candidate;
        auto request_headers = headers;
        auto answer = co_await send(std::move(method), std::move(url), std::move(request_headers), std::nullopt);
        if (!answer)
            co_return std::unexpected(std::move(answer).error());
        if (answer->status != 200)
            continue;
        auto read = read_resource_metadata(answer->body);
        if (!read.server)
            continue;
        // RFC 9728 3.3: metadata of another resource must not steer this server's sign-in.
        if (read.resource) {
            auto same = check_mcp_oauth_protected_resource(base_url_, *read.resource);
            if (!same)
                co_return std::unexpected(std::move(same).error());
        }
        server = std::move(read.server);
        break;
    }
    // Without resource metadata the server's origin is its own authorization server.
    auto const found_authority = origin_and_path(server.value_or(resource.first));
    if (!found_authority)
        co_return std::unexpected(AppError::adapter("Metadata error: the named authorization server is no valid address"));
    auto const& authority = *found_authority;
    std::vector<std::string> server_candidates;
    if (!authority.second.empty()) {
        server_candidates.push_back(authority.first + "/.well-known/oauth-authorization-server" + authority.second);
        server_candidates.push_back(authority.first + "/.well-known/openid-configuration" + authority.second);
        server_candidates.push_back(authority.first + authority.second + "/.well-known/openid-configuration");
    } else {
        server_candidates.push_back(authority.first + "/.well-known/oauth-authorization-server");
        server_candidates.push_back(authority.first + "/.well-known/openid-configuration");
    }
    for (auto const& candidate : server_candidates) {
        std::string method = "GET";
        auto url = candidate;
        auto request_headers = headers;
        auto answer = co_await send(std::move(method), std::move(url), std::move(request_headers), std::nullopt);
        if (!answer)
            co_return std::unexpected(std::move(answer).error());
        if (answer->status != 200)
            continue;
        auto value = parse_json(answer->body);
        if (!value)
            co_return std::unexpected(AppError::adapter(std::string("Metadata error: the answer of ") + candidate + " is not JSON"));
        auto parsed = parse_mcp_oauth_metadata(*value, answer->body);
        if (!parsed)
            co_return std::unexpected(std::move(parsed).error());
        metadata_ = *parsed;
        co_return std::move(*parsed);
    }
    co_return std::unexpected(AppError::adapter("No authorization support detected"));
}

Result<void> McpOAuthClient::configure(McpOAuthClientConfig config)
{
    if (config.client_id.empty())
        return std::unexpected(AppError::invalid_input("Client credentials error: the client id is empty"));
    if (config.redirect_uri.empty())
        return std::unexpected(AppError::invalid_input("Client credentials error: the redirect address is empty"));
    config_ = std::move(config);
    return {};
}

boost::asio::awaitable<Result<McpOAuthTokenResponse>>
McpOAuthClient::request_token(std::vector<std::pair<std::string, std::string>> form)
{
    if (!metadata_ || !config_)
        co_return std::unexpected(AppError::internal("Internal error: the client has no metadata or configuration"));
    std::vector<std::string> headers = {"Content-Type: application/x-www-form-urlencoded",
                                        "Accept: application/json"};
    // One way of authenticating per request (RFC 6749 2.3): the id and secret in an HTTP Basic
    // header, each form-encoded first (2.3.1), or both in the form, or the id alone.
    auto const authentication = mcp_oauth_token_auth_method(*config_, *metadata_);
    if (authentication == "client_secret_basic") {
        headers.push_back("Authorization: Basic " +
                          base64_encode(percent_encode(config_->client_id) + ':' + percent_encode(*config_->client_secret)));
    } else {
        form.emplace_back("client_id", config_->client_id);
        if (authentication == "client_secret_post")
            form.emplace_back("client_secret", *config_->client_secret);
    }
    std::string method = "POST";
    auto url = metadata_->token_endpoint;
    std::optional<std::string> body = mcp_oauth_form_body(form);
    auto answer = co_await send(std::move(method), std::move(url), std::move(headers), std::move(body));
    if (!answer)
        co_return std::unexpected(std::move(answer).error());
    auto value = parse_json(answer->body);
    if (answer->status < 200 || answer->status > 299) {
        std::string code = "HTTP " + std::to_string(answer->status);
        if (value && value->is_object() && value->contains("error") && value->at("error").is_string())
            code = value->at("error").get<std::string>();
        co_return std::unexpected(AppError::adapter("OAuth error: " + code));
    }
    if (!value)
        co_return std::unexpected(AppError::adapter("OAuth error: the token answer is not JSON"));
    auto token = parse_mcp_oauth_token_response(*value);
    if (!token)
        co_return std::unexpected(with_message_prefix("OAuth error: ", token.error()));
    co_return std::move(*token);
}

boost::asio::awaitable<std::expected<std::string, McpOAuthTokenError>> McpOAuthClient::access_token()
{
    using Kind = McpOAuthTokenError::Kind;
    if (!token_store_)
        co_return std::unexpected(McpOAuthTokenError{Kind::AuthorizationRequired, "OAuth authorization required"});
    auto store = *token_store_;
    auto load = [store] { return store.load(); };
    auto loaded = co_await run_blocking(*runtime_, std::move(load));
    if (!loaded)
        co_return std::unexpected(McpOAuthTokenError{Kind::Other, "Internal error: " + loaded.error().message()});
    if (!*loaded || !(*loaded)->token_response)
        co_return std::unexpected(McpOAuthTokenError{Kind::AuthorizationRequired, "OAuth authorization required"});
    auto const& stored = **loaded;
    auto const& token = *stored.token_response;
    if (!stored.token_received_at || !token.expires_in)
        co_return token.access_token;
    auto const now = clock_();
    auto const elapsed = now > *stored.token_received_at ? now - *stored.token_received_at : 0;
    auto const remaining = *token.expires_in > elapsed ? *token.expires_in - elapsed : 0;
    if (remaining >= mcp_oauth_refresh_margin_seconds)
        co_return token.access_token;
    auto copy = stored;
    auto refreshed = co_await refresh(std::move(copy));
    co_return refreshed;
}

boost::asio::awaitable<std::expected<std::string, McpOAuthTokenError>>
McpOAuthClient::refresh(StoredOAuthCredentials stored)
{
    using Kind = McpOAuthTokenError::Kind;
    // Read again: another launch may have refreshed the pair meanwhile.
    auto store = *token_store_;
    auto load = [store] { return store.load(); };
    auto loaded = co_await run_blocking(*runtime_, std::move(load));
    if (!loaded)
        co_return std::unexpected(McpOAuthTokenError{Kind::Other, "Internal error: " + loaded.error().message()});
    if (*loaded && (*loaded)->token_response)
        stored = std::move(**loaded);
    std::optional<std::string> refresh_token;
    if (stored.token_response)
        refresh_token = stored.token_response->refresh_token;
    if (!refresh_token || !metadata_ || !config_)
        co_return std::unexpected(McpOAuthTokenError{Kind::AuthorizationRequired, "OAuth authorization required"});
    std::vector<std::pair<std::string, std::string>> form = {
        {"grant_type", "refresh_token"},
        {"refresh_token", *refresh_token},
        // The token is meant for this server only (RFC 8707).
        {"resource", base_url_},
    };
    auto requested = co_await request_token(std::move(form));
    if (!requested)
        co_return std::unexpected(
            McpOAuthTokenError{Kind::AuthorizationRequired, "OAuth token refresh failed: " + requested.error().message()});
    auto fresh = std::move(*requested);
    // RFC 6749 section 6: an answer without a new refresh token leaves the old one valid.
    if (!fresh.refresh_token)
        fresh.refresh_token = refresh_token;
    StoredOAuthCredentials saved{config_->client_id, fresh, stored.granted_scopes, clock_()};
    auto save = [store, saved] { return store.save(saved); };
    auto written = co_await run_blocking(*runtime_, std::move(save));
    if (!written)
        co_return std::unexpected(McpOAuthTokenError{Kind::Other, "Internal error: " + written.error().message()});
    co_return std::move(fresh.access_token);
}

} // namespace tarvex::mcp
