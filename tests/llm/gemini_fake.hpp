#pragma once
// generateContent as a fake provider reads and writes it: shared by the Gemini family and
// Vertex's Google publisher.

#include <gtest/gtest.h>

#include "llm/chat_conformance.hpp"

namespace tarvex::testing::conformance {

// Reads the body of a generateContent request the way the API does; model and delivery are in
// the URL and are left to the caller.
inline SeenChat read_generate_content(json const& body)
{
    SeenChat seen;
    if (body.contains("systemInstruction"))
        for (auto const& part : body["systemInstruction"].at("parts"))
            seen.messages.push_back({"system", part.at("text").get<std::string>(), {}, {}});
    std::string last_role;
    for (auto const& turn : body.at("contents")) {
        auto role = turn.at("role").get<std::string>();
        EXPECT_TRUE(role == "user" || role == "model") << role;
        EXPECT_NE(role, last_role) << "turns alternate";
        last_role = role;
        for (auto const& part : turn.at("parts")) {
            if (part.contains("functionResponse")) {
                auto const& response = part["functionResponse"];
                EXPECT_TRUE(response.at("response").is_object());
                seen.messages.push_back({"tool", response.at("response").dump(), {}, response.at("name").get<std::string>()});
            } else if (part.contains("functionCall")) {
                auto const& call = part["functionCall"];
                EXPECT_TRUE(call.at("args").is_object());
                if (seen.messages.empty() || seen.messages.back().role != "assistant")
                    seen.messages.push_back({"assistant", "", {}, {}});
                seen.messages.back().calls.push_back({"", call.at("name").get<std::string>(), call.at("args").dump()});
            } else if (role == "model") {
                if (seen.messages.empty() || seen.messages.back().role != "assistant")
                    seen.messages.push_back({"assistant", "", {}, {}});
                seen.messages.back().text += part.at("text").get<std::string>();
            } else {
                seen.messages.push_back({"user", part.at("text").get<std::string>(), {}, {}});
            }
        }
    }
    if (body.contains("tools"))
        for (auto const& group : body["tools"])
            for (auto const& declaration : group.at("functionDeclarations"))
                seen.tool_names.push_back(declaration.at("name").get<std::string>());
    return seen;
}

inline json gemini_response_json(Answer const& answer)
{
    auto parts = json::array();
    for (auto const& part : answer.parts) {
        if (auto const* text = std::get_if<cc::TextPart>(&part))
            parts.push_back({{"text", text->text}});
        else if (auto const* reasoning = std::get_if<cc::ReasoningPart>(&part))
            parts.push_back({{"text", reasoning->text}, {"thought", true}});
        else {
            auto const& call = std::get<cc::ToolCallPart>(part);
            parts.push_back({{"functionCall", {{"id", call.call_id}, {"name", call.name}, {"args", json::parse(call.arguments_json)}}}});
        }
    }
    json usage{{"promptTokenCount", 5}, {"candidatesTokenCount", 2}, {"totalTokenCount", 7}};
    if (answer.usage)
        usage = {{"promptTokenCount", answer.usage->prompt},
                 {"cachedContentTokenCount", answer.usage->cached},
                 {"candidatesTokenCount", answer.usage->completion},
                 {"totalTokenCount", answer.usage->prompt + answer.usage->completion}};
    // A call ends the turn with STOP as well; the caller tells a call by its parts.
    return {{"candidates", {{{"content", {{"role", "model"}, {"parts", parts}}}, {"finishReason", "STOP"}, {"index", 0}}}},
            {"usageMetadata", usage},
            {"modelVersion", "model-under-test"}};
}

inline WireReply google_error(unsigned status, std::string const& message)
{
    auto state = status == 401 ? "UNAUTHENTICATED" : "RESOURCE_EXHAUSTED";
    return WireReply::json_body(status, {{"error", {{"code", status}, {"message", message}, {"status", state}}}});
}

// The parts that the Gemini API and Vertex's Google publisher share.
inline Family gemini_wire_family()
{
    Family family;
    family.links = Family::Link::FunctionName;
    family.stop_word = "STOP";
    family.tool_stop_word = "STOP";
    family.answer = [](Answer const& answer) { return WireReply::json_body(200, gemini_response_json(answer)); };
    family.error = google_error;
    return family;
}

} // namespace tarvex::testing::conformance
