/*
 * Speaks Ollama's chat protocol in both directions: it turns a ChatRequest into the JSON body for
 * api/chat and turns the answer back into response parts or stream events. The family object ties
 * the pieces together by handing its base the exchange builder, the whole-reply parser and the
 * decoder factory. A whole reply and a streamed one share the same helpers for tool calls, usage
 * and stop reason, so both report these alike. The decoder is the one piece that keeps state
 * between calls: it is fed in order, then finished once.
 */
#include "llm/chat_client/ollama.hpp"
#include "llm/chat_client/wire_family.hpp"

#include <map>

#include "core/json_read.hpp"
#include "llm/chat_client/reply_json.hpp"

namespace tarvex::llm::chat_client {

namespace {

using json = nlohmann::json;

// A streamed line longer than this is not a reply line: the stream fails rather than grow.
constexpr std::size_t max_line_bytes = 8 << 20;

// Ollama's tool messages name the function, not the call: find it among the earlier calls.
std::string tool_name_of(std::vector<ChatMessage> const& messages, std::size_t before, std::string const& call_id)
{
    // Searches from the newest message back, because ids made up by tool_call_of restart at call_0
    // in each reply. With two earlier replies that both hold a call_0, the nearer one gives the
    // name.
    for (std::size_t i = before; i-- > 0;)
        for (auto const& part : messages[i].parts)
            if (auto const* call = std::get_if<ToolCallPart>(&part); call && call->call_id == call_id)
                return call->name;
    // An empty name makes the caller leave out tool_name.
    return {};
}

// Takes the whole list and an index rather than one message, since a tool result has to look back
// for the call it answers.
json ollama_message(std::vector<ChatMessage> const& messages, std::size_t index)
{
    auto const& message = messages[index];
    switch (message.role) {
    case ChatRole::System: return {{"role", "system"}, {"content", message.text}};
    case ChatRole::User: return {{"role", "user"}, {"content", message.text}};
    case ChatRole::Tool: {
        json out{{"role", "tool"}, {"content", message.text}};
        if (auto name = tool_name_of(messages, index, message.tool_call_id); !name.empty())
            out["tool_name"] = name;
        return out;
    }
    case ChatRole::Assistant: break;
    }
    json out{{"role", "assistant"}};
    std::string text;
    auto calls = json::array();
    for (auto const& part : message.parts) {
        if (auto const* t = std::get_if<TextPart>(&part))
            text += t->text;
        else if (auto const* r = std::get_if<ReasoningPart>(&part))
            out["thinking"] = r->text;
        else if (auto const* c = std::get_if<ToolCallPart>(&part))
            calls.push_back({{"function", {{"name", c->name}, {"arguments", parsed_or_text(c->arguments_json)}}}});
    }
    // Written even when no text part was found, so a turn that holds nothing but tool calls still
    // carries an empty content string.
    out["content"] = text;
    if (!calls.empty())
        out["tool_calls"] = std::move(calls);
    return out;
}

// Ollama gives calls no id in older versions: number them within the reply.
ToolCallPart tool_call_of(json const& call, std::size_t position)
{
    auto const& function = member(call, "function");
    auto id = text_member(call, "id");
    if (id.empty())
        id = "call_" + std::to_string(position);
    auto const& arguments = member(function, "arguments");
    // Arguments leave here as JSON text whatever form they came in: a missing value gives {}, an
    // object is written compactly, and a string holding {"a": 1} is parsed first, so it gives
    // {"a":1} and not a quoted string.
    std::string arguments_text = arguments.is_null()     ? "{}"
                                 : arguments.is_string() ? compact(parsed_or_text(arguments.get<std::string>()))
                                                         : compact(arguments);
    return {std::move(id), text_member(function, "name"), std::move(arguments_text)};
}

// Absent counts stay absent instead of becoming zero. The total is set when both are known: 12
// prompt and 30 completion tokens give 42, while 12 alone gives no total.
std::optional<ProviderUsage> ollama_usage(json const& reply)
{
    auto prompt = count_at(reply, "prompt_eval_count");
    auto completion = count_at(reply, "eval_count");
    if (!prompt && !completion)
        return std::nullopt;
    ProviderUsage usage;
    usage.prompt_tokens = prompt;
    usage.completion_tokens = completion;
    if (prompt && completion)
        usage.total_tokens = *prompt + *completion;
    return usage;
}

std::optional<std::string> stop_reason_of(json const& reply)
{
    auto reason = text_member(reply, "done_reason");
    return reason.empty() ? std::nullopt : std::optional<std::string>(std::move(reason));
}

// Cuts the byte stream into newline-ended JSON objects and turns each into events. Pieces may
// break anywhere, even inside a character, because nothing is parsed before its line is complete.
// One decoder serves one stream, as done_ and calls_ are not reset.
class OllamaStreamDecoder final : public ChunkDecoder {
public:
    explicit OllamaStreamDecoder(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {}

    void feed(std::string_view piece, std::vector<StreamEvent>& out) override
    {
        if (done_)
            return;
        // Only the new bytes are looked through: the unfinished line before them holds no end.
        std::size_t const scanned = partial_.size();
        // The old size must be read before this append. With {"a" held and :1} plus a newline
        // arriving, the search starts at 4, finds the end at 7, and the next line starts at 8.
        partial_.append(piece);
        std::size_t start = 0;
        for (auto end = partial_.find('\n', scanned); end != std::string::npos; end = partial_.find('\n', start)) {
            // The view points into partial_, so the buffer must not change while the loop runs;
            // used lines are erased together afterwards.
            line(std::string_view(partial_).substr(start, end - start), out);
            start = end + 1;
            if (done_)
                break;
        }
        partial_.erase(0, start);
        // Measures just the unfinished rest, after complete lines are gone. A rest of exactly
        // 8,388,608 bytes is still accepted.
        if (!done_ && partial_.size() > max_line_bytes) {
            done_ = true;
            out.emplace_back(StreamError{AppError::other("stream line too long")});
        }
    }

    void finish(std::vector<StreamEvent>& out) override
    {
        // The last line may come without a newline. No end event is made up here: a stream that
        // stops early yields neither StreamEnd nor StreamError from this call.
        if (!done_ && !partial_.empty())
            line(partial_, out);
        partial_.clear();
    }

private:
    void line(std::string_view text, std::vector<StreamEvent>& out)
    {
        // Blank lines and text that is not a JSON object are skipped without an event.
        auto parsed = parse_json(text);
        if (!parsed || !parsed->is_object())
            return;
        auto const& reply = *parsed;
        if (auto const& error = member(reply, "error"); !error.is_null()) {
            done_ = true;
            auto message = error.is_string() ? error.get<std::string>() : compact(error);
            out.emplace_back(StreamError{AppError::other("stream error: " + masked(message, secrets_))});
            return;
        }
        auto const& message = member(reply, "message");
        if (auto thinking = text_member(message, "thinking"); !thinking.empty())
            out.emplace_back(StreamReasoning{std::move(thinking)});
        if (auto content = text_member(message, "content"); !content.empty())
            out.emplace_back(StreamText{std::move(content)});
        // The counter runs across lines, not within one: two calls in one line and one in the next
        // get positions 0, 1 and 2, so made-up ids stay distinct within the stream.
        if (auto const& calls = member(message, "tool_calls"); calls.is_array())
            for (auto const& call : calls)
                out.emplace_back(StreamToolCall{tool_call_of(call, calls_++)});
        // Tested last, because the closing line may also carry text or calls, and these must come
        // before StreamEnd.
        if (member(reply, "done") == true) {
            done_ = true;
            out.emplace_back(StreamEnd{ollama_usage(reply), stop_reason_of(reply)});
        }
    }

    std::vector<std::string> secrets_;
    // Bytes after the last newline seen, kept until the rest of their line arrives.
    std::string partial_;
    std::size_t calls_ = 0;
    // Set by an error, an overlong line or the closing reply; later input is then ignored.
    bool done_ = false;
};

Exchange ollama_exchange(ServiceTarget const& target, std::string_view path, std::optional<std::string> body)
{
    Exchange exchange;
    exchange.method = body ? "POST" : "GET";
    // Joined without a separator, and the paths used here have no leading slash, so a target's own
    // endpoint must end in one.
    exchange.url = target.endpoint.value_or(std::string(ollama_endpoint)) + std::string(path);
    exchange.body = std::move(body);
    if (exchange.body)
        exchange.headers.push_back("Content-Type: application/json");
    // A target with no key, or an empty one, sends no Authorization header.
    if (auto const* key = std::get_if<ApiKeyAuth>(&target.auth); key && !key->key.empty())
        exchange.headers.push_back("Authorization: Bearer " + key->key);
    return exchange;
}

Exchange ollama_chat_exchange(ServiceTarget const& target, ChatRequest const& request, Answer answer)
{
    return ollama_exchange(target, "api/chat", ollama_chat_body(target.model, request, answer == Answer::Streamed));
}

class OllamaFamily final : public WireFamily {
public:
    OllamaFamily() : WireFamily({&ollama_chat_exchange, &ollama_chat_response, nullptr, &make_ollama_stream_decoder}) {}

    asio::awaitable<Result<std::vector<std::string>>> list_models(Runtime& runtime, ServiceTarget const& target,
                                                                 ClientOptions const& options) const override
    {
        auto secrets = secrets_of(target.auth);
        auto answered = co_await perform(runtime, ollama_exchange(target, "api/tags", std::nullopt), options, secrets);
        auto body = CO_TRY(answered);
        co_return listed_names(body, "models", "name", secrets);
    }
};

} // namespace

// Built on the first call and kept for the life of the program, so callers may hold the reference.
Family const& ollama_family()
{
    static OllamaFamily const family;
    return family;
}

std::string ollama_chat_body(std::string const& model, ChatRequest const& request, bool stream)
{
    // The stream flag is written even when false, because Ollama streams when it is absent.
    json body{{"model", model}, {"stream", stream}};
    auto messages = json::array();
    for (std::size_t i = 0; i < request.messages.size(); ++i)
        messages.push_back(ollama_message(request.messages, i));
    body["messages"] = std::move(messages);
    auto const& options = request.options;
    json settings = json::object();
    if (options.temperature)
        settings["temperature"] = *options.temperature;
    if (options.max_tokens)
        settings["num_predict"] = *options.max_tokens;
    if (!settings.empty())
        body["options"] = std::move(settings);
    if (options.json_mode)
        body["format"] = "json";
    // Ollama has no tool choice: "none" sends no tools, the other choices leave it to the model.
    bool no_tools = options.tool_choice && std::holds_alternative<ToolChoiceNone>(*options.tool_choice);
    if (!request.tools.empty() && !no_tools) {
        auto tools = json::array();
        for (auto const& tool : request.tools) {
            tools.push_back(function_tool(tool));
        }
        body["tools"] = std::move(tools);
    }
    return compact(body);
}

Result<ChatResponse> ollama_chat_response(std::string const& body, bool normalize,
                                          std::vector<std::string> const& secrets)
{
    auto parsed = parse_json(body);
    // Unlike a stream line, a whole reply without a message object is a failure, and this check is
    // what lets the code below read message directly.
    if (!parsed || !member(*parsed, "message").is_object())
        return std::unexpected(invalid_body(body, secrets));
    auto const& message = (*parsed)["message"];
    ChatResponse response;
    if (auto thinking = text_member(message, "thinking"); !thinking.empty())
        response.parts.emplace_back(ReasoningPart{std::move(thinking)});
    if (auto content = text_member(message, "content"); !content.empty())
        response.parts.emplace_back(TextPart{std::move(content)});
    if (auto const& calls = member(message, "tool_calls"); calls.is_array())
        for (std::size_t i = 0; i < calls.size(); ++i)
            response.parts.emplace_back(tool_call_of(calls[i], i));
    // Runs after all parts are in place, since it works on the assembled response.
    if (normalize)
        normalize_reasoning(response);
    response.usage = ollama_usage(*parsed);
    response.stop_reason = stop_reason_of(*parsed);
    return response;
}

std::unique_ptr<ChunkDecoder> make_ollama_stream_decoder(std::vector<std::string> secrets)
{
    return std::make_unique<OllamaStreamDecoder>(std::move(secrets));
}

} // namespace tarvex::llm::chat_client
