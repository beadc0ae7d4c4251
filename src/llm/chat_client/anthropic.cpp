/*
 * Translates the shared chat vocabulary to the JSON of the Messages API and back. A request
 * becomes a body in chat_body and then an Exchange; the answer returns whole through chat_response
 * or piece by piece through a StreamDecoder, and both ways count tokens with usage_of.
 * AnthropicFamily hands these functions to its WireFamily base and adds the paged model listing.
 * The decoder alone keeps state between calls, so it serves a single stream and needs the events
 * in the order they arrive.
 */
#include "llm/chat_client/anthropic.hpp"

#include <map>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "llm/chat_client/wire.hpp"
#include "llm/chat_client/wire_family.hpp"

namespace tarvex::llm::chat_client {
namespace anthropic {

namespace {

using json = nlohmann::json;

// exchange_of joins endpoint and path without a separator, so the closing slash is needed here and
// equally in an endpoint that a target sets.
constexpr std::string_view default_endpoint = "https://api.anthropic.com/v1/";
constexpr std::string_view api_version = "2023-06-01";
constexpr std::string_view vertex_version = "vertex-2023-10-16";
// The Messages API requires a bound on the answer; this one applies when the caller sets none.
constexpr std::uint32_t default_max_tokens = 4096;
// Thinking budgets per effort. The API wants at least 1024 and less than max_tokens.
constexpr std::uint32_t thinking_budgets[] = {1024, 4096, 16384, 32000};

// Handles text and tool calls only. std::get throws on any other alternative, so the caller has to
// drop a ReasoningPart first, as chat_body does.
json block_of(ChatPart const& part)
{
    if (auto const* text = std::get_if<TextPart>(&part))
        return {{"type", "text"}, {"text", text->text}};
    auto const& call = std::get<ToolCallPart>(part);
    auto input = parsed_or_text(call.arguments_json);
    // tool_use input must be an object; anything else is wrapped rather than refused.
    if (!input.is_object())
        input = json{{"value", std::move(input)}};
    return {{"type", "tool_use"}, {"id", call.call_id}, {"name", call.name}, {"input", std::move(input)}};
}

// Appends content to the conversation, joining it to the last turn when the role is the same:
// the API wants user and assistant turns to alternate, and consecutive tool results form one
// user turn.
void add_turn(json& messages, std::string_view role, json content)
{
    // `content` must be an array, since its blocks are moved over one by one. Two tool results and
    // a user text in a row give one user turn of three blocks: the first result opens the turn and
    // the other two messages join it.
    if (!messages.empty() && messages.back()["role"] == role) {
        for (auto& block : content)
            messages.back()["content"].push_back(std::move(block));
        return;
    }
    messages.push_back({{"role", role}, {"content", std::move(content)}});
}

// The last branch takes whatever is not matched above and reads its `name`, so a new alternative
// needs a branch of its own before it.
json tool_choice_of(ToolChoice const& choice)
{
    return std::visit(
        [](auto const& c) -> json {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, ToolChoiceAuto>)
                return {{"type", "auto"}};
            else if constexpr (std::is_same_v<C, ToolChoiceNone>)
                return {{"type", "none"}};
            else if constexpr (std::is_same_v<C, ToolChoiceRequired>)
                return {{"type", "any"}};
            else
                return {{"type", "tool"}, {"name", c.name}};
        },
        choice);
}

// Takes the usage object of a whole answer or the one a stream has merged. A count the object
// lacks stays unset rather than becoming zero.
ProviderUsage usage_of(json const& usage)
{
    // input_tokens leaves out what was read from or written to the prompt cache; the prompt in
    // the shared vocabulary counts all of it.
    ProviderUsage out;
    auto input = count_at(usage, "input_tokens");
    auto created = count_at(usage, "cache_creation_input_tokens");
    auto read = count_at(usage, "cache_read_input_tokens");
    out.completion_tokens = count_at(usage, "output_tokens");
    // Without input_tokens there is no prompt count, even when the cache counts are known. Input
    // 100, created 2000 and read 5000 give 7100. The sum is made in 64 bits, and one beyond the
    // 32-bit range leaves the field unset instead of wrapping.
    if (input) {
        auto prompt = static_cast<std::int64_t>(*input) + created.value_or(0) + read.value_or(0);
        if (prompt <= std::numeric_limits<std::int32_t>::max())
            out.prompt_tokens = static_cast<std::int32_t>(prompt);
    }
    // One cache count is enough for the details; the other may stay unset, which is not the same
    // as a reported zero.
    if (created || read) {
        PromptTokenDetail details;
        details.cache_creation_tokens = created;
        details.cached_tokens = read;
        if (usage.contains("cache_creation") && usage["cache_creation"].is_object()) {
            auto const& creation = usage["cache_creation"];
            details.cache_creation_details = CacheCreationDetail{
                count_at(creation, "ephemeral_5m_input_tokens"), count_at(creation, "ephemeral_1h_input_tokens")};
        }
        out.prompt_tokens_details = details;
    }
    // Needs both halves. Unlike the prompt count, a total that is too large is clamped: 2147483000
    // plus 1000 is reported as 2147483647.
    if (out.prompt_tokens && out.completion_tokens)
        out.total_tokens = static_cast<std::int32_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(*out.prompt_tokens) + *out.completion_tokens,
                                   std::numeric_limits<std::int32_t>::max()));
    return out;
}

// The presence of a body decides the method: with one it is a POST with a content type, without
// one a GET. Only an ApiKeyAuth adds a credential header; a RequestOverride is dealt with by the
// callers before they get here.
Exchange exchange_of(ServiceTarget const& target, std::string path, std::optional<std::string> body)
{
    Exchange exchange;
    exchange.method = body ? "POST" : "GET";
    exchange.url = target.endpoint.value_or(std::string(default_endpoint)) + path;
    exchange.headers.push_back("anthropic-version: " + std::string(api_version));
    if (body)
        exchange.headers.push_back("Content-Type: application/json");
    if (auto const* key = std::get_if<ApiKeyAuth>(&target.auth))
        exchange.headers.push_back("x-api-key: " + key->key);
    exchange.body = std::move(body);
    return exchange;
}

} // namespace

std::string chat_body(std::string_view model, ChatRequest const& request, Dialect dialect, Delivery delivery)
{
    json body = json::object();
    if (dialect == Dialect::Anthropic)
        body["model"] = model;
    else
        body["anthropic_version"] = vertex_version;
    auto const& options = request.options;
    auto max_tokens = options.max_tokens.value_or(default_max_tokens);
    // The effort's enum value is the index into thinking_budgets, so the enum and the table must
    // keep the same order and length. A budget of 16384 lifts an unset limit from 4096 to 20480,
    // while a caller's 50000 stays as it is.
    if (options.reasoning_effort) {
        auto budget = thinking_budgets[static_cast<int>(*options.reasoning_effort)];
        // Thinking counts against max_tokens; room for the answer is kept beyond the budget.
        max_tokens = std::max(max_tokens, budget + default_max_tokens);
        body["thinking"] = {{"type", "enabled"}, {"budget_tokens", budget}};
    } else if (options.temperature) {
        // With thinking on the API accepts no temperature but its own.
        body["temperature"] = *options.temperature;
    }
    // Written only now because the thinking branch may have raised it.
    body["max_tokens"] = max_tokens;

    // System messages do not become turns. Wherever they stand in the conversation, their texts
    // are gathered here in order, a blank line between them, and sent as one field that is left
    // out when there is no text.
    std::string system;
    auto messages = json::array();
    for (auto const& message : request.messages) {
        switch (message.role) {
        case ChatRole::System:
            system += system.empty() ? message.text : "\n\n" + message.text;
            break;
        case ChatRole::User:
            add_turn(messages, "user", json::array({{{"type", "text"}, {"text", message.text}}}));
            break;
        case ChatRole::Tool:
            add_turn(messages, "user",
                     json::array({{{"type", "tool_result"}, {"tool_use_id", message.tool_call_id},
                                   {"content", message.text}}}));
            break;
        case ChatRole::Assistant: {
            // Earlier thinking goes back only with the signature the API issued for it, which a
            // conversation kept as text no longer has; the API accepts turns without it.
            auto content = json::array();
            for (auto const& part : message.parts)
                if (!std::holds_alternative<ReasoningPart>(part))
                    content.push_back(block_of(part));
            // A message of nothing but reasoning leaves no content and so adds no turn. The user
            // turns on either side of it then merge in add_turn, which keeps the alternation.
            if (!content.empty())
                add_turn(messages, "assistant", std::move(content));
            break;
        }
        }
    }
    if (!system.empty())
        body["system"] = system;
    body["messages"] = std::move(messages);
    if (!request.tools.empty()) {
        auto tools = json::array();
        for (auto const& tool : request.tools) {
            json entry{{"name", tool.name}};
            if (tool.description)
                entry["description"] = *tool.description;
            // The API requires a schema for each tool; a tool that has none is declared as taking
            // any object.
            entry["input_schema"] = tool.parameters_json ? parsed_or_text(*tool.parameters_json)
                                                         : json{{"type", "object"}};
            tools.push_back(std::move(entry));
        }
        body["tools"] = std::move(tools);
    }
    if (options.tool_choice)
        body["tool_choice"] = tool_choice_of(*options.tool_choice);
    if (delivery == Delivery::Streamed)
        body["stream"] = true;
    return compact(body);
}

// Fails only when the body is not a JSON object with a `content` array. Inside a known block a
// missing string is read as empty, and parts keep the order of their blocks.
Result<ChatResponse> chat_response(std::string const& body, bool normalize, std::vector<std::string> const& secrets)
{
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object() || !parsed->contains("content") || !(*parsed)["content"].is_array())
        return std::unexpected(invalid_body(body, secrets));
    ChatResponse response;
    for (auto const& block : (*parsed)["content"]) {
        auto type = string_at(block, "type");
        if (type == "text") {
            response.parts.emplace_back(TextPart{string_at(block, "text").value_or("")});
        } else if (type == "thinking") {
            response.parts.emplace_back(ReasoningPart{string_at(block, "thinking").value_or("")});
        } else if (type == "tool_use") {
            ToolCallPart call;
            call.call_id = string_at(block, "id").value_or("");
            call.name = string_at(block, "name").value_or("");
            call.arguments_json = block.contains("input") ? compact(block["input"]) : "{}";
            response.parts.emplace_back(std::move(call));
        }
        // Redacted thinking carries no readable text, and newer block types are not ours to read.
    }
    response.stop_reason = string_at(*parsed, "stop_reason");
    if (parsed->contains("usage"))
        response.usage = usage_of((*parsed)["usage"]);
    // Comes last because it works on the response as a whole, with its parts already in place.
    if (normalize)
        normalize_reasoning(response);
    return response;
}

namespace {

// One tool_use block while its input arrives in pieces.
struct PendingCall {
    std::string id;
    std::string name;
    // Raw fragments joined as they come; usually no valid JSON until the block stops.
    std::string input;
};

// The members of an event that a delta needs.
JsonPath const delta_paths[] = {
    {"type"}, {"index"}, {"delta", "type"}, {"delta", "text"}, {"delta", "thinking"}, {"delta", "signature"}, {"delta", "partial_json"},
};
// Each name is the position of its path in delta_paths, and the last one sizes found_. A new path
// has to go to the same place in both lists.
enum DeltaPath : std::size_t { TypeAt, IndexAt, DeltaTypeAt, TextAt, ThinkingAt, SignatureAt, PartialJsonAt, DeltaPathCount };
JsonPathSet const delta_path_set{delta_paths};

// A tool call enters calls_ when its block starts, grows with each input delta and leaves as one
// event when the block stops. usage_ is set at message_start, updated at message_delta and
// reported at message_stop.
class StreamDecoder final : public SseDecoder {
public:
    explicit StreamDecoder(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {}

    void event(http::SseEvent const& event, std::vector<StreamEvent>& out) override
    {
        // Nearly every event is a delta: its few members are found and read without building the event.
        if (!finder_.find(event.data, found_))
            return;
        // The event's own type when it names one as a string, else the event-stream's.
        auto const named = found_[TypeAt].starts_with('"');
        // found_ holds raw JSON text, quotes included, so the type is compared in place. A type in
        // the data wins over the event-stream's name for the event.
        if (named ? json_string_is(found_[TypeAt], "content_block_delta") : event.type == "content_block_delta") {
            delta(out);
            return;
        }
        auto const type = named ? json_string_of(found_[TypeAt]).value_or("") : event.type;
        auto parsed = parse_json(event.data);
        if (!parsed || !parsed->is_object())
            return;
        auto const& data = *parsed;
        if (type == "message_start") {
            if (data.contains("message") && data["message"].is_object() && data["message"].contains("usage"))
                usage_ = data["message"]["usage"];
        } else if (type == "content_block_start") {
            auto const& block = data.contains("content_block") ? data["content_block"] : json();
            // Only tool calls need an entry, since text and thinking are passed on as they come.
            // An index that is used again starts over with an empty input.
            if (string_at(block, "type") == "tool_use")
                calls_[index_of(data)] = {string_at(block, "id").value_or(""), string_at(block, "name").value_or(""), ""};
        } else if (type == "content_block_stop") {
            // Stops of text and thinking blocks find no entry here and are passed over.
            auto found = calls_.find(index_of(data));
            if (found != calls_.end()) {
                auto& call = found->second;
                // A tool without arguments may send no fragment at all and then gets an empty
                // object. Otherwise the joined pieces are read as one: `{"ci` and `ty":"Oslo"}`
                // become {"city":"Oslo"}.
                auto input = call.input.empty() ? json::object() : parsed_or_text(call.input);
                out.emplace_back(StreamToolCall{ToolCallPart{std::move(call.id), std::move(call.name), compact(input)}});
                // Must follow the moves above, because `call` refers into this entry.
                calls_.erase(found);
            }
        } else if (type == "message_delta") {
            if (data.contains("delta"))
                if (auto reason = string_at(data["delta"], "stop_reason"))
                    stop_reason_ = std::move(reason);
            // The final output count arrives here; the prompt counts stay those of message_start.
            if (data.contains("usage") && data["usage"].is_object())
                for (auto const& [name, value] : data["usage"].items())
                    if (!value.is_null())
                        usage_[name] = value;
        } else if (type == "message_stop") {
            // usage_ starts as null and stays so when no event carried counts; the end then
            // reports no usage rather than zeros.
            std::optional<ProviderUsage> usage;
            if (usage_.is_object())
                usage = usage_of(usage_);
            out.emplace_back(StreamEnd{std::move(usage), std::move(stop_reason_)});
        } else if (type == "error") {
            // Without an `error` member the event itself is read, so the kind is then the event's
            // own type. The provider's message is masked as it may repeat a secret of the request.
            auto const& error = data.contains("error") ? data["error"] : data;
            auto kind = string_at(error, "type").value_or("error");
            auto message = string_at(error, "message").value_or("");
            out.emplace_back(StreamError{AppError::other(masked("stream " + kind + ": " + message, secrets_))});
        }
    }

private:
    // -1 stands for a missing or non-integer index. delta() falls back to the same value, so the
    // start, deltas and stop of a block without an index still meet in calls_.
    static std::int64_t index_of(json const& data)
    {
        auto found = data.find("index");
        return found != data.end() && found->is_number_integer() ? found->get<std::int64_t>() : -1;
    }

    // Works on the views that event() has just filled, so it may run only while that event's data
    // is alive. Empty text and thinking are dropped, but a signature is passed on even when empty.
    // Input for a block that has no pending call is ignored.
    void delta(std::vector<StreamEvent>& out)
    {
        auto const& type = found_[DeltaTypeAt];
        if (json_string_is(type, "text_delta")) {
            if (auto text = json_string_of(found_[TextAt]); text && !text->empty())
                out.emplace_back(StreamText{std::move(*text)});
        } else if (json_string_is(type, "thinking_delta")) {
            if (auto text = json_string_of(found_[ThinkingAt]); text && !text->empty())
                out.emplace_back(StreamReasoning{std::move(*text)});
        } else if (json_string_is(type, "signature_delta")) {
            if (auto signature = json_string_of(found_[SignatureAt]))
                out.emplace_back(StreamThoughtSignature{std::move(*signature)});
        } else if (json_string_is(type, "input_json_delta")) {
            auto const index = json_value_of(found_[IndexAt]);
            auto found = calls_.find(index.is_number_integer() ? index.get<std::int64_t>() : -1);
            if (found != calls_.end())
                found->second.input += json_string_of(found_[PartialJsonAt]).value_or("");
        }
    }

    std::vector<std::string> secrets_;
    // Keyed by block index, so calls whose events interleave stay apart.
    std::map<std::int64_t, PendingCall> calls_;
    json usage_;
    std::optional<std::string> stop_reason_;
    std::string_view found_[DeltaPathCount]; // views into the event being read
    JsonPathFinder finder_{delta_path_set};
};

// An override is given only the body: the target's endpoint and this family's headers play no part
// in that request.
Exchange chat_exchange(ServiceTarget const& target, std::string body)
{
    if (auto const* override_ = std::get_if<RequestOverride>(&target.auth))
        return overridden(*override_, std::move(body));
    return exchange_of(target, "messages", std::move(body));
}

Exchange wire_exchange(ServiceTarget const& target, ChatRequest const& request, Answer answer)
{
    auto delivery = answer == Answer::Streamed ? Delivery::Streamed : Delivery::Whole;
    return chat_exchange(target, chat_body(target.model, request, Dialect::Anthropic, delivery));
}

class AnthropicFamily final : public WireFamily {
public:
    AnthropicFamily() : WireFamily({&wire_exchange, &chat_response, &make_stream_decoder, nullptr}) {}

    asio::awaitable<Result<std::vector<std::string>>> list_models(Runtime& runtime, ServiceTarget const& target,
                                                                 ClientOptions const& options) const override
    {
        // exchange_of would build a request that ignores the override, so listing is refused
        // before anything is sent.
        if (std::holds_alternative<RequestOverride>(target.auth))
            co_return std::unexpected(listing_unavailable());
        // The first page is asked for with an empty cursor, which leaves after_id out. Later
        // cursors come from the server's answer and are encoded before they go into the query.
        PageExchange const page = [&target](std::string const& after) {
            auto from = after.empty() ? std::string() : "&after_id=" + percent_encode(after);
            return exchange_of(target, "models?limit=1000" + from, std::nullopt);
        };
        // Adds the page's ids to `names`, skipping models without a string id. A next cursor is
        // returned only when has_more is true and last_id is a string; a page without a `data`
        // array is flagged as unread.
        PageReader const read = [](json const& page, std::vector<std::string>& names) {
            auto data = page.find("data");
            if (data == page.end() || !data->is_array())
                return PageRead{false, std::nullopt};
            for (auto const& model : *data)
                if (auto id = string_at(model, "id"))
                    names.push_back(std::move(*id));
            auto more = page.contains("has_more") && page["has_more"] == true;
            return PageRead{true, more ? string_at(page, "last_id") : std::nullopt};
        };
        auto const secrets = secrets_of(target.auth);
        co_return co_await list_pages(runtime, options, secrets, page, read);
    }
};

} // namespace

std::unique_ptr<SseDecoder> make_stream_decoder(std::vector<std::string> secrets)
{
    return std::make_unique<StreamDecoder>(std::move(secrets));
}

} // namespace anthropic

Family const& anthropic_family()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers that store it.
    static anthropic::AnthropicFamily const family;
    return family;
}

} // namespace tarvex::llm::chat_client
