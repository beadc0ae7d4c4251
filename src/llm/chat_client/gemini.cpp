/*
 * Turns chat requests into Gemini JSON bodies and turns whole or streamed answers back into the
 * shared chat types. GeminiFamily hands wire_exchange, chat_response and make_stream_decoder to
 * WireFamily, so a call runs from chat_body through chat_exchange to one of the two readers. Both
 * readers share the helpers for candidates, parts, calls and usage, which keeps a streamed answer
 * and a whole one alike. The only state between events is in StreamDecoder, which needs one object
 * per answer because its call counter and last usage carry over from chunk to chunk.
 */
#include "llm/chat_client/gemini.hpp"

#include <map>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "llm/chat_client/wire.hpp"
#include "llm/chat_client/wire_family.hpp"

namespace tarvex::llm::chat_client {
namespace gemini {

namespace {

using json = nlohmann::json;

// The trailing slash is needed: exchange_of joins endpoint and path without adding one, so a
// configured endpoint must end the same way.
constexpr std::string_view default_endpoint = "https://generativelanguage.googleapis.com/v1beta/";
// Thinking budgets per effort. Models differ in their largest budget, so "max" is -1: the model
// sets its own budget, up to its largest.
constexpr int thinking_budgets[] = {1024, 8192, 24576, -1};
// Listed names carry this prefix and chat_exchange writes it again, so list_models has to strip it
// or the path would hold it twice.
constexpr std::string_view model_prefix = "models/";

// Appends a part to the conversation, opening a new turn only when the role changes. Two Tool
// messages in a row therefore become one "user" turn with two functionResponse parts, and a User
// message right after them joins that same turn.
void add_turn(json& contents, std::string_view role, json part)
{
    // Turns alternate; answers to several calls of one turn go back together.
    if (!contents.empty() && contents.back()["role"] == role) {
        contents.back()["parts"].push_back(std::move(part));
        return;
    }
    // json::array is spelled out so that "parts" is a list even with a single part; plain braces
    // could be taken for an object or for the part itself.
    contents.push_back({{"role", role}, {"parts", json::array({std::move(part)})}});
}

// Both args and response must be JSON objects in this API, while the conversation holds free text.
// An object passes through unchanged; any other value goes under the wrapper key, so a tool that
// answered [1,2] is sent as {"result": [1,2]}.
json object_value(std::string const& text, std::string_view wrapper)
{
    auto value = parsed_or_text(text);
    if (value.is_object())
        return value;
    return json{{wrapper, std::move(value)}};
}

// Maps the shared tool choice to a mode. A single named tool has no mode of its own: it is "ANY",
// a forced call, narrowed to a list of one allowed name. The last branch takes whatever type is
// left and reads its name, so a new alternative without a name fails to compile here.
json function_calling_config(ToolChoice const& choice)
{
    return std::visit(
        [](auto const& c) -> json {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, ToolChoiceAuto>)
                return {{"mode", "AUTO"}};
            else if constexpr (std::is_same_v<C, ToolChoiceNone>)
                return {{"mode", "NONE"}};
            else if constexpr (std::is_same_v<C, ToolChoiceRequired>)
                return {{"mode", "ANY"}};
            else
                return {{"mode", "ANY"}, {"allowedFunctionNames", json::array({c.name})}};
        },
        choice);
}

ProviderUsage usage_of(json const& usage)
{
    // The answer's count leaves out the thoughts; the shared vocabulary counts them as completion.
    ProviderUsage out;
    // Each count stays unset when the answer does not give it, so a missing number is not reported
    // as zero.
    out.prompt_tokens = count_at(usage, "promptTokenCount");
    auto candidates = count_at(usage, "candidatesTokenCount");
    auto thoughts = count_at(usage, "thoughtsTokenCount");
    if (candidates || thoughts) {
        // Added in 64 bits, since two large 32-bit counts can pass the 32-bit limit. 120 candidate
        // tokens and 30 thought tokens give 150; a sum above 2147483647 leaves completion_tokens
        // unset instead of wrapping.
        auto sum = static_cast<std::int64_t>(candidates.value_or(0)) + thoughts.value_or(0);
        if (sum <= std::numeric_limits<std::int32_t>::max())
            out.completion_tokens = static_cast<std::int32_t>(sum);
    }
    out.total_tokens = count_at(usage, "totalTokenCount");
    // The detail types are filled by position: the cached count is the third member here, and the
    // thought count is the third member below. Reordering those structs would move the numbers
    // without an error.
    if (auto cached = count_at(usage, "cachedContentTokenCount"))
        out.prompt_tokens_details = PromptTokenDetail{std::nullopt, std::nullopt, cached, std::nullopt};
    if (thoughts)
        out.completion_tokens_details = CompletionTokenDetail{std::nullopt, std::nullopt, thoughts, std::nullopt};
    return out;
}

// Returns a pointer into the given response, so the parsed JSON must outlive its use. Null covers
// a missing, empty or malformed list, and only the first candidate is looked at.
json const* first_candidate(json const& response)
{
    auto found = response.find("candidates");
    if (found == response.end() || !found->is_array() || found->empty() || !(*found)[0].is_object())
        return nullptr;
    return &(*found)[0];
}

// Calls each with the object parts in their order. A candidate without content, such as one
// stopped before it wrote anything, gives no calls and is not an error.
template <class F>
void for_each_part(json const& candidate, F&& each)
{
    auto content = candidate.find("content");
    if (content == candidate.end() || !content->is_object() || !content->contains("parts") ||
        !(*content)["parts"].is_array())
        return;
    for (auto const& part : (*content)["parts"])
        if (part.is_object())
            each(part);
}

// Only the literal true counts; a missing member or any other value makes the part ordinary text.
bool is_thought(json const& part) { return part.contains("thought") && part["thought"] == true; }

// Position is the number of calls already seen in this answer, with or without an id. If the first
// call has an id and the second has none, the second becomes "call_1". A call without args gets
// "{}", so arguments_json is still JSON that a reader can parse.
ToolCallPart call_of(json const& call, int position)
{
    ToolCallPart out;
    // Calls carry an id only on newer models; a made-up one keeps calls apart.
    out.call_id = string_at(call, "id").value_or("call_" + std::to_string(position));
    out.name = string_at(call, "name").value_or("");
    out.arguments_json = call.contains("args") ? compact(call["args"]) : "{}";
    return out;
}

// Builds the HTTP exchange for chat and listing alike. The presence of a body decides both the
// method and the content type, so a listing passes nullopt and becomes a GET.
Exchange exchange_of(ServiceTarget const& target, std::string path, std::optional<std::string> body)
{
    Exchange exchange;
    exchange.method = body ? "POST" : "GET";
    exchange.url = target.endpoint.value_or(std::string(default_endpoint)) + path;
    if (body)
        exchange.headers.push_back("Content-Type: application/json");
    // Only ApiKeyAuth adds a credential here. Other kinds of auth leave this function without a
    // key header.
    if (auto const* key = std::get_if<ApiKeyAuth>(&target.auth))
        exchange.headers.push_back("x-goog-api-key: " + key->key);
    exchange.body = std::move(body);
    return exchange;
}

} // namespace

// Walks the messages once, in order, and builds contents, the system text and the call names
// together. Optional sections are written only when the request asks for them, which leaves the
// API's own defaults in force.
std::string chat_body(ChatRequest const& request)
{
    json body = json::object();
    std::string system;
    auto contents = json::array();
    // functionResponse names the function it answers; the conversation gives only the call id.
    std::map<std::string, std::string> call_names;
    for (auto const& message : request.messages) {
        switch (message.role) {
        case ChatRole::System:
            // System messages are taken from wherever they stand and joined by a blank line, since
            // the API takes them outside the turns: "A" and "B" become "A\n\nB".
            system += system.empty() ? message.text : "\n\n" + message.text;
            break;
        case ChatRole::User:
            add_turn(contents, "user", {{"text", message.text}});
            break;
        case ChatRole::Tool: {
            // The name is known only if the assistant turn with the call came earlier in the
            // messages. Otherwise the call id is sent in its place, so the answer is still passed
            // on.
            auto name = call_names.find(message.tool_call_id);
            json response{{"name", name == call_names.end() ? message.tool_call_id : name->second},
                          {"response", object_value(message.text, "result")}};
            add_turn(contents, "user", {{"functionResponse", std::move(response)}});
            break;
        }
        case ChatRole::Assistant:
            // Earlier thoughts go back only with the signature the API issued, which a
            // conversation kept as text no longer has.
            for (auto const& part : message.parts) {
                if (auto const* text = std::get_if<TextPart>(&part)) {
                    add_turn(contents, "model", {{"text", text->text}});
                } else if (auto const* call = std::get_if<ToolCallPart>(&part)) {
                    // A later call with the same id replaces the earlier name on purpose of
                    // correctness: made-up ids start again at "call_0" in every answer, and a tool
                    // message belongs to the latest such call before it.
                    call_names[call->call_id] = call->name;
                    add_turn(contents, "model",
                             {{"functionCall",
                               {{"name", call->name}, {"args", object_value(call->arguments_json, "value")}}}});
                }
            }
            break;
        }
    }
    body["contents"] = std::move(contents);
    // The instruction is a content object without a role, and it is left out when no system
    // message had text.
    if (!system.empty())
        body["systemInstruction"] = {{"parts", json::array({{{"text", system}}})}};
    if (!request.tools.empty()) {
        auto declarations = json::array();
        for (auto const& tool : request.tools) {
            json entry{{"name", tool.name}};
            if (tool.description)
                entry["description"] = *tool.description;
            if (tool.parameters_json)
                entry["parameters"] = parsed_or_text(*tool.parameters_json);
            declarations.push_back(std::move(entry));
        }
        // All declarations go into a single tools entry, not one entry per function.
        body["tools"] = json::array({{{"functionDeclarations", std::move(declarations)}}});
    }
    auto const& options = request.options;
    if (options.tool_choice)
        body["toolConfig"] = {{"functionCallingConfig", function_calling_config(*options.tool_choice)}};
    // Collected apart from the body so that a request without any of these options sends no
    // generationConfig at all.
    json generation = json::object();
    if (options.temperature)
        generation["temperature"] = *options.temperature;
    if (options.max_tokens)
        generation["maxOutputTokens"] = *options.max_tokens;
    if (options.json_mode)
        generation["responseMimeType"] = "application/json";
    // The effort's numeric value is the index into thinking_budgets, so the enumerators and the
    // table must keep the same order and length: value 1 gives 8192. Without an effort neither the
    // budget nor the request for thoughts is sent.
    if (options.reasoning_effort)
        generation["thinkingConfig"] = {{"thinkingBudget", thinking_budgets[static_cast<int>(*options.reasoning_effort)]},
                                        {"includeThoughts", true}};
    if (!generation.empty())
        body["generationConfig"] = std::move(generation);
    return compact(body);
}

// Reads a complete answer. A body that is not a JSON object, or has neither a candidate nor
// promptFeedback, is an error; a candidate without parts is a success with an empty answer.
Result<ChatResponse> chat_response(std::string const& body, bool normalize, std::vector<std::string> const& secrets)
{
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object())
        return std::unexpected(invalid_body(body, secrets));
    ChatResponse response;
    auto const* candidate = first_candidate(*parsed);
    if (candidate) {
        // Counts the calls alone, not the parts, so a text part between two calls leaves no gap in
        // the made-up ids.
        int calls = 0;
        for_each_part(*candidate, [&](json const& part) {
            if (auto text = string_at(part, "text")) {
                if (is_thought(part))
                    response.parts.emplace_back(ReasoningPart{std::move(*text)});
                else
                    response.parts.emplace_back(TextPart{std::move(*text)});
            } else if (part.contains("functionCall") && part["functionCall"].is_object()) {
                response.parts.emplace_back(call_of(part["functionCall"], calls++));
            }
        });
        response.stop_reason = string_at(*candidate, "finishReason");
    } else if (parsed->contains("promptFeedback")) {
        // A refused prompt has no candidate; its reason is the stop reason.
        response.stop_reason = string_at((*parsed)["promptFeedback"], "blockReason");
    } else {
        return std::unexpected(invalid_body(body, secrets));
    }
    if (parsed->contains("usageMetadata"))
        response.usage = usage_of((*parsed)["usageMetadata"]);
    // Runs last because it works on the finished response, with every part already in place.
    if (normalize)
        normalize_reasoning(response);
    return response;
}

namespace {

// The members of a streamed chunk that the decoder reads; the rest is never built. A chunk
// carries one part nearly always: its members are found directly, and a second part sends the
// decoder to the whole chunk.
JsonPath const event_paths[] = {
    {"error"},
    {"usageMetadata"},
    {"promptFeedback"},
    {"candidates", 0, "content", "parts", 0, "text"},
    {"candidates", 0, "content", "parts", 0, "thought"},
    {"candidates", 0, "content", "parts", 0, "thoughtSignature"},
    {"candidates", 0, "content", "parts", 0, "functionCall"},
    {"candidates", 0, "content", "parts", 1},
    {"candidates", 0, "finishReason"},
};
// Indexes into found_, in the exact order of event_paths: TextAt is 3 because the text path is the
// fourth entry. A path added to one list must be added at the same place in the other, before
// EventPathCount, which sizes found_.
enum EventPath : std::size_t {
    ErrorAt,
    UsageAt,
    FeedbackAt,
    TextAt,
    ThoughtAt,
    SignatureAt,
    CallAt,
    SecondPartAt,
    FinishAt,
    EventPathCount
};
// Built from event_paths, so it must stay below that array: objects in one source file are
// initialized in the order they are written. All decoders share it.
JsonPathSet const event_path_set{event_paths};

// Turns one answer's events into stream events. The common chunk is read through the found paths
// without parsing it whole; a refused prompt or a second part takes the slower way through
// parse_json. Both ways end in part_of and finished, so they emit the same events.
class StreamDecoder final : public SseDecoder {
public:
    explicit StreamDecoder(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {}

    void event(http::SseEvent const& event, std::vector<StreamEvent>& out) override
    {
        if (!finder_.find(event.data, found_))
            return;
        // Tested before anything else: an error event yields one StreamError, and nothing more of
        // that chunk is read.
        if (!found_[ErrorAt].empty()) {
            // The error's code is an HTTP status: it tells a rate limit from a refused key.
            auto code = count_at(json_value_of(found_[ErrorAt]), "code");
            // With code 429 the text starts "stream error (429): "; without a code the brackets
            // are left out. The provider's own words follow, so the secrets are masked over the
            // whole text.
            auto text = "stream error" + (code ? " (" + std::to_string(*code) + ")" : std::string()) + ": " +
                        provider_message(event.data);
            out.emplace_back(StreamError{AppError::other(masked(std::move(text), secrets_))});
            return;
        }
        // Read before the parts and the finish reason, because StreamEnd takes a copy of usage_.
        // Done later, the last chunk's counts would be lost. A newer count replaces the older one
        // and is not added to it.
        if (!found_[UsageAt].empty())
            usage_ = usage_of(json_value_of(found_[UsageAt]));
        if (!found_[FeedbackAt].empty() || !found_[SecondPartAt].empty()) {
            // Rare: a refused prompt, where whether a candidate stands beside it decides, or a
            // chunk of several parts. The chunk is read whole.
            auto parsed = parse_json(event.data);
            auto const* candidate = parsed ? first_candidate(*parsed) : nullptr;
            if (!candidate) {
                // A prompt refused while streaming ends the answer with its reason.
                if (auto reason = string_at(json_value_of(found_[FeedbackAt]), "blockReason"))
                    out.emplace_back(StreamEnd{usage_, std::move(reason)});
                return;
            }
            // A part without a call passes a null value, which part_of ignores because it is not
            // an object.
            for_each_part(*candidate, [&](json const& part) {
                part_of(string_at(part, "thoughtSignature"), string_at(part, "text"), is_thought(part),
                        part.contains("functionCall") ? part["functionCall"] : json(), out);
            });
            if (auto reason = candidate->find("finishReason"); reason != candidate->end() && reason->is_string())
                finished(reason->get<std::string>(), out);
            return;
        }
        // Without a candidate none of its paths is found, and nothing follows.
        part_of(json_string_of(found_[SignatureAt]), json_string_of(found_[TextAt]), found_[ThoughtAt] == "true",
                found_[CallAt].starts_with('{') ? json_value_of(found_[CallAt]) : json(), out);
        // Comes after the part, so text in the last chunk is delivered before the end event.
        if (auto reason = json_string_of(found_[FinishAt]))
            finished(std::move(*reason), out);
    }

    // One part of the candidate's content, from its members.
    void part_of(std::optional<std::string> signature, std::optional<std::string> text, bool thought, json const& call,
                 std::vector<StreamEvent>& out)
    {
        // Emitted ahead of the text check, since a signature can come with an empty text and the
        // return below would drop it.
        if (signature)
            out.emplace_back(StreamThoughtSignature{std::move(*signature)});
        if (text) {
            // An empty text adds nothing to the stream. The part also ends here, so a part that
            // has a text member is never read as a call.
            if (text->empty())
                return;
            if (thought)
                out.emplace_back(StreamReasoning{std::move(*text)});
            else
                out.emplace_back(StreamText{std::move(*text)});
        } else if (call.is_object()) {
            // The counter lives in the decoder, so calls that arrive in separate chunks still get
            // different ids: "call_0", then "call_1".
            out.emplace_back(StreamToolCall{call_of(call, calls_++)});
        }
    }

    // The body has no end event of its own: the chunk with the finish reason is the last.
    void finished(std::string reason, std::vector<StreamEvent>& out) { out.emplace_back(StreamEnd{usage_, std::move(reason)}); }

private:
    std::vector<std::string> secrets_;
    std::optional<ProviderUsage> usage_;
    int calls_ = 0;
    std::string_view found_[EventPathCount]; // views into the event being read
    JsonPathFinder finder_{event_path_set};
};

// A RequestOverride decides the whole request itself, so the model, the method and the endpoint
// are used only without one. The method is a suffix of the model's path, query included.
Exchange chat_exchange(ServiceTarget const& target, std::string body, std::string_view method)
{
    if (auto const* override_ = std::get_if<RequestOverride>(&target.auth))
        return overridden(*override_, std::move(body));
    return exchange_of(target, "models/" + model_segment(target.model) + std::string(method), std::move(body));
}

// Streamed and whole answers share one body; only the method in the URL differs.
Exchange wire_exchange(ServiceTarget const& target, ChatRequest const& request, Answer answer)
{
    return chat_exchange(target, chat_body(request),
                         answer == Answer::Streamed ? ":streamGenerateContent?alt=sse" : ":generateContent");
}

class GeminiFamily final : public WireFamily {
public:
    GeminiFamily() : WireFamily({&wire_exchange, &chat_response, &make_stream_decoder, nullptr}) {}

    asio::awaitable<Result<std::vector<std::string>>> list_models(Runtime& runtime, ServiceTarget const& target,
                                                                 ClientOptions const& options) const override
    {
        if (std::holds_alternative<RequestOverride>(target.auth))
            co_return std::unexpected(listing_unavailable());
        // Holds target by reference, which works because list_pages is awaited below while target
        // is still alive. The first page has an empty token and so no pageToken; later tokens are
        // percent-encoded, as they may hold characters with a meaning in a query.
        PageExchange const page = [&target](std::string const& token) {
            auto from = token.empty() ? std::string() : "&pageToken=" + percent_encode(token);
            return exchange_of(target, "models?pageSize=1000" + from, std::nullopt);
        };
        PageReader const read = [](json const& page, std::vector<std::string>& names) {
            // An account without models answers without the key.
            auto const& models = page.contains("models") ? page["models"] : json::array();
            // A "models" that is not a list marks the page as unreadable, unlike a missing one,
            // which is an empty page.
            if (!models.is_array())
                return PageRead{false, std::nullopt};
            for (auto const& model : models) {
                auto name = string_at(model, "name");
                if (!name)
                    continue;
                // Embedding and other models that cannot chat are left out when the entry says so.
                if (model.contains("supportedGenerationMethods") && model["supportedGenerationMethods"].is_array()) {
                    auto const& methods = model["supportedGenerationMethods"];
                    // Compared as JSON values, so entries of the list that are not strings simply
                    // do not match.
                    if (std::find(methods.begin(), methods.end(), json("generateContent")) == methods.end())
                        continue;
                }
                // "models/abc" is stored as "abc", the form chat_exchange expects; a name without
                // the prefix is kept as it is.
                names.push_back(name->starts_with(model_prefix) ? name->substr(model_prefix.size()) : *name);
            }
            return PageRead{true, string_at(page, "nextPageToken")};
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

} // namespace gemini

Family const& gemini_family()
{
    // Built on the first call and shared by all later ones; the family has no members of its own
    // that change.
    static gemini::GeminiFamily const family;
    return family;
}

} // namespace tarvex::llm::chat_client
