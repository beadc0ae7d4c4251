#include "agent_control/credential_adapter.hpp"

// (1) read_lock_ serialises reads (the account row, the secret and the refresh happen once per
//     route while another read of the same adapter waits).
// (2) cache_mutex_ is held only to look up, store or drop one entry; commits and deletes drop
//     their route's entry after the store was written.
// (3) The host-managed route is never cached: the cloud token it carries expires, and every
//     read must go through the session's refresh.

#include <charconv>

#include "auth/cloud_session.hpp"
#include "config/settings_store.hpp"
#include "core/async.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "llm/provider/runtime_config.hpp"

namespace tarvex::agent_control {

namespace {

using llm::provider::ProviderAccount;
using llm::provider::ProviderSecretPayload;
using llm::provider::StringMap;

// The refresh margin of the managed token handed to the runtime.
constexpr std::int64_t managed_token_margin_seconds = 300;

bool needs_no_secret(std::string const& auth_kind)
{
    return auth_kind == "aws_default_chain" || auth_kind == "google_cloud" || auth_kind == "none";
}

std::optional<std::string> first_value(StringMap const& values, std::initializer_list<char const*> names)
{
    for (auto const* name : names) {
        auto found = values.find(name);
        if (found != values.end())
            return found->second;
    }
    return std::nullopt;
}

std::int64_t parse_expiry(std::optional<std::string> const& text)
{
    if (!text || text->empty())
        return 0;
    std::string_view digits = *text;
    if (digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+')
        return 0;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size())
        return 0;
    return value;
}

} // namespace

std::string map_pi_provider_id(std::string_view kind)
{
    if (kind == "gemini")
        return "google";
    if (kind == "vertex")
        return "google-vertex";
    if (kind == "open_router")
        return "openrouter";
    if (kind == "bedrock_api" || kind == "bedrock_sigv4")
        return "amazon-bedrock";
    if (kind == "azure_openai")
        return "azure-openai-responses";
    return std::string(kind);
}

Result<json> build_pi_credential_payload(ProviderAccount const& account, StringMap const& values)
{
    if (account.auth_kind == "oauth") {
        auto access = first_value(values, {"access", "accessToken"});
        if (!access)
            return std::unexpected(AppError::invalid_input("OAuth access token 不存在"));
        auto refresh = first_value(values, {"refresh", "refreshToken"});
        if (!refresh)
            return std::unexpected(AppError::invalid_input("OAuth refresh token 不存在"));
        return json{{"type", "oauth"}, {"access", *access}, {"refresh", *refresh},
                    {"expires", parse_expiry(first_value(values, {"expires"}))}};
    }
    json credential{{"type", "api_key"}};
    if (auto key = first_value(values, {"apiKey", "accessToken", "bearerToken"}))
        credential["key"] = *key;
    auto env = llm::provider::map_provider_config_env(account, values);
    if (!env.empty())
        credential["env"] = env;
    return credential;
}

Result<void> check_pi_credential(json const& value)
{
    if (!value.is_object())
        return std::unexpected(AppError::invalid_input("Pi Provider 凭证必须是对象"));
    auto type = value.find("type");
    if (type == value.end() || !type->is_string() || (*type != "api_key" && *type != "oauth"))
        return std::unexpected(AppError::invalid_input("Pi Provider 凭证类型无效"));
    return {};
}

ProviderCredentialAdapter::ProviderCredentialAdapter(Runtime& runtime, llm::provider::LlmProviderService service,
                                                     std::shared_ptr<auth::CloudSession> cloud,
                                                     CredentialAdapterOptions options)
    : runtime_(runtime), service_(std::move(service)), cloud_(std::move(cloud)), options_(std::move(options)),
      read_lock_(runtime)
{
}

Result<void> ProviderCredentialAdapter::check_allowed(CredentialRoute const& route) const
{
    if (!options_.allowed_routes.contains(route))
        return std::unexpected(AppError::security_violation("credential route is outside this launch"));
    return {};
}

void ProviderCredentialAdapter::forget(CredentialRoute const& route)
{
    std::lock_guard lock(cache_mutex_);
    cache_.erase(route);
}

Task<std::optional<json>> ProviderCredentialAdapter::read_managed()
{
    if (!cloud_)
        co_return std::unexpected(AppError::runtime_unavailable("no cloud session for the managed route"));
    auto fresh = co_await cloud_->ensure_fresh_token(managed_token_margin_seconds);
    CO_TRY(fresh);
    auto token = cloud_->settings().read_app_settings().device_token;
    if (!token || trim_unicode_whitespace(*token).empty())
        co_return std::optional<json>();
    co_return std::optional<json>(json{{"type", "api_key"}, {"key", *token}});
}

Task<std::optional<json>> ProviderCredentialAdapter::read_uncached(CredentialRoute const& route)
{
    auto loaded = co_await llm::provider::get_provider_account(service_, route.account_id);
    auto account = CO_TRY(loaded);
    if (map_pi_provider_id(account.provider_id) != route.provider_id)
        co_return std::unexpected(AppError::security_violation("LLM Provider 账号与 Pi Provider 路由不匹配"));

    std::optional<json> credential;
    if (account.enabled) {
        auto reference = llm::provider::provider_secret_ref(account.id);
        auto secrets = service_.secrets;
        auto read_secret = [&secrets, &reference] { return secrets->read_secret(reference); };
        auto text = co_await run_blocking(runtime_, read_secret);
        if (needs_no_secret(account.auth_kind)) {
            // These kinds sign in outside the store: a stored credential is never used for them.
            StringMap values;
            if (text)
                if (auto payload = llm::provider::parse_provider_secret_payload(*text))
                    values = std::move(payload->values);
            credential = llm::provider::build_runtime_provider_config(account, values);
        } else if (!text) {
            if (text.error().kind() != AppErrorKind::InvalidInput)
                co_return std::unexpected(text.error());
        } else {
            auto parsed = llm::provider::parse_provider_secret_payload(*text);
            auto payload = CO_TRY(parsed);
            if (payload.credential) {
                auto stored = parse_json(*payload.credential);
                if (!stored)
                    co_return std::unexpected(AppError::serialization("stored credential is not JSON"));
                CO_TRY(check_pi_credential(*stored));
                credential = std::move(*stored);
            } else {
                auto built = build_pi_credential_payload(account, payload.values);
                credential = CO_TRY(built);
            }
        }
    }

    if (route.provider_id == "azure-openai-responses") {
        auto again = co_await llm::provider::get_provider_account(service_, route.account_id);
        auto current = CO_TRY(again);
        auto deployment = current.non_secret_config.find("deployment");
        if (deployment != current.non_secret_config.end()) {
            if (!credential)
                credential = json{{"type", "api_key"}};
            if (!credential->is_object())
                co_return std::unexpected(AppError::invalid_input("Azure Pi credential payload is invalid"));
            auto& env = (*credential)["env"];
            if (env.is_null())
                env = json::object();
            if (!env.is_object())
                co_return std::unexpected(AppError::invalid_input("Azure Pi credential environment is invalid"));
            env["AZURE_OPENAI_DEPLOYMENT_NAME_MAP"] = options_.model_id + "=" + deployment->second;
        }
    }
    co_return credential;
}

Task<std::optional<json>> ProviderCredentialAdapter::read_credential(CredentialRoute route)
{
    CO_TRY(check_allowed(route));
    auto locked = co_await read_lock_.lock();
    auto guard = CO_TRY(std::move(locked));
    if (is_managed_route(route)) {
        auto managed = co_await read_managed();
        co_return managed;
    }
    {
        std::lock_guard lock(cache_mutex_);
        auto cached = cache_.find(route);
        if (cached != cache_.end())
            co_return std::optional<json>(cached->second);
    }
    auto read = co_await read_uncached(route);
    auto credential = CO_TRY(read);
    if (credential) {
        std::lock_guard lock(cache_mutex_);
        cache_[route] = *credential;
    }
    co_return credential;
}

Task<std::vector<CredentialListEntry>> ProviderCredentialAdapter::list_credentials(std::vector<CredentialRoute> routes)
{
    std::vector<CredentialListEntry> entries;
    for (auto& route : routes) {
        if (!options_.allowed_routes.contains(route))
            continue; // routes outside the launch are not listed
        auto read = co_await read_credential(route);
        auto credential = CO_TRY(read);
        if (!credential)
            continue;
        auto type = credential->find("type");
        entries.push_back({route.provider_id, type != credential->end() && type->is_string()
                                                  ? type->get<std::string>()
                                                  : std::string("api_key")});
    }
    co_return entries;
}

Task<void> ProviderCredentialAdapter::commit_credential(CredentialRoute route, json credential)
{
    CO_TRY(check_allowed(route));
    if (is_managed_route(route))
        co_return std::unexpected(AppError::security_violation("Tarvex managed token is host-owned"));
    CO_TRY(check_pi_credential(credential));
    auto loaded = co_await llm::provider::get_provider_account(service_, route.account_id);
    auto account = CO_TRY(loaded);
    if (map_pi_provider_id(account.provider_id) != route.provider_id)
        co_return std::unexpected(AppError::security_violation("LLM Provider 凭证写入路由不匹配"));
    // Reads of these kinds never use a stored credential: storing one would report a success
    // that changes nothing.
    if (needs_no_secret(account.auth_kind))
        co_return std::unexpected(AppError::validation("credential commit is not used by this account's sign-in kind"));

    auto reference = llm::provider::provider_secret_ref(account.id);
    auto secrets = service_.secrets;
    auto read_secret = [&secrets, &reference] { return secrets->read_secret(reference); };
    auto stored = co_await run_blocking(runtime_, read_secret);
    ProviderSecretPayload payload;
    if (stored) {
        if (auto parsed = llm::provider::parse_provider_secret_payload(*stored))
            payload = std::move(*parsed);
    } else if (stored.error().kind() != AppErrorKind::InvalidInput) {
        // Going on would replace the stored values the store could not give us.
        co_return std::unexpected(stored.error());
    }
    payload.credential = credential.dump(-1, ' ', false, json::error_handler_t::replace);
    auto serialized = llm::provider::serialize_provider_secret_payload(payload);
    auto text = CO_TRY(std::move(serialized));
    auto write_secret = [&secrets, &reference, &text] { return secrets->write_secret(reference, text); };
    auto written = co_await run_blocking(runtime_, write_secret);
    CO_TRY(written);
    forget(route);
    co_return Result<void>{};
}

Task<void> ProviderCredentialAdapter::delete_credential(CredentialRoute route)
{
    CO_TRY(check_allowed(route));
    if (is_managed_route(route))
        co_return std::unexpected(AppError::security_violation("Tarvex managed token cannot be removed by the runtime"));
    auto loaded = co_await llm::provider::get_provider_account(service_, route.account_id);
    auto account = CO_TRY(loaded);
    if (map_pi_provider_id(account.provider_id) != route.provider_id)
        co_return std::unexpected(AppError::security_violation("LLM Provider 凭证删除路由不匹配"));
    auto reference = llm::provider::provider_secret_ref(account.id);
    auto secrets = service_.secrets;
    auto delete_secret = [&secrets, &reference] { return secrets->delete_secret(reference); };
    auto deleted = co_await run_blocking(runtime_, delete_secret);
    CO_TRY(deleted);
    std::optional<std::string> missing = "credential_missing";
    auto recorded = co_await llm::provider::record_provider_account_test_result(service_, account.id, false,
                                                                                std::move(missing));
    CO_TRY(recorded);
    forget(route);
    co_return Result<void>{};
}

} // namespace tarvex::agent_control
