/*
 * Turns an enabled account and a model id into what a chat request is sent with. Checks that need
 * no secret come first; then the secret is read, a credential is built from it and the plain
 * settings, and the endpoint is settled. The first error ends the run and goes to the caller.
 * Endpoint and credential land in the result twice, as fields of their own and inside the client's
 * target.
 */
#include "llm/provider/service_target.hpp"

#include "core/text.hpp"

namespace tarvex::llm::provider {

namespace {

// Endpoints of providers that speak another provider's protocol: without a configured base URL
// the family's built-in endpoint would send the key to the wrong provider.
std::optional<std::string> own_endpoint(std::string_view provider_id)
{
    if (provider_id == "mistral")
        return "https://api.mistral.ai/v1/";
    return std::nullopt;
}

// A value of nothing but whitespace counts as missing, while any other comes back untrimmed: "  "
// gives none, " dev " keeps its spaces.
std::optional<std::string> non_empty(StringMap const& values, std::string const& key)
{
    auto found = values.find(key);
    if (found == values.end() || trim_unicode_whitespace(found->second).empty())
        return std::nullopt;
    return found->second;
}

Result<StringMap> secret_values_of(LlmSecretStore& secrets, ProviderAccount const& account)
{
    // The default chain finds its credentials on the machine: the store is not even opened, so
    // a desktop without a Secret Service still signs.
    if (account.auth_kind == "none" || account.auth_kind == "aws_default_chain")
        return StringMap{};
    auto text = secrets.read_secret(provider_secret_ref(account.id));
    if (!text) {
        // Application-default credentials may come from the machine: no stored key is needed.
        if (account.auth_kind == "google_cloud" && text.error().kind() == AppErrorKind::InvalidInput)
            return StringMap{};
        return std::unexpected(std::move(text).error());
    }
    // The Google fallback above covers a failed read only; a stored payload that does not parse is
    // an error for every kind that gets here.
    auto payload = TRY(parse_provider_secret_payload(*text));
    return std::move(payload.values);
}

chat_client::Authentication credential_of(ProviderAccount const& account, StringMap const& values)
{
    if (account.auth_kind == "aws_default_chain") {
        chat_client::AwsCredentials aws;
        aws.profile = non_empty(account.non_secret_config, "profile");
        return aws;
    }
    if (account.auth_kind == "google_cloud")
        return chat_client::GoogleCredentials{non_empty(values, "apiKey"),
                                              non_empty(account.non_secret_config, "serviceAccountPath")};
    // When both are stored, the API key wins and the access token is not looked at.
    if (auto key = values.find("apiKey"); key != values.end())
        return chat_client::ApiKeyAuth{key->second};
    if (auto token = values.find("accessToken"); token != values.end())
        return chat_client::ApiKeyAuth{token->second};
    return chat_client::NoAuth{};
}

// Azure requests carry a full URL with deployment and API version in it, and the key in an
// "api-key" header. A missing setting or key fails here, before any request is built.
Result<chat_client::RequestOverride> azure_override(ProviderAccount const& account, StringMap const& values)
{
    auto base = TRY(require_provider_config(account, "baseUrl"));
    auto deployment = TRY(require_provider_config(account, "deployment"));
    auto api_version = TRY(require_provider_config(account, "apiVersion"));
    std::optional<std::string> key;
    if (auto found = values.find("apiKey"); found != values.end())
        key = found->second;
    auto api_key = TRY(require_azure_api_key(std::move(key)));
    auto url = TRY(azure_chat_completions_url(base, deployment, api_version));
    return chat_client::RequestOverride{
        std::move(url), header_map_of_pairs({"api-key", std::move(api_key)}, {"content-type", "application/json"})};
}

} // namespace

Result<ByokServiceTarget> resolve_byok_service_target(LlmSecretStore& secrets, ProviderAccount const& account,
                                                      std::string_view model_id)
{
    if (!account.enabled)
        return std::unexpected(AppError::invalid_input("LLM Provider 账号已停用"));
    auto entry = find_catalog_provider(account.provider_id);
    if (!entry)
        return std::unexpected(AppError::invalid_input("不支持的 LLM Provider"));
    auto family = TRY(provider_protocol_family(account.provider_id));
    auto values = TRY(secret_values_of(secrets, account));
    auto credential = credential_of(account, values);
    if (account.provider_id == "azure_openai")
        credential = TRY(azure_override(account, values));
    auto endpoint = TRY(resolve_provider_endpoint(account));
    // Fills in only when no base URL is configured; an invalid one has already failed above.
    // Mistral gets its own address, whereas groq stays empty and uses its family's built-in
    // endpoint.
    if (!endpoint)
        endpoint = own_endpoint(account.provider_id);

    ByokServiceTarget target;
    // Endpoint and credential are copied here because the client target below moves from both.
    target.endpoint = endpoint;
    target.credential = credential;
    // For provider "openai", the id "m1" is stored as "openai::m1" and sent as "m1"; "a::b" is
    // stored unchanged and sent as "b".
    target.request_model = qualify_model_id(account.provider_id, model_id);
    target.catalog_entry = std::move(*entry);
    target.protocol_family = family;
    target.client = chat_client::ServiceTarget{family, strip_model_namespace(model_id), std::move(endpoint),
                                               std::move(credential)};
    return target;
}

} // namespace tarvex::llm::provider
