#pragma once
// The Messages API as a fake provider reads and writes it: shared by the Anthropic family and
// Vertex's Anthropic publisher.

#include <gtest/gtest.h>

#include "llm/chat_conformance.hpp"

namespace tarvex::testing::conformance {

inline SeenMessage seen_block(std::string const& role, json const& block)
{
    SeenMessage seen{role, "", {}, {}};
    auto type = block.value("type", "");
    if (type == "text")
        seen.text = block.value("text", "");
    else if (type == "tool_use")
        seen.calls.push_back({block.value("id", ""), block.value("name", ""), block.at("input").dump()});
    else if (type == "tool_result") {
        seen.role = "tool";
        seen.answers = block.value("tool_use_id", "");
        seen.text = block.at("content").get<std::string>();
    } else
        ADD_FAILURE() << "unexpected block " << block.dump();
    return seen;
}

// Reads a Messages request the way the API does.
inline SeenChat read_messages_body(json const& body)
{
    SeenChat seen;
    seen.model = body.value("model", "");
    seen.streamed = body.value("stream", false);
    EXPECT_TRUE(body.contains("max_tokens") && body["max_tokens"].is_number_unsigned()) << "max_tokens is required";
    if (body.contains("system"))
        seen.messages.push_back({"system", body["system"].get<std::string>(), {}, {}});
    std::string last_role;
    for (auto const& turn : body.at("messages")) {
        auto role = turn.at("role").get<std::string>();
        EXPECT_NE(role, last_role) << "turns alternate";
        last_role = role;
        for (auto const& block : turn.at("content")) {
            auto piece = seen_block(role, block);
            // One assistant turn of text and calls reads as one message.
            if (role == "assistant" && !seen.messages.empty() && seen.messages.back().role == "assistant") {
                seen.messages.back().text += piece.text;
                for (auto& call : piece.calls)
                    seen.messages.back().calls.push_back(call);
            } else
                seen.messages.push_back(piece);
        }
    }
    if (body.contains("tools"))
        for (auto const& tool : body["tools"]) {
            EXPECT_TRUE(tool.contains("input_schema"));
            seen.tool_names.push_back(tool.at("name").get<std::string>());
        }
    return seen;
}

inline json anthropic_usage_json(std::optional<Tokens> const& tokens)
{
    if (!tokens)
        return {{"input_tokens", 5}, {"output_tokens", 2}};
    // input_tokens leaves out what was read from the cache.
    return {{"input_tokens", tokens->prompt - tokens->cached},
            {"cache_read_input_tokens", tokens->cached},
            {"cache_creation_input_tokens", 0},
            {"output_tokens", tokens->completion}};
}

inline json message_json(Answer const& answer)
{
    auto content = json::array();
    for (auto const& part : answer.parts) {
        if (auto const* text = std::get_if<cc::TextPart>(&part))
            content.push_back({{"type", "text"}, {"text", text->text}});
        else if (auto const* reasoning = std::get_if<cc::ReasoningPart>(&part))
            content.push_back({{"type", "thinking"}, {"thinking", reasoning->text}, {"signature", "c2ln"}});
        else {
            auto const& call = std::get<cc::ToolCallPart>(part);
            content.push_back({{"type", "tool_use"}, {"id", call.call_id}, {"name", call.name},
                               {"input", json::parse(call.arguments_json)}});
        }
    }
    return {{"id", "msg_1"},
            {"type", "message"},
            {"role", "assistant"},
            {"model", "model-under-test"},
            {"content", content},
            {"stop_reason", answer.wants_tool ? "tool_use" : "end_turn"},
            {"stop_sequence", nullptr},
            {"usage", anthropic_usage_json(answer.usage)}};
}

// The typed events of the same answer: text and input arrive in two deltas each, a ping in
// between; message_stop last.
inline std::vector<std::string> message_events(Answer const& answer)
{
    auto usage = anthropic_usage_json(answer.usage);
    auto output = usage["output_tokens"];
    usage["output_tokens"] = 1;
    std::vector<std::string> events{
        sse_event("message_start", {{"type", "message_start"},
                                    {"message", {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"},
                                                 {"content", json::array()}, {"model", "model-under-test"},
                                                 {"stop_reason", nullptr}, {"usage", usage}}}}),
        sse_event("ping", {{"type", "ping"}})};
    auto halves = [](std::string const& text) {
        return std::pair(text.substr(0, text.size() / 2), text.substr(text.size() / 2));
    };
    int index = 0;
    for (auto const& part : answer.parts) {
        json start;
        std::vector<json> deltas;
        if (auto const* text = std::get_if<cc::TextPart>(&part)) {
            start = {{"type", "text"}, {"text", ""}};
            auto [first, second] = halves(text->text);
            deltas = {{{"type", "text_delta"}, {"text", first}}, {{"type", "text_delta"}, {"text", second}}};
        } else if (auto const* reasoning = std::get_if<cc::ReasoningPart>(&part)) {
            start = {{"type", "thinking"}, {"thinking", ""}};
            auto [first, second] = halves(reasoning->text);
            deltas = {{{"type", "thinking_delta"}, {"thinking", first}},
                      {{"type", "thinking_delta"}, {"thinking", second}},
                      {{"type", "signature_delta"}, {"signature", "c2ln"}}};
        } else {
            auto const& call = std::get<cc::ToolCallPart>(part);
            start = {{"type", "tool_use"}, {"id", call.call_id}, {"name", call.name}, {"input", json::object()}};
            auto [first, second] = halves(json::parse(call.arguments_json).dump());
            deltas = {{{"type", "input_json_delta"}, {"partial_json", first}},
                      {{"type", "input_json_delta"}, {"partial_json", second}}};
        }
        events.push_back(sse_event("content_block_start",
                                   {{"type", "content_block_start"}, {"index", index}, {"content_block", start}}));
        for (auto const& delta : deltas)
            events.push_back(sse_event("content_block_delta",
                                       {{"type", "content_block_delta"}, {"index", index}, {"delta", delta}}));
        events.push_back(sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
        ++index;
    }
    events.push_back(sse_event("message_delta", {{"type", "message_delta"},
                                                 {"delta", {{"stop_reason", answer.wants_tool ? "tool_use" : "end_turn"},
                                                            {"stop_sequence", nullptr}}},
                                                 {"usage", {{"output_tokens", output}}}}));
    events.push_back(sse_event("message_stop", {{"type", "message_stop"}}));
    return events;
}

inline CloudAnswer anthropic_error(int status, std::string const& message)
{
    auto type = status == 401 ? "authentication_error" : "rate_limit_error";
    return json_answer(status, {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

} // namespace tarvex::testing::conformance
