#include "llm/chat_client/vertex.hpp"

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "llm/chat_client/anthropic.hpp"
#include "llm/chat_client/gemini.hpp"
#include "llm/chat_client/google_auth.hpp"
#include "llm/chat_client/wire.hpp"

namespace tarvex::llm::chat_client {
namespace vertex {

namespace {

using json = nlohmann::json;

// The headers that authenticate a Vertex request, and the credentials to mask.
struct Credential {
    std::vector<std::string> headers;
    std::vector<std::string> secrets;
};

asio::awaitable<Result<Credential>> credential_of(Runtime& runtime, Authentication const& auth, ClientOptions const& options)
{
    Credential credential;
    credential.secrets = secrets_of(auth);
    std::optional<std::string> key;
    std::optional<std::string> key_file;
    if (auto const* google = std::get_if<GoogleCredentials>(&auth)) {
        key = google->api_key;
        key_file = google->service_account_path;
    } else if (auto const* plain = std::get_if<ApiKeyAuth>(&auth)) {
        key = plain->key;
    }
    if (key) {
        credential.headers.push_back("x-goog-api-key: " + *key);
        co_return credential;
    }
    auto fetched = co_await google_auth::access_token(runtime, std::move(key_file), options);
    auto token = CO_TRY(std::move(fetched));
    credential.secrets.push_back(token);
    credential.headers.push_back("Authorization: Bearer " + token);
    co_return credential;
}

// "https://host/v1/projects/p/locations/l/" -> "https://host/"
std::string host_root(std::string const& endpoint)
{
    auto scheme = endpoint.find("://");
    auto slash = endpoint.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? endpoint + "/" : endpoint.substr(0, slash + 1);
}

asio::awaitable<Result<std::vector<std::string>>> publisher_models(Runtime& runtime, std::string const& root,
                                                                   std::string_view publisher,
                                                                   Credential const& credential,
                                                                   ClientOptions const& options)
{
    auto const prefix = "publishers/" + std::string(publisher) + "/models/";
    PageExchange const page = [&](std::string const& token) {
        Exchange exchange;
        exchange.method = "GET";
        exchange.url = root + "v1beta1/publishers/" + std::string(publisher) + "/models?pageSize=1000" +
                       (token.empty() ? std::string() : "&pageToken=" + percent_encode(token));
        exchange.headers = credential.headers;
        return exchange;
    };
    PageReader const read = [&prefix](json const& page, std::vector<std::string>& names) {
        auto const& models = page.contains("publisherModels") ? page["publisherModels"] : json::array();
        if (!models.is_array())
            return PageRead{false, std::nullopt};
        for (auto const& model : models)
            if (auto name = string_at(model, "name"))
                names.push_back(name->starts_with(prefix) ? name->substr(prefix.size()) : *name);
        return PageRead{true, string_at(page, "nextPageToken")};
    };
    co_return co_await list_pages(runtime, options, credential.secrets, page, read);
}

AppError no_endpoint() { return AppError::invalid_input("Vertex needs the endpoint of a project and location"); }

} // namespace

Publisher publisher_of(std::string_view model)
{
    return model.starts_with("claude-") ? Publisher::Anthropic : Publisher::Google;
}

namespace {

enum class Delivery { Whole, Streamed };

// The exchange of one chat call and the credentials to mask in what comes back.
struct Prepared {
    Exchange exchange;
    std::vector<std::string> secrets;
};

asio::awaitable<Result<Prepared>> prepare(Runtime& runtime, ServiceTarget const& target, ChatRequest const& request,
                                          ClientOptions const& options, Delivery delivery)
{
    auto publisher = publisher_of(target.model);
    auto streamed = delivery == Delivery::Streamed;
    auto body = publisher == Publisher::Anthropic
                    ? anthropic::chat_body(target.model, request, anthropic::Dialect::Vertex,
                                           streamed ? anthropic::Delivery::Streamed : anthropic::Delivery::Whole)
                    : gemini::chat_body(request);
    Prepared prepared;
    if (auto const* override_ = std::get_if<RequestOverride>(&target.auth)) {
        prepared.exchange = overridden(*override_, std::move(body));
        prepared.secrets = secrets_of(target.auth);
        co_return prepared;
    }
    if (!target.endpoint)
        co_return std::unexpected(no_endpoint());
    auto found = co_await credential_of(runtime, target.auth, options);
    auto credential = CO_TRY(std::move(found));
    auto const anthropic_publisher = publisher == Publisher::Anthropic;
    std::string method = anthropic_publisher ? (streamed ? ":streamRawPredict" : ":rawPredict")
                                             : (streamed ? ":streamGenerateContent?alt=sse" : ":generateContent");
    prepared.exchange.url = *target.endpoint + "publishers/" + (anthropic_publisher ? "anthropic" : "google") +
                            "/models/" + model_segment(target.model) + method;
    prepared.exchange.headers = std::move(credential.headers);
    prepared.exchange.headers.push_back("Content-Type: application/json");
    prepared.exchange.body = std::move(body);
    prepared.secrets = std::move(credential.secrets);
    co_return prepared;
}

class VertexFamily final : public Family {
public:
    asio::awaitable<Result<ChatResponse>> chat(Runtime& runtime, ServiceTarget const& target,
                                               ChatRequest const& request, ClientOptions const& options) const override
    {
        auto prepared = co_await prepare(runtime, target, request, options, Delivery::Whole);
        auto [exchange, secrets] = CO_TRY(std::move(prepared));
        auto answered = co_await perform(runtime, std::move(exchange), options, secrets);
        auto text = CO_TRY(std::move(answered));
        auto normalize = request.options.normalize_reasoning;
        co_return publisher_of(target.model) == Publisher::Anthropic ? anthropic::chat_response(text, normalize, secrets)
                                                                     : gemini::chat_response(text, normalize, secrets);
    }

    asio::awaitable<Result<std::unique_ptr<ChatEventStream>>> stream(Runtime& runtime, ServiceTarget const& target,
                                                                     ChatRequest const& request,
                                                                     ClientOptions const& options) const override
    {
        auto prepared = co_await prepare(runtime, target, request, options, Delivery::Streamed);
        auto [exchange, secrets] = CO_TRY(std::move(prepared));
        auto decoder = publisher_of(target.model) == Publisher::Anthropic ? &anthropic::make_stream_decoder
                                                                          : &gemini::make_stream_decoder;
        co_return co_await open_sse_chat(runtime, std::move(exchange), options, std::move(secrets), decoder);
    }

    asio::awaitable<Result<std::vector<std::string>>> list_models(Runtime& runtime, ServiceTarget const& target,
                                                                 ClientOptions const& options) const override
    {
        if (std::holds_alternative<RequestOverride>(target.auth))
            co_return std::unexpected(listing_unavailable());
        if (!target.endpoint)
            co_return std::unexpected(no_endpoint());
        auto found = co_await credential_of(runtime, target.auth, options);
        auto credential = CO_TRY(std::move(found));
        auto root = host_root(*target.endpoint);
        auto google = co_await publisher_models(runtime, root, "google", credential, options);
        auto names = CO_TRY(std::move(google));
        auto claude = co_await publisher_models(runtime, root, "anthropic", credential, options);
        for (auto& name : CO_TRY(std::move(claude)))
            names.push_back(std::move(name));
        co_return names;
    }
};

} // namespace
} // namespace vertex

Family const& vertex_family()
{
    static vertex::VertexFamily const family;
    return family;
}

} // namespace tarvex::llm::chat_client
