/*
 * Turns a ChatRequest into an OpenAI chat-completions exchange and turns the answer, whole or
 * streamed, back into response parts or stream events. The family object builds its exchanges
 * through openai_exchange, sends them, and hands the body to openai_chat_response or, for a
 * stream, to a new OpenAiStreamDecoder. The functions that build and read bodies keep no state.
 * The decoder does: it gathers tool-call fragments, usage and the stop reason over many events, so
 * it has to see a stream's events in order. Secrets drawn from the target's auth travel along for
 * the error paths.
 */
#include "llm/chat_client/openai.hpp"

#include <map>

#include <fmt/format.h>

#include "core/json_read.hpp"
#include "llm/chat_client/reply_json.hpp"

namespace tarvex::llm::chat_client {

namespace {

using json = nlohmann::json;

// Folds the parts of an assistant turn into one message: text parts are joined without a
// separator, and each ToolCallPart becomes an entry of tool_calls. The arguments go out as a
// string that holds JSON, as this wire expects, and not as a nested object.
json openai_message(ChatMessage const& message)
{
    json out;
    switch (message.role) {
    case ChatRole::System: out = {{"role", "system"}, {"content", message.text}}; break;
    case ChatRole::User: out = {{"role", "user"}, {"content", message.text}}; break;
    case ChatRole::Tool:
        out = {{"role", "tool"}, {"tool_call_id", message.tool_call_id}, {"content", message.text}};
        break;
    case ChatRole::Assistant: {
        out = {{"role", "assistant"}};
        std::string text;
        auto calls = json::array();
        for (auto const& part : message.parts) {
            if (auto const* t = std::get_if<TextPart>(&part))
                text += t->text;
            else if (auto const* r = std::get_if<ReasoningPart>(&part))
                out["reasoning_content"] = r->text;
            else if (auto const* c = std::get_if<ToolCallPart>(&part))
                calls.push_back({{"id", c->call_id},
                                 {"type", "function"},
                                 {"function", {{"name", c->name}, {"arguments", c->arguments_json}}}});
        }
        // A turn of calls alone sends null content, while a turn with neither text nor calls sends
        // an empty string. Text "Hi" with one call sends "Hi" and a tool_calls array of one.
        out["content"] = text.empty() && !calls.empty() ? json(nullptr) : json(text);
        if (!calls.empty())
            out["tool_calls"] = std::move(calls);
        break;
    }
    }
    return out;
}

// A missing member, a null or a fraction gives nullopt rather than an error. The value is read as
// 64 bits first so that its range can be tested before the cast: 1200 gives 1200, but 3000000000
// is above 2147483647 and gives nullopt.
std::optional<std::int32_t> count(json const& object, char const* key)
{
    if (!object.is_object())
        return std::nullopt;
    auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer())
        return std::nullopt;
    auto value = found->get<std::int64_t>();
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::string string_member(json const& object, char const* key)
{
    if (!object.is_object())
        return {};
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Gives JSON text whichever form the arguments take: a string goes through parsed_or_text and is
// written out again, an object is written directly, and a missing member counts as an empty
// object. `function` must be a JSON object, which openai_chat_response checks before the call.
std::string arguments_text(json const& function)
{
    auto found = function.find("arguments");
    if (found == function.end())
        return "{}";
    if (found->is_string())
        return parsed_or_text(found->get<std::string>()).dump();
    return found->dump();
}

// The parts of an event the decoder reads; the rest of the event is never built.
JsonPath const event_paths[] = {
    {"error"},
    {"usage"},
    {"choices", 0, "delta", "reasoning_content"},
    {"choices", 0, "delta", "reasoning"},
    {"choices", 0, "delta", "content"},
    {"choices", 0, "delta", "tool_calls"},
    {"choices", 0, "finish_reason"},
};
// These values index found_ and must follow the order of event_paths: UsageAt is 1 because
// {"usage"} is the second path. A path added there needs its name at the same position here, with
// EventPathCount last, since it sizes found_.
enum EventPath : std::size_t { ErrorAt, UsageAt, ReasoningContentAt, ReasoningAt, ContentAt, ToolCallsAt, FinishAt, EventPathCount };
JsonPathSet const event_path_set{event_paths};

// usage_ and stop_reason_ are not reset after "[DONE]", so one decoder serves one stream.
class OpenAiStreamDecoder final : public SseDecoder {
public:
    explicit OpenAiStreamDecoder(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {}

    void event(http::SseEvent const& event, std::vector<StreamEvent>& out) override
    {
        // The closing marker is not JSON and has to be caught before the finder runs. Calls still
        // pending because no finish reason came go out ahead of StreamEnd.
        if (std::string_view(event.data) == "[DONE]") {
            flush_calls(out);
            out.emplace_back(StreamEnd{usage_, stop_reason_});
            return;
        }
        if (!finder_.find(event.data, found_))
            return;
        // The views hold raw JSON, so an explicit null reads as the four letters null and does not
        // count as an error. A real error is reported alone: deltas in the same event are not
        // read.
        if (auto const error = found_[ErrorAt]; !error.empty() && error != "null") {
            out.emplace_back(StreamError{AppError::other("stream error: " + masked(provider_message(event.data), secrets_))});
            return;
        }
        // A null usage gives nullopt from openai_usage and so leaves an earlier reading in place.
        if (!found_[UsageAt].empty())
            if (auto read = openai_usage(json_value_of(found_[UsageAt])))
                usage_ = std::move(read);
        // Deltas are read before the finish reason because one event may hold both: the last
        // argument fragment must be in calls_ before flush_calls runs.
        read_delta(out);
        if (auto finish = found_[FinishAt].starts_with('"') ? json_string_of(found_[FinishAt]) : std::nullopt) {
            stop_reason_ = std::move(*finish);
            flush_calls(out);
        }
    }

private:
    struct PendingCall {
        std::string id;
        std::string name;
        std::string arguments;
    };

    // Adds an event of the text of a string value unless it is empty; none for another value.
    // Its text is written where the event stands: a string built first would be copied again.
    template <class Part>
    static bool add_text(std::string_view raw, std::vector<StreamEvent>& out)
    {
        // An escaped string is never empty: "" is the one empty string.
        if (raw.size() <= 2 || raw.front() != '"')
            return false;
        auto& part = std::get<Part>(out.emplace_back(std::in_place_type<Part>));
        if (json_string_into(raw, part.text))
            return true;
        // Takes back the event placed above when the string does not decode, so that no empty or
        // partial event stays in `out`.
        out.pop_back();
        return false;
    }

    // "reasoning" is tried only when "reasoning_content" added nothing, so a provider that sends
    // the same thought under both names does not have it reported twice. Text and reasoning go out
    // at once; tool calls are only collected.
    void read_delta(std::vector<StreamEvent>& out)
    {
        if (!add_text<StreamReasoning>(found_[ReasoningContentAt], out))
            (void)add_text<StreamReasoning>(found_[ReasoningAt], out);
        (void)add_text<StreamText>(found_[ContentAt], out);
        if (!found_[ToolCallsAt].starts_with('['))
            return;
        auto const calls = json_value_of(found_[ToolCallsAt]);
        for (auto const& call : calls) {
            if (!call.is_object())
                continue;
            // A delta without an index continues the call that came last.
            auto index = count(call, "index").value_or(calls_.empty() ? 0 : calls_.rbegin()->first);
            // The first fragment of an index creates its entry and later ones add to it. A later
            // non-empty id replaces the earlier one, the first non-empty name stays, and arguments
            // are appended: the fragments {"a": and 1} for index 0 join to {"a":1}.
            auto& pending = calls_[index];
            if (auto id = string_member(call, "id"); !id.empty())
                pending.id = std::move(id);
            if (auto function = call.find("function"); function != call.end() && function->is_object()) {
                if (auto name = string_member(*function, "name"); !name.empty() && pending.name.empty())
                    pending.name = std::move(name);
                if (auto arguments = function->find("arguments"); arguments != function->end()) {
                    if (arguments->is_string())
                        pending.arguments += arguments->get<std::string>();
                    else if (!arguments->is_null())
                        pending.arguments += arguments->dump();
                }
            }
        }
    }

    // Runs at the finish reason and again at "[DONE]"; clearing the map makes the second run add
    // nothing. Calls go out in ascending index order, and one without argument text gets an empty
    // object.
    void flush_calls(std::vector<StreamEvent>& out)
    {
        for (auto& [index, pending] : calls_) {
            auto arguments = pending.arguments.empty() ? json::object() : parsed_or_text(pending.arguments);
            out.emplace_back(StreamToolCall{ToolCallPart{std::move(pending.id), std::move(pending.name), arguments.dump()}});
        }
        calls_.clear();
    }

    std::vector<std::string> secrets_;
    std::map<std::int32_t, PendingCall> calls_;
    // Kept until "[DONE]", because the usage can arrive in an event after the one with the finish
    // reason.
    std::optional<ProviderUsage> usage_;
    std::optional<std::string> stop_reason_;
    std::string_view found_[EventPathCount]; // views into the event being read
    JsonPathFinder finder_{event_path_set};
};

class OpenAiFamily final : public Family {
public:
    // The parameters are references and the coroutine keeps them as such, so the caller's objects
    // must live until it completes; `request` is read again after the await.
    asio::awaitable<Result<ChatResponse>> chat(Runtime& runtime, ServiceTarget const& target,
                                               ChatRequest const& request, ClientOptions const& options) const override
    {
        auto secrets = secrets_of(target.auth);
        auto exchange =
            openai_exchange(target, openai_endpoint, "chat/completions", openai_chat_body(target.model, request, false));
        if (!exchange)
            co_return std::unexpected(std::move(exchange).error());
        auto answered = co_await perform(runtime, std::move(*exchange), options, secrets);
        auto body = CO_TRY(answered);
        co_return openai_chat_response(body, request.options.normalize_reasoning, secrets);
    }

    asio::awaitable<Result<std::unique_ptr<ChatEventStream>>> stream(Runtime& runtime, ServiceTarget const& target,
                                                                     ChatRequest const& request,
                                                                     ClientOptions const& options) const override
    {
        auto secrets = secrets_of(target.auth);
        auto exchange =
            openai_exchange(target, openai_endpoint, "chat/completions", openai_chat_body(target.model, request, true));
        if (!exchange)
            co_return std::unexpected(std::move(exchange).error());
        // Added after the exchange is built, so it goes out with a request override as well.
        exchange->headers.push_back("Accept: text/event-stream");
        auto opened = co_await open_stream(runtime, std::move(*exchange), options, secrets);
        auto stream = CO_TRY(std::move(opened));
        co_return make_sse_stream(std::move(stream), make_openai_stream_decoder(secrets), secrets);
    }

    // The missing body makes openai_exchange choose GET, and a target with a request override
    // fails there before anything is sent. An entry without a string "id" is skipped, whereas a
    // reply without a "data" array fails as a whole.
    asio::awaitable<Result<std::vector<std::string>>> list_models(Runtime& runtime, ServiceTarget const& target,
                                                                 ClientOptions const& options) const override
    {
        auto secrets = secrets_of(target.auth);
        auto exchange = openai_exchange(target, openai_endpoint, "models", std::nullopt);
        if (!exchange)
            co_return std::unexpected(std::move(exchange).error());
        auto answered = co_await perform(runtime, std::move(*exchange), options, secrets);
        auto body = CO_TRY(answered);
        auto parsed = parse_json(body);
        if (!parsed || !parsed->is_object() || !parsed->contains("data") || !(*parsed)["data"].is_array())
            co_return std::unexpected(invalid_body(body, secrets));
        std::vector<std::string> names;
        for (auto const& model : (*parsed)["data"])
            if (model.is_object() && model.contains("id") && model["id"].is_string())
                names.push_back(model["id"].get<std::string>());
        co_return names;
    }
};

} // namespace

// Built on the first call, which the language makes thread-safe, and kept until the program ends,
// so callers may hold the reference.
Family const& openai_family()
{
    static OpenAiFamily const family;
    return family;
}

Result<Exchange> openai_exchange(ServiceTarget const& target, std::string_view default_endpoint, std::string_view path,
                                 std::optional<std::string> body)
{
    Exchange exchange;
    exchange.method = body ? "POST" : "GET";
    exchange.body = std::move(body);
    // An override replaces the endpoint, the path and the headers: neither Content-Type nor
    // Authorization is added to what it lists. Its URL stands for the chat call alone, hence the
    // refusal of other paths.
    if (auto const* override_ = std::get_if<RequestOverride>(&target.auth)) {
        if (path != "chat/completions")
            return std::unexpected(AppError::other("model listing is not available for this service target"));
        exchange.url = override_->url;
        for (auto const& [name, value] : override_->headers)
            exchange.headers.push_back(name + ": " + value);
        return exchange;
    }
    exchange.url = target.endpoint.value_or(std::string(default_endpoint)) + std::string(path);
    if (exchange.body)
        exchange.headers.push_back("Content-Type: application/json");
    if (auto const* key = std::get_if<ApiKeyAuth>(&target.auth))
        exchange.headers.push_back("Authorization: Bearer " + key->key);
    return exchange;
}

// Options that are not set are left out of the body rather than sent as null, which leaves their
// defaults to the provider.
std::string openai_chat_body(std::string const& model, ChatRequest const& request, bool stream)
{
    json body{{"model", model}, {"stream", stream}};
    if (stream)
        body["stream_options"] = {{"include_usage", true}};
    auto messages = json::array();
    for (auto const& message : request.messages)
        messages.push_back(openai_message(message));
    body["messages"] = std::move(messages);
    auto const& options = request.options;
    if (options.temperature)
        body["temperature"] = *options.temperature;
    if (options.max_tokens)
        body["max_tokens"] = *options.max_tokens;
    if (options.json_mode)
        body["response_format"] = {{"type", "json_object"}};
    if (!request.tools.empty()) {
        auto tools = json::array();
        for (auto const& tool : request.tools) {
            auto entry = function_tool(tool);
            entry["function"]["strict"] = tool.strict;
            tools.push_back(std::move(entry));
        }
        body["tools"] = std::move(tools);
    }
    if (options.tool_choice) {
        std::visit(
            [&](auto const& choice) {
                using C = std::decay_t<decltype(choice)>;
                if constexpr (std::is_same_v<C, ToolChoiceAuto>)
                    body["tool_choice"] = "auto";
                else if constexpr (std::is_same_v<C, ToolChoiceNone>)
                    body["tool_choice"] = "none";
                else if constexpr (std::is_same_v<C, ToolChoiceRequired>)
                    body["tool_choice"] = "required";
                else
                    body["tool_choice"] = {{"type", "function"}, {"function", {{"name", choice.name}}}};
            },
            *options.tool_choice);
    }
    if (options.reasoning_effort) {
        // The enum's value is the index here, so its enumerators must run low, medium, high, max
        // from 0, and a new level needs a name in this table.
        constexpr std::string_view names[] = {"low", "medium", "high", "max"};
        body["reasoning_effort"] = names[static_cast<int>(*options.reasoning_effort)];
    }
    // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
    // would throw on them.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<ProviderUsage> openai_usage(json const& usage)
{
    if (!usage.is_object())
        return std::nullopt;
    ProviderUsage out;
    out.prompt_tokens = count(usage, "prompt_tokens");
    out.completion_tokens = count(usage, "completion_tokens");
    out.total_tokens = count(usage, "total_tokens");
    // The details object wins, and the separate hit count is read only without one. A usage of
    // {"prompt_tokens": 100, "prompt_cache_hit_tokens": 64} gives 64 cached tokens and no audio
    // count.
    if (auto details = usage.find("prompt_tokens_details"); details != usage.end() && details->is_object()) {
        PromptTokenDetail prompt;
        prompt.cached_tokens = count(*details, "cached_tokens");
        prompt.audio_tokens = count(*details, "audio_tokens");
        out.prompt_tokens_details = prompt;
    } else if (auto hits = count(usage, "prompt_cache_hit_tokens")) {
        // DeepSeek counts its cache hits beside the prompt rather than in its details.
        PromptTokenDetail prompt;
        prompt.cached_tokens = hits;
        out.prompt_tokens_details = prompt;
    }
    if (auto details = usage.find("completion_tokens_details"); details != usage.end() && details->is_object()) {
        CompletionTokenDetail completion;
        completion.accepted_prediction_tokens = count(*details, "accepted_prediction_tokens");
        completion.rejected_prediction_tokens = count(*details, "rejected_prediction_tokens");
        completion.reasoning_tokens = count(*details, "reasoning_tokens");
        completion.audio_tokens = count(*details, "audio_tokens");
        out.completion_tokens_details = completion;
    }
    return out;
}

Result<ChatResponse> openai_chat_response(std::string const& body, bool normalize,
                                          std::vector<std::string> const& secrets)
{
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object())
        return std::unexpected(invalid_body(body, secrets));
    // On a json that is not const, operator[] adds a null for a missing key, so a reply without
    // "choices" fails the array test below and ends as an invalid body.
    auto const& choices = (*parsed)["choices"];
    if (!choices.is_array() || choices.empty() || !choices[0].is_object() || !choices[0].contains("message") ||
        !choices[0]["message"].is_object())
        return std::unexpected(invalid_body(body, secrets));
    auto const& message = choices[0]["message"];
    ChatResponse response;
    std::optional<std::string> reasoning;
    // The first of the two that is a string is taken, even an empty one, and then the think-tag
    // split below does not run. contains() has to come first, because operator[] on a const json
    // requires the key to exist.
    for (auto key : {"reasoning_content", "reasoning"})
        if (message.contains(key) && message[key].is_string()) {
            reasoning = message[key].get<std::string>();
            break;
        }
    std::string text = string_member(message, "content");
    if (normalize && !reasoning) {
        auto split = split_think_tags(text);
        text = std::move(split.answer);
        reasoning = std::move(split.reasoning);
    }
    if (reasoning)
        response.parts.emplace_back(ReasoningPart{*reasoning});
    if (!text.empty())
        response.parts.emplace_back(TextPart{text});
    if (message.contains("tool_calls") && message["tool_calls"].is_array()) {
        for (auto const& call : message["tool_calls"]) {
            // A malformed call is dropped on its own and the rest of the answer is kept. Calls
            // follow the reasoning and text parts in the order of the reply.
            if (!call.is_object() || !call.contains("function") || !call["function"].is_object())
                continue;
            auto const& function = call["function"];
            response.parts.emplace_back(
                ToolCallPart{string_member(call, "id"), string_member(function, "name"), arguments_text(function)});
        }
    }
    if (auto usage = parsed->find("usage"); usage != parsed->end())
        response.usage = openai_usage(*usage);
    if (auto finish = choices[0].find("finish_reason"); finish != choices[0].end() && finish->is_string())
        response.stop_reason = finish->get<std::string>();
    return response;
}

std::unique_ptr<SseDecoder> make_openai_stream_decoder(std::vector<std::string> secrets)
{
    return std::make_unique<OpenAiStreamDecoder>(std::move(secrets));
}

} // namespace tarvex::llm::chat_client
