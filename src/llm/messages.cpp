/*
 * Builds outgoing chat requests in two shapes: a JSON body for the managed gateway, and the chat
 * client's typed request for BYOK routes. On the managed path both body functions share
 * managed_body, which copies tools, tool calls and tool choice as the caller gave them. On the
 * BYOK path build_byok_chat_request converts messages and then tools one by one, and an error ends
 * the build with no partial request. The managed body settles the reasoning effort itself through
 * effective_effort, while build_byok_chat_options expects it already settled. Nothing is kept
 * between calls.
 */
#include "llm/messages.hpp"

#include <cmath>

#include "core/json_read.hpp"
#include "core/text.hpp"

namespace tarvex::llm {

namespace {

using json = nlohmann::json;
namespace cc = chat_client;

// Metadata under other keys is not sent. Each key becomes a top-level member of the body, written
// after the model and messages, so a name added here must not equal a body member or it would
// replace it.
constexpr std::string_view copied_metadata[] = {"session_id", "turn_id", "request_id", "surface"};

// The managed body knows only "high" and "max".
std::string_view managed_effort(LlmReasoningEffort effort) { return effort == LlmReasoningEffort::Max ? "max" : "high"; }

// The members both managed bodies share.
json managed_body(std::optional<LlmMetadata> const& metadata, std::vector<LlmMessage> const& messages,
                  std::optional<std::vector<json>> const& tools, std::optional<LlmThinking> const& thinking,
                  std::optional<json> const& tool_choice, float temperature, std::uint32_t max_tokens,
                  bool strict_tools, std::optional<LlmReasoningEffort> reasoning_effort)
{
    json body = json::object();
    body["model"] = managed_model;
    auto list = json::array();
    for (auto const& message : messages)
        list.push_back(serialize_llm_message(message));
    body["messages"] = std::move(list);
    // JSON has no NaN or infinity, so a non-finite temperature is written as null.
    body["temperature"] = std::isfinite(temperature) ? json(static_cast<double>(temperature)) : json(nullptr);
    body["max_tokens"] = max_tokens;
    if (metadata)
        for (auto key : copied_metadata)
            if (auto found = metadata->find(std::string(key)); found != metadata->end()) {
                // A value that is blank after trimming is left out, so the body carries no empty
                // identifiers: " s1 " is sent as "s1", while "  " adds no member.
                auto trimmed = trim_unicode_whitespace(found->second);
                if (!trimmed.empty())
                    body[std::string(key)] = std::string(trimmed);
            }
    // Only an absent list leaves the member out; a list that is present but empty is written as
    // [].
    if (tools)
        body["tools"] = *tools;
    if (thinking)
        body["thinking"] = {{"type", thinking->enabled ? "enabled" : "disabled"}};
    // The effort does not depend on thinking->enabled, so a body can hold both a disabled thinking
    // and an effort. Low and Medium are sent as "high" here.
    if (auto effort = effective_effort(reasoning_effort, thinking))
        body["reasoning_effort"] = managed_effort(*effort);
    if (tool_choice)
        body["tool_choice"] = *tool_choice;
    // The flag is left out when off, not written as false.
    if (strict_tools)
        body["tarvex_deepseek_beta_strict_tools"] = true;
    return body;
}

cc::ReasoningEffort chat_client_effort(LlmReasoningEffort effort)
{
    // There is no default case, so compilers can warn when a new enumerator is not mapped. The
    // return after the switch serves only values outside the enumeration.
    switch (effort) {
    case LlmReasoningEffort::Low: return cc::ReasoningEffort::Low;
    case LlmReasoningEffort::Medium: return cc::ReasoningEffort::Medium;
    case LlmReasoningEffort::High: return cc::ReasoningEffort::High;
    case LlmReasoningEffort::Max: return cc::ReasoningEffort::Max;
    }
    return cc::ReasoningEffort::High;
}

} // namespace

json serialize_llm_message(LlmMessage const& message)
{
    json out = json::object();
    out["role"] = message.role;
    // Content is written even when absent, as null, while the optional members below are left out.
    // An assistant message holding only tool calls thus has "content": null beside "tool_calls".
    out["content"] = message.content ? json(*message.content) : json(nullptr);
    if (message.tool_calls)
        out["tool_calls"] = *message.tool_calls;
    if (message.tool_call_id)
        out["tool_call_id"] = *message.tool_call_id;
    if (message.reasoning_content)
        out["reasoning_content"] = *message.reasoning_content;
    return out;
}

json managed_chat_body(LlmChatRequest const& request)
{
    auto body = managed_body(request.metadata, request.messages, request.tools, request.thinking, request.tool_choice,
                             request.temperature, request.max_tokens, request.strict_tools, request.reasoning_effort);
    if (request.response_format)
        body["response_format"] = *request.response_format;
    return body;
}

json managed_stream_body(LlmStreamRequest const& request)
{
    auto body = managed_body(request.metadata, request.messages, request.tools, request.thinking, request.tool_choice,
                             request.temperature, request.max_tokens, request.strict_tools, request.reasoning_effort);
    body["stream"] = true;
    return body;
}

Result<cc::ToolCallPart> convert_tool_call(json const& call)
{
    // For a non-object the iterator is just a placeholder; the test below rejects that case before
    // anything dereferences it.
    auto function = call.is_object() ? call.find("function") : call.end();
    if (!call.is_object() || function == call.end())
        return std::unexpected(AppError::invalid_input("工具调用缺少 function"));
    // A call without arguments counts as one with an empty object, so arguments_json becomes {}.
    json arguments = json::object();
    if (function->is_object())
        if (auto given = function->find("arguments"); given != function->end()) {
            if (given->is_string()) {
                // Arguments given as text are parsed so the dump below can write them compactly,
                // with keys sorted: {"b": 1, "a": 2} becomes {"a":2,"b":1}. Text that does not
                // parse is kept as a JSON string, so abc becomes "abc" with its quotes, and
                // arguments_json is still JSON.
                auto parsed = parse_json(given->get<std::string>());
                arguments = parsed ? *parsed : json(given->get<std::string>());
            } else {
                // Arguments that are already structured JSON are taken as they are, whatever their
                // type.
                arguments = *given;
            }
        }
    cc::ToolCallPart part;
    // A missing or non-string id is no error and leaves call_id at its default; the name below is
    // required.
    if (auto id = call.find("id"); id != call.end() && id->is_string())
        part.call_id = id->get<std::string>();
    auto name = function->is_object() ? function->find("name") : function->end();
    if (!function->is_object() || name == function->end() || !name->is_string())
        return std::unexpected(AppError::invalid_input("工具调用缺少名称"));
    part.name = name->get<std::string>();
    // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would make
    // dump throw.
    part.arguments_json = arguments.dump(-1, ' ', false, json::error_handler_t::replace);
    return part;
}

Result<cc::ChatMessage> convert_llm_message(LlmMessage const& message)
{
    cc::ChatMessage out;
    if (message.role == "system" || message.role == "user") {
        out.role = message.role == "system" ? cc::ChatRole::System : cc::ChatRole::User;
        out.text = message.content.value_or("");
        // The text goes into both text and parts, and the part is added even when the content is
        // absent and the text therefore empty.
        out.parts.emplace_back(cc::TextPart{out.text});
        return out;
    }
    if (message.role == "assistant") {
        out.role = cc::ChatRole::Assistant;
        // Parts are added in a fixed order: reasoning, text, then tool calls. Unlike the other
        // roles, text itself stays unset here, so a reader must look at the parts.
        if (message.reasoning_content)
            out.parts.emplace_back(cc::ReasoningPart{*message.reasoning_content});
        // Empty content adds no part, so a message that only calls tools holds just its tool calls
        // and any reasoning.
        if (message.content && !message.content->empty())
            out.parts.emplace_back(cc::TextPart{*message.content});
        if (message.tool_calls)
            for (auto const& call : *message.tool_calls)
                out.parts.emplace_back(TRY(convert_tool_call(call)));
        return out;
    }
    if (message.role == "tool") {
        // The id ties the answer to the call it belongs to, so its absence is an error; absent
        // content is accepted and becomes empty text.
        if (!message.tool_call_id)
            return std::unexpected(AppError::invalid_input("工具响应缺少 tool_call_id"));
        out.role = cc::ChatRole::Tool;
        out.tool_call_id = *message.tool_call_id;
        out.text = message.content.value_or("");
        return out;
    }
    // Roles are compared exactly, so "Assistant" with a capital ends here too.
    return std::unexpected(AppError::invalid_input("不支持的 LLM message role：" + message.role));
}

Result<cc::ChatTool> convert_tool_definition(json const& tool, bool strict_tools)
{
    // Both the wrapped form {"type": "function", "function": {"name": "f"}} and the bare {"name":
    // "f"} are accepted. Once a "function" member exists it is the one used: if it is not an
    // object, the name check fails even when the outer object has a name.
    json const* definition = &tool;
    if (tool.is_object())
        if (auto function = tool.find("function"); function != tool.end())
            definition = &*function;
    auto name = definition->is_object() ? definition->find("name") : definition->end();
    if (!definition->is_object() || name == definition->end() || !name->is_string())
        return std::unexpected(AppError::invalid_input("工具定义缺少名称"));
    cc::ChatTool out;
    out.name = name->get<std::string>();
    if (auto description = definition->find("description"); description != definition->end() && description->is_string())
        out.description = description->get<std::string>();
    // The schema is passed on as compact text without a check of its type; without one,
    // parameters_json keeps its default.
    if (auto parameters = definition->find("parameters"); parameters != definition->end())
        out.parameters_json = parameters->dump(-1, ' ', false, json::error_handler_t::replace);
    // The tool's own boolean wins over the request's setting: "strict": false stays false when
    // strict_tools is true. A value of another type counts as absent.
    auto strict = definition->find("strict");
    out.strict = strict != definition->end() && strict->is_boolean() ? strict->get<bool>() : strict_tools;
    return out;
}

json tool_call_to_json(cc::ToolCallPart const& call, std::size_t index)
{
    // The chat client keeps arguments as compact JSON text already; a text that is not JSON is
    // written as the JSON string it stands for.
    auto parsed = parse_json(call.arguments_json);
    auto arguments = parsed ? parsed->dump(-1, ' ', false, json::error_handler_t::replace) : json(call.arguments_json).dump();
    // The arguments variable is a string, so the member holds JSON text inside a JSON string, not
    // a nested object.
    return {{"index", index},
            {"id", call.call_id},
            {"type", "function"},
            {"function", {{"name", call.name}, {"arguments", arguments}}}};
}

std::optional<LlmReasoningEffort> effective_effort(std::optional<LlmReasoningEffort> effort,
                                                   std::optional<LlmThinking> const& thinking)
{
    if (effort)
        return effort;
    // The inner effort is itself optional, so the result can still be empty here.
    if (thinking)
        return thinking->effort;
    return std::nullopt;
}

cc::ChatOptions build_byok_chat_options(ByokOptionsInput const& input)
{
    cc::ChatOptions options;
    options.temperature = static_cast<double>(input.temperature);
    options.max_tokens = input.max_tokens;
    // Only the type "json_object" turns on JSON mode; with another type, such as "json_schema", it
    // is off.
    if (input.response_format && input.response_format->is_object()) {
        auto type = input.response_format->find("type");
        options.json_mode = type != input.response_format->end() && type->is_string() && *type == "json_object";
    }
    if (input.tool_choice) {
        auto const& choice = *input.tool_choice;
        // Comparing a JSON value of another type with text gives false, so an object falls through
        // to the last branch. There each contains test must come before the matching [] access,
        // because [] on a const object requires the key to exist. A choice that fits no branch
        // leaves the option at its default.
        if (choice == "required")
            options.tool_choice = cc::ToolChoiceRequired{};
        else if (choice == "auto")
            options.tool_choice = cc::ToolChoiceAuto{};
        else if (choice == "none")
            options.tool_choice = cc::ToolChoiceNone{};
        else if (choice.is_object() && choice.contains("function") && choice["function"].is_object() &&
                 choice["function"].contains("name") && choice["function"]["name"].is_string())
            options.tool_choice = cc::ToolChoiceFunction{choice["function"]["name"].get<std::string>()};
    }
    if (input.effort)
        options.reasoning_effort = chat_client_effort(*input.effort);
    options.normalize_reasoning = true;
    return options;
}

Result<cc::ChatRequest> build_byok_chat_request(std::vector<LlmMessage> const& messages,
                                                std::optional<std::vector<json>> const& tools, bool strict_tools,
                                                cc::ChatOptions options)
{
    cc::ChatRequest request;
    for (auto const& message : messages)
        request.messages.push_back(TRY(convert_llm_message(message)));
    // An absent list and an empty one give the same request here.
    if (tools)
        for (auto const& tool : *tools)
            request.tools.push_back(TRY(convert_tool_definition(tool, strict_tools)));
    request.options = std::move(options);
    return request;
}

} // namespace tarvex::llm
