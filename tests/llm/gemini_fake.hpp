/*
 * Translates between Google's JSON and the neutral chat types of the conformance tests, in both
 * directions. A request body is flattened into a SeenChat, with its shape checked on the way. An
 * Answer goes out either as one response or as a list of stream events, and both are built from
 * the same part, chunk and usage helpers, so the two deliveries carry the same content.
 * gemini_wire_family ties the answering side together in a Family; reading a request is a separate
 * call. Nothing is kept between calls.
 */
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
    // The body is const, so a member that may be absent is tested before operator[] is used; at()
    // throws where the member is required. System parts come first in the result, one message
    // each.
    if (body.contains("systemInstruction"))
        for (auto const& part : body["systemInstruction"].at("parts"))
            seen.messages.push_back({"system", part.at("text").get<std::string>(), {}, {}});
    std::string last_role;
    for (auto const& turn : body.at("contents")) {
        auto role = turn.at("role").get<std::string>();
        EXPECT_TRUE(role == "user" || role == "model") << role;
        // The empty start value lets the first turn pass. Two user turns in a row fail here:
        // messages of one role have to be merged into a single turn.
        EXPECT_NE(role, last_role) << "turns alternate";
        last_role = role;
        for (auto const& part : turn.at("parts")) {
            // Function parts are recognised by their member before the role is looked at, since a
            // tool's result has no role of its own and is turned into a "tool" message here.
            if (part.contains("functionResponse")) {
                auto const& response = part["functionResponse"];
                EXPECT_TRUE(response.at("response").is_object());
                seen.messages.push_back({"tool", response.at("response").dump(), {}, response.at("name").get<std::string>()});
            } else if (part.contains("functionCall")) {
                auto const& call = part["functionCall"];
                EXPECT_TRUE(call.at("args").is_object());
                // Text and calls of a model turn gather in one assistant message: the parts "Hi"
                // and a call to f give one message with that text and one call.
                if (seen.messages.empty() || seen.messages.back().role != "assistant")
                    seen.messages.push_back({"assistant", "", {}, {}});
                // The call's id is left empty; calls and results are linked by function name, as
                // the family's links field says.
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
    // Declarations from all groups end up in one flat list, in the order sent.
    if (body.contains("tools"))
        for (auto const& group : body["tools"])
            for (auto const& declaration : group.at("functionDeclarations"))
                seen.tool_names.push_back(declaration.at("name").get<std::string>());
    return seen;
}

inline json gemini_part(cc::ChatPart const& part)
{
    if (auto const* text = std::get_if<cc::TextPart>(&part))
        return {{"text", text->text}};
    if (auto const* reasoning = std::get_if<cc::ReasoningPart>(&part))
        return {{"text", reasoning->text}, {"thought", true}};
    // std::get throws for any other kind of part, so a new kind must be handled above this line.
    auto const& call = std::get<cc::ToolCallPart>(part);
    // Arguments are held as text but sent as an object, so they must be valid JSON or parse
    // throws. The signature sits beside functionCall, not inside it.
    return {{"functionCall", {{"id", call.call_id}, {"name", call.name}, {"args", json::parse(call.arguments_json)}}},
            {"thoughtSignature", "c2ln"}};
}

inline json gemini_usage(std::optional<Tokens> const& tokens)
{
    if (!tokens)
        return {{"promptTokenCount", 5}, {"candidatesTokenCount", 2}, {"totalTokenCount", 7}};
    // Cached tokens are reported but not added to the total: prompt 10, cached 4 and completion 3
    // give 13.
    return {{"promptTokenCount", tokens->prompt},
            {"cachedContentTokenCount", tokens->cached},
            {"candidatesTokenCount", tokens->completion},
            {"totalTokenCount", tokens->prompt + tokens->completion}};
}

inline json gemini_chunk(json parts)
{
    // The envelope has neither finish reason nor usage; the callers add them where the answer
    // ends.
    return {{"candidates", {{{"content", {{"role", "model"}, {"parts", std::move(parts)}}}, {"index", 0}}}},
            {"modelVersion", "model-under-test"}};
}

inline json gemini_response_json(Answer const& answer)
{
    // Made an array from the start, so an answer without parts is sent as [] and not as null.
    auto parts = json::array();
    for (auto const& part : answer.parts)
        parts.push_back(gemini_part(part));
    // A call ends the turn with STOP as well; the caller tells a call by its parts.
    auto response = gemini_chunk(std::move(parts));
    response["candidates"][0]["finishReason"] = "STOP";
    response["usageMetadata"] = gemini_usage(answer.usage);
    return response;
}

// The same answer as streamGenerateContent sends it: a chunk per piece (texts in two), then the
// chunk with the finish reason and the usage.
inline std::vector<std::string> gemini_events(Answer const& answer)
{
    std::vector<std::string> events;
    for (auto const& part : answer.parts) {
        auto piece = gemini_part(part);
        // Reasoning has a text member too and is split like plain text; the copy keeps the thought
        // flag on both halves. A call has none and goes out whole.
        if (piece.contains("text")) {
            auto text = piece["text"].get<std::string>();
            auto first = piece;
            // The cut counts bytes: "hello" becomes "he" and "llo", and a text of one byte gives
            // an empty first half.
            first["text"] = text.substr(0, text.size() / 2);
            piece["text"] = text.substr(text.size() / 2);
            events.push_back(sse_event("", gemini_chunk(json::array({first}))));
        }
        events.push_back(sse_event("", gemini_chunk(json::array({piece}))));
    }
    // The closing chunk holds an empty text, so a reader has to cope with a part that adds
    // nothing.
    auto last = gemini_chunk(json::array({{{"text", ""}}}));
    last["candidates"][0]["finishReason"] = "STOP";
    last["usageMetadata"] = gemini_usage(answer.usage);
    events.push_back(sse_event("", last));
    return events;
}

inline CloudAnswer google_error(int status, std::string const& message)
{
    // Any status other than 401 is labelled RESOURCE_EXHAUSTED, which fits 429; another status
    // needs its own branch.
    auto state = status == 401 ? "UNAUTHENTICATED" : "RESOURCE_EXHAUSTED";
    return json_answer(status, {{"error", {{"code", status}, {"message", message}, {"status", state}}}});
}

// The parts that the Gemini API and Vertex's Google publisher share.
inline Family gemini_wire_family()
{
    Family family;
    // Only what both providers have in common is set; the other fields keep their defaults for the
    // caller to fill. The two stop words are equal, so the finish reason does not reveal a tool
    // call.
    family.links = Family::Link::FunctionName;
    family.stop_word = "STOP";
    family.tool_stop_word = "STOP";
    family.answer = [](Answer const& answer) { return json_answer(200, gemini_response_json(answer)); };
    family.stream_events = gemini_events;
    family.error = google_error;
    return family;
}

} // namespace tarvex::testing::conformance
