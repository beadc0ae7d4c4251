#include "mcp/oauth/mcp_secret_store.hpp"

#include <limits>
#include <utility>

#include "core/json_read.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "platform/credential_store.hpp"

namespace tarvex::mcp {

using nlohmann::json;

namespace {

// Secret Service attributes are UTF-8 text: any other account is refused before the store is
// reached, as an entry that cannot be opened.
Result<void> check_account(std::string_view account)
{
    if (!is_valid_utf8(account))
        return std::unexpected(AppError::internal("打开系统密钥库失败: account is not valid UTF-8"));
    return {};
}

// libsecret has no separate open step: a failing call is reported as the operation that failed.
AppError store_failure(std::string_view prefix, AppError const& error)
{
    return AppError::internal(std::string(prefix) + error.message());
}

} // namespace

McpCredentialStore::McpCredentialStore(std::shared_ptr<platform::CredentialStore> store) : store_(std::move(store)) {}

Result<void> McpCredentialStore::set_secret(std::string_view account, std::string_view value)
{
    TRY(check_account(account));
    auto stored = store_->store(mcp_secret_service, account, value);
    if (!stored)
        return std::unexpected(store_failure("写入系统密钥库失败: ", stored.error()));
    return {};
}

Result<std::string> McpCredentialStore::get_secret(std::string_view account)
{
    TRY(check_account(account));
    auto found = store_->lookup(mcp_secret_service, account);
    if (!found)
        return std::unexpected(store_failure("读取系统密钥库失败: ", found.error()));
    if (!*found)
        return std::unexpected(AppError::invalid_input(std::string(mcp_secret_missing_text)));
    return std::move(**found);
}

Result<void> McpCredentialStore::delete_secret(std::string_view account)
{
    TRY(check_account(account));
    auto removed = store_->remove(mcp_secret_service, account);
    if (!removed)
        return std::unexpected(store_failure("删除系统密钥库凭证失败: ", removed.error()));
    return {};
}

std::string mcp_oauth_account_name(std::string_view plugin_id)
{
    return "mcp-oauth:" + std::string(plugin_id);
}

std::string mcp_oauth_secret_account(std::string_view plugin_id)
{
    return "mcp-oauth-secret:" + std::string(plugin_id);
}

namespace {

nlohmann::ordered_json credentials_json(StoredOAuthCredentials const& credentials)
{
    nlohmann::ordered_json out;
    out["client_id"] = credentials.client_id;
    if (credentials.token_response) {
        auto const& token = *credentials.token_response;
        nlohmann::ordered_json response;
        response["access_token"] = token.access_token;
        response["token_type"] = token.token_type;
        if (token.expires_in)
            response["expires_in"] = *token.expires_in;
        if (token.refresh_token)
            response["refresh_token"] = *token.refresh_token;
        if (token.scope)
            response["scope"] = *token.scope;
        out["token_response"] = std::move(response);
    } else {
        out["token_response"] = nullptr;
    }
    out["granted_scopes"] = credentials.granted_scopes;
    if (credentials.token_received_at)
        out["token_received_at"] = *credentials.token_received_at;
    else
        out["token_received_at"] = nullptr;
    return out;
}

// The stored record's members: a missing or mistyped one is a serialization error.
Result<std::string> required_text(json const& object, char const* key)
{
    auto found = object.find(key);
    if (found == object.end())
        return std::unexpected(AppError::serialization(std::string("missing field `") + key + "`"));
    if (!found->is_string())
        return std::unexpected(
            AppError::serialization(std::string("invalid type for `") + key + "`, expected a string"));
    return found->get<std::string>();
}

Result<std::optional<std::uint64_t>> optional_u64(json const& object, char const* key)
{
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::optional<std::uint64_t>();
    if (!found->is_number_unsigned())
        return std::unexpected(AppError::serialization(std::string("invalid type for `") + key + "`, expected u64"));
    return std::optional<std::uint64_t>(found->get<std::uint64_t>());
}

Result<std::optional<std::string>> optional_text(json const& object, char const* key)
{
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::optional<std::string>();
    if (!found->is_string())
        return std::unexpected(
            AppError::serialization(std::string("invalid type for `") + key + "`, expected a string"));
    return std::optional<std::string>(found->get<std::string>());
}

Result<McpOAuthTokenResponse> read_token_response(json const& response)
{
    McpOAuthTokenResponse token;
    token.access_token = TRY(required_text(response, "access_token"));
    token.token_type = TRY(required_text(response, "token_type"));
    token.expires_in = TRY(optional_u64(response, "expires_in"));
    token.refresh_token = TRY(optional_text(response, "refresh_token"));
    token.scope = TRY(optional_text(response, "scope"));
    return token;
}

Result<StoredOAuthCredentials> read_credentials(json const& root)
{
    if (!root.is_object())
        return std::unexpected(AppError::serialization("invalid type, expected struct StoredOAuthCredentials"));
    StoredOAuthCredentials out;
    out.client_id = TRY(required_text(root, "client_id"));
    auto response = root.find("token_response");
    if (response != root.end() && !response->is_null()) {
        if (!response->is_object())
            return std::unexpected(
                AppError::serialization("invalid type for `token_response`, expected an object"));
        out.token_response = TRY(read_token_response(*response));
    }
    auto scopes = root.find("granted_scopes");
    if (scopes != root.end() && !scopes->is_null()) {
        if (!scopes->is_array())
            return std::unexpected(
                AppError::serialization("invalid type for `granted_scopes`, expected a sequence"));
        for (auto const& scope : *scopes) {
            if (!scope.is_string())
                return std::unexpected(
                    AppError::serialization("invalid type in `granted_scopes`, expected a string"));
            out.granted_scopes.push_back(scope.get<std::string>());
        }
    }
    out.token_received_at = TRY(optional_u64(root, "token_received_at"));
    return out;
}

// A whole number from 0 to the largest u64; none for anything else.
std::optional<std::uint64_t> as_u64(json const& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

} // namespace

std::string serialize_stored_oauth_credentials(StoredOAuthCredentials const& credentials)
{
    return credentials_json(credentials).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<StoredOAuthCredentials> parse_stored_oauth_credentials(std::string_view text)
{
    auto root = parse_json_text(text);
    if (!root)
        return std::unexpected(AppError::serialization(root.error().message));
    return read_credentials(*root);
}

Result<McpOAuthTokenResponse> parse_mcp_oauth_token_response(json const& value)
{
    if (!value.is_object())
        return std::unexpected(AppError::serialization("invalid type, expected a token response object"));
    return read_token_response(value);
}

bool mcp_oauth_tokens_usable(json const& stored, std::uint64_t now_seconds)
{
    if (!stored.is_object())
        return false;
    auto response = stored.find("token_response");
    if (response == stored.end() || !response->is_object())
        return false;
    if (!response->contains("access_token"))
        return false;
    auto expires = response->find("expires_in");
    auto const lifetime = expires == response->end() ? std::nullopt : as_u64(*expires);
    if (!lifetime)
        return true;
    auto received = stored.find("token_received_at");
    auto const receipt = received == stored.end() ? std::nullopt : as_u64(*received);
    if (!receipt)
        return true;
    auto const start = *receipt;
    auto const deadline =
        start > std::numeric_limits<std::uint64_t>::max() - *lifetime ? std::numeric_limits<std::uint64_t>::max()
                                                                      : start + *lifetime;
    if (now_seconds < deadline)
        return true;
    auto refresh = response->find("refresh_token");
    return refresh != response->end() && !refresh->is_null();
}

bool mcp_oauth_tokens_usable(StoredOAuthCredentials const& stored)
{
    auto const value = json::parse(serialize_stored_oauth_credentials(stored), nullptr, false);
    if (value.is_discarded())
        return false;
    return mcp_oauth_tokens_usable(value, static_cast<std::uint64_t>(unix_seconds_now()));
}

McpOAuthTokenStore::McpOAuthTokenStore(std::shared_ptr<SecretStore> store, std::string_view plugin_id)
    : account_(mcp_oauth_account_name(plugin_id)), store_(std::move(store))
{
}

Result<std::optional<StoredOAuthCredentials>> McpOAuthTokenStore::load() const
{
    auto text = store_->get_secret(account_);
    if (!text) {
        if (text.error().kind() == AppErrorKind::InvalidInput)
            return std::optional<StoredOAuthCredentials>();
        return std::unexpected(AppError::internal("读取 MCP OAuth 凭证失败: " + format_app_error(text.error())));
    }
    auto parsed = parse_stored_oauth_credentials(*text);
    if (!parsed)
        return std::unexpected(AppError::internal("解析 MCP OAuth 凭证失败: " + parsed.error().message()));
    return std::optional<StoredOAuthCredentials>(std::move(*parsed));
}

Result<void> McpOAuthTokenStore::save(StoredOAuthCredentials const& credentials) const
{
    auto const text = serialize_stored_oauth_credentials(credentials);
    auto written = store_->set_secret(account_, text);
    if (!written)
        return std::unexpected(AppError::internal("写入 MCP OAuth 凭证失败: " + format_app_error(written.error())));
    return {};
}

Result<void> McpOAuthTokenStore::clear() const
{
    auto removed = store_->delete_secret(account_);
    if (!removed)
        return std::unexpected(AppError::internal("删除 MCP OAuth 凭证失败: " + format_app_error(removed.error())));
    return {};
}

McpOAuthTokenStore new_mcp_oauth_token_store(std::shared_ptr<SecretStore> store, std::string_view plugin_id)
{
    return McpOAuthTokenStore(std::move(store), plugin_id);
}

} // namespace tarvex::mcp
