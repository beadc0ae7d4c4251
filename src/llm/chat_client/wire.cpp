#include "llm/chat_client/wire.hpp"
#include "llm/chat_client/wire_family.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/json_read.hpp"
#include "core/text.hpp"
#include "llm/chat_client/chunk_stream.hpp"

namespace tarvex::llm::chat_client {

namespace {

using json = nlohmann::json;

// Pages of a model listing followed at most: listings are a few pages; this stops a provider
// that keeps answering with more.
constexpr int max_model_pages = 50;
// How much of a provider's error body goes into an error text when it carries no message.
constexpr std::size_t error_body_excerpt = 300;
// How much of an error status's body is read for its message; the rest is not worth waiting for.
constexpr std::size_t max_error_body_bytes = 64 << 10;
// A streamed body is consumed piece by piece and never held whole, so its length is not bounded.
constexpr std::uint64_t unbounded_stream_bytes = std::numeric_limits<std::int64_t>::max();

http::StreamRequest stream_request(Exchange exchange, ClientOptions const& options)
{
    http::StreamRequest request;
    request.method = std::move(exchange.method);
    request.url = std::move(exchange.url);
    request.headers = std::move(exchange.headers);
    request.body = std::move(exchange.body);
    request.direct = exchange.direct;
    request.connect_timeout = options.connect_timeout;
    request.idle_timeout = std::chrono::milliseconds{0};
    request.total_timeout = options.total_timeout;
    request.max_body_bytes = options.max_body_bytes;
    request.cancel = options.cancel;
    return request;
}

// Server-sent events are one more body decoded piece by piece; each event goes to the family's
// decoder as the parser completes it.
class SseChunks final : public ChunkDecoder, http::SseSink {
public:
    explicit SseChunks(std::unique_ptr<SseDecoder> decoder) : decoder_(std::move(decoder)) {}

    void feed(std::string_view piece, std::vector<StreamEvent>& out) override
    {
        out_ = &out;
        parser_.feed(piece, *this);
    }
    void finish(std::vector<StreamEvent>& out) override
    {
        out_ = &out;
        parser_.finish(*this);
    }

private:
    void event(http::SseEvent& event) override { decoder_->event(event, *out_); }

    std::unique_ptr<SseDecoder> decoder_;
    http::SseParser parser_;
    std::vector<StreamEvent>* out_ = nullptr; // of the feed under way
};

} // namespace

std::string_view adapter_name(ChatAdapter adapter)
{
    switch (adapter) {
    case ChatAdapter::OpenAi: return "openai";
    case ChatAdapter::Gemini: return "gemini";
    case ChatAdapter::Anthropic: return "anthropic";
    case ChatAdapter::Fireworks: return "fireworks";
    case ChatAdapter::Together: return "together";
    case ChatAdapter::Groq: return "groq";
    case ChatAdapter::Xai: return "xai";
    case ChatAdapter::DeepSeek: return "deepseek";
    case ChatAdapter::Cohere: return "cohere";
    case ChatAdapter::Ollama: return "ollama";
    case ChatAdapter::Vertex: return "vertex";
    case ChatAdapter::BedrockApiKey: return "bedrock_api";
    case ChatAdapter::BedrockSigV4: return "bedrock_sigv4";
    case ChatAdapter::OpenRouter: return "open_router";
    }
    return "unknown";
}

std::vector<std::string> secrets_of(Authentication const& auth)
{
    std::vector<std::string> secrets;
    if (auto const* key = std::get_if<ApiKeyAuth>(&auth))
        secrets.push_back(key->key);
    if (auto const* override_ = std::get_if<RequestOverride>(&auth))
        for (auto const& [name, value] : override_->headers)
            secrets.push_back(value);
    if (auto const* aws = std::get_if<AwsCredentials>(&auth)) {
        for (auto const* value : {&aws->access_key_id, &aws->secret_access_key, &aws->session_token})
            if (*value)
                secrets.push_back(**value);
    }
    if (auto const* google = std::get_if<GoogleCredentials>(&auth); google && google->api_key)
        secrets.push_back(*google->api_key);
    return secrets;
}

std::string masked(std::string text, std::vector<std::string> const& secrets)
{
    for (auto const& secret : secrets) {
        // Short values ("application/json", "1") are no credentials and would garble the text.
        if (secret.size() < 8)
            continue;
        text = replace_every(text, secret, "***");
    }
    return text;
}

std::string provider_message(std::string const& body)
{
    if (auto parsed = parse_json(body)) {
        // Google's APIs may answer an error as a one-element array of the error object.
        auto const& top = parsed->is_array() && parsed->size() == 1 ? (*parsed)[0] : *parsed;
        auto const& error = top.is_object() && top.contains("error") ? top["error"] : top;
        // OAuth endpoints answer {"error": "invalid_grant", "error_description": "..."}.
        if (error.is_string()) {
            auto description = string_at(top, "error_description");
            return error.get<std::string>() + (description ? ": " + *description : "");
        }
        if (error.is_object() && error.contains("message") && error["message"].is_string())
            return error["message"].get<std::string>();
    } else if (auto message = xml_element(body, "Message")) {
        // AWS's query services: <ErrorResponse><Error><Code>..</Code><Message>..</Message>.
        auto code = xml_element(body, "Code");
        return utf8_lossy(code ? *code + ": " + *message : *message);
    }
    auto excerpt = utf8_lossy(std::string_view(body).substr(0, error_body_excerpt));
    return std::string(trim_unicode_whitespace(excerpt));
}

AppError status_error(long status, std::string const& body, std::vector<std::string> const& secrets)
{
    return AppError::other(fmt::format("HTTP {}: {}", status, masked(provider_message(body), secrets)));
}

AppError transport_error(AppError const& error)
{
    if (error.kind() == AppErrorKind::Timeout)
        return AppError::timeout("request timeout: " + error.message());
    return AppError::other("HTTP request failed: " + format_app_error(error));
}

AppError invalid_body(std::string const& body, std::vector<std::string> const& secrets)
{
    auto excerpt = utf8_lossy(std::string_view(body).substr(0, error_body_excerpt));
    return AppError::other("invalid response body: " + masked(std::move(excerpt), secrets));
}

std::optional<std::string> xml_element(std::string_view xml, std::string_view name)
{
    auto open = "<" + std::string(name) + ">";
    auto start = xml.find(open);
    if (start == std::string_view::npos)
        return std::nullopt;
    start += open.size();
    auto end = xml.find("</" + std::string(name) + ">", start);
    if (end == std::string_view::npos)
        return std::nullopt;
    auto raw = xml.substr(start, end - start);
    constexpr std::pair<std::string_view, char> entities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    std::string text;
    for (std::size_t at = 0; at < raw.size();) {
        bool decoded = false;
        for (auto const& [entity, character] : entities)
            if (raw.substr(at).starts_with(entity)) {
                text += character;
                at += entity.size();
                decoded = true;
                break;
            }
        if (!decoded)
            text += raw[at++];
    }
    return text;
}

std::string form_body(std::vector<std::pair<std::string_view, std::string_view>> const& pairs)
{
    std::string body;
    for (auto const& [name, value] : pairs) {
        if (!body.empty())
            body += '&';
        body += percent_encode(name) + "=" + percent_encode(value);
    }
    return body;
}

ClientOptions credential_bounds(ClientOptions const& options, std::chrono::milliseconds connect)
{
    constexpr std::chrono::milliseconds whole_fetch{30'000};
    constexpr std::uint64_t max_document_bytes = 256 << 10;
    ClientOptions bounded;
    // Zero is no bound at all in the request's options.
    auto within = [](std::chrono::milliseconds own, std::chrono::milliseconds bound) {
        return own.count() == 0 ? bound : std::min(own, bound);
    };
    bounded.connect_timeout = within(options.connect_timeout, connect);
    bounded.total_timeout = within(options.total_timeout, whole_fetch);
    bounded.max_body_bytes = std::min(options.max_body_bytes, max_document_bytes);
    bounded.cancel = options.cancel;
    return bounded;
}

json parsed_or_text(std::string const& text)
{
    if (auto parsed = parse_json(text))
        return *parsed;
    return json(text);
}

std::string compact(json const& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::optional<std::string> string_at(json const& object, std::string_view key)
{
    if (!object.is_object())
        return std::nullopt;
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::int32_t> count_at(json const& object, std::string_view key)
{
    if (!object.is_object())
        return std::nullopt;
    auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer())
        return std::nullopt;
    if (found->is_number_unsigned()) {
        auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return std::nullopt;
        return static_cast<std::int32_t>(value);
    }
    auto value = found->get<std::int64_t>();
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

void normalize_reasoning(ChatResponse& response)
{
    for (auto const& part : response.parts)
        if (std::holds_alternative<ReasoningPart>(part))
            return;
    for (auto at = response.parts.begin(); at != response.parts.end(); ++at) {
        auto* text = std::get_if<TextPart>(&*at);
        if (!text)
            continue;
        auto split = split_think_tags(text->text);
        if (!split.reasoning)
            return;
        if (split.answer.empty()) {
            *at = ReasoningPart{std::move(*split.reasoning)};
        } else {
            text->text = std::move(split.answer);
            response.parts.insert(at, ReasoningPart{std::move(*split.reasoning)});
        }
        return;
    }
}

std::string model_segment(std::string_view model) { return percent_encode(model, "@"); }

Exchange overridden(RequestOverride const& override_, std::string body)
{
    Exchange exchange;
    exchange.url = override_.url;
    for (auto const& [name, value] : override_.headers)
        exchange.headers.push_back(name + ": " + value);
    exchange.body = std::move(body);
    return exchange;
}

AppError listing_unavailable()
{
    return AppError::other("model listing is not available for this service target");
}

asio::awaitable<Result<std::string>> perform(Runtime& runtime, Exchange exchange, ClientOptions const& options,
                                             std::vector<std::string> const& secrets)
{
    // A named local: g++ 12 destroys temporaries of an awaited call twice.
    auto request = stream_request(std::move(exchange), options);
    auto opened = co_await http::open(runtime, std::move(request));
    if (!opened)
        co_return std::unexpected(transport_error(opened.error()));
    auto stream = std::move(*opened);
    std::string body;
    while (true) {
        auto piece = co_await stream.next();
        if (!piece)
            co_return std::unexpected(transport_error(piece.error()));
        if (!*piece)
            break;
        body += **piece;
    }
    if (stream.status() >= 400 || stream.status() < 200)
        co_return std::unexpected(status_error(stream.status(), body, secrets));
    co_return body;
}

asio::awaitable<Result<http::ResponseStream>> open_stream(Runtime& runtime, Exchange exchange,
                                                          ClientOptions const& options,
                                                          std::vector<std::string> const& secrets)
{
    auto request = stream_request(std::move(exchange), options);
    // No total bound: a stream lasts as long as the answer. A peer that sends nothing for as long
    // as a whole exchange may take is cut, the head's error body included; callers watch for
    // shorter stalls themselves.
    request.total_timeout = std::chrono::milliseconds{0};
    request.idle_timeout = options.total_timeout;
    request.max_body_bytes = unbounded_stream_bytes;
    auto opened = co_await http::open(runtime, std::move(request));
    if (!opened)
        co_return std::unexpected(transport_error(opened.error()));
    auto stream = std::move(*opened);
    if (stream.status() >= 200 && stream.status() < 300)
        co_return stream;
    std::string body;
    while (body.size() < max_error_body_bytes) {
        auto piece = co_await stream.next();
        if (!piece || !*piece)
            break;
        body += **piece;
    }
    co_return std::unexpected(status_error(stream.status(), body, secrets));
}

asio::awaitable<Result<std::unique_ptr<ChatEventStream>>> open_sse_chat(Runtime& runtime, Exchange exchange,
                                                                        ClientOptions const& options,
                                                                        std::vector<std::string> secrets,
                                                                        SseDecoderFactory decoder)
{
    exchange.headers.push_back("Accept: text/event-stream");
    auto opened = co_await open_stream(runtime, std::move(exchange), options, secrets);
    auto stream = CO_TRY(std::move(opened));
    co_return make_sse_stream(std::move(stream), decoder(secrets), secrets);
}

asio::awaitable<Result<std::vector<std::string>>> list_pages(Runtime& runtime, ClientOptions const& options,
                                                              std::vector<std::string> const& secrets,
                                                              PageExchange const& page, PageReader const& read)
{
    std::vector<std::string> names;
    std::string token;
    for (int count = 0; count < max_model_pages; ++count) {
        auto exchange = page(token);
        auto answered = co_await perform(runtime, std::move(exchange), options, secrets);
        auto text = CO_TRY(std::move(answered));
        auto parsed = parse_json(text);
        auto got = parsed && parsed->is_object() ? read(*parsed, names) : PageRead{false, std::nullopt};
        if (!got.valid)
            co_return std::unexpected(invalid_body(text, secrets));
        if (!got.next || got.next->empty() || *got.next == token)
            break;
        token = std::move(*got.next);
    }
    co_return names;
}

std::unique_ptr<ChatEventStream> make_sse_stream(http::ResponseStream stream, std::unique_ptr<SseDecoder> decoder,
                                                 std::vector<std::string> secrets)
{
    return make_chunk_stream(std::move(stream), std::make_unique<SseChunks>(std::move(decoder)), std::move(secrets));
}

asio::awaitable<Result<ChatResponse>> WireFamily::chat(Runtime& runtime, ServiceTarget const& target,
                                                       ChatRequest const& request, ClientOptions const& options) const
{
    auto secrets = secrets_of(target.auth);
    auto exchange = wire_.exchange(target, request, Answer::Whole);
    auto answered = co_await perform(runtime, std::move(exchange), options, secrets);
    auto body = CO_TRY(std::move(answered));
    co_return wire_.reply(body, request.options.normalize_reasoning, secrets);
}

asio::awaitable<Result<std::unique_ptr<ChatEventStream>>> WireFamily::stream(Runtime& runtime, ServiceTarget const& target,
                                                                             ChatRequest const& request,
                                                                             ClientOptions const& options) const
{
    auto secrets = secrets_of(target.auth);
    auto exchange = wire_.exchange(target, request, Answer::Streamed);
    if (wire_.sse_decoder)
        co_return co_await open_sse_chat(runtime, std::move(exchange), options, std::move(secrets), wire_.sse_decoder);
    auto opened = co_await open_stream(runtime, std::move(exchange), options, secrets);
    auto stream = CO_TRY(std::move(opened));
    co_return make_chunk_stream(std::move(stream), wire_.chunk_decoder(secrets), secrets);
}

} // namespace tarvex::llm::chat_client
