// The Gemini family of the chat client: the conformance table against a fake that reads
// generateContent as documented, and the body rules of its own.

#include <gtest/gtest.h>

#include "llm/chat_client/gemini.hpp"
#include "llm/gemini_fake.hpp"
#include "storage/storage_fixture.hpp"

namespace tarvex::testing::conformance {
namespace {

constexpr std::string_view key = "AIzaTest-0123456789abcdef";

Family gemini_family()
{
    Family family = gemini_wire_family();
    family.name = "gemini";
    family.secret = std::string(key);
    family.target = [](std::string const& base, std::string model) {
        return cc::ServiceTarget{cc::ChatAdapter::Gemini, std::move(model), base + "/v1beta/",
                                 cc::ApiKeyAuth{std::string(key)}};
    };
    family.read_chat = [](CloudRequest const& request, std::string const& secret) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(header_of(request, "x-goog-api-key"), secret);
        EXPECT_EQ(query_of(request).find("key="), std::string::npos) << "the key stays out of the URL";
        auto seen = read_generate_content(json_of(request));
        std::string const prefix = "/v1beta/models/";
        auto path = path_of(request);
        EXPECT_TRUE(path.starts_with(prefix)) << path;
        auto colon = path.rfind(':');
        seen.model = path.substr(prefix.size(), colon - prefix.size());
        seen.streamed = path.substr(colon) == ":streamGenerateContent";
        EXPECT_TRUE(seen.streamed || path.substr(colon) == ":generateContent") << path;
        return seen;
    };
    family.models = [](CloudRequest const& request, std::vector<std::string> const& names, std::string const& secret) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(path_of(request), "/v1beta/models");
        EXPECT_EQ(header_of(request, "x-goog-api-key"), secret);
        // Two pages, and an embedding model that cannot chat.
        bool second = query_of(request).find("pageToken=next") != std::string::npos;
        auto models = json::array();
        for (std::size_t i = second ? 3 : 0; i < (second ? names.size() : 3); ++i)
            models.push_back({{"name", "models/" + names[i]}, {"supportedGenerationMethods", {"generateContent"}}});
        models.push_back({{"name", "models/embedder"}, {"supportedGenerationMethods", {"embedContent"}}});
        json page{{"models", models}};
        if (!second)
            page["nextPageToken"] = "next";
        return json_answer(200, page);
    };
    return family;
}

TEST(GeminiConformance, Table) { run_chat_conformance(gemini_family()); }

TEST(GeminiBody, OptionsAndTurnsOnTheWire)
{
    cc::ChatRequest request;
    cc::ChatMessage user;
    user.role = cc::ChatRole::User;
    user.text = "Hi";
    cc::ChatMessage calls;
    calls.role = cc::ChatRole::Assistant;
    calls.parts = {cc::ToolCallPart{"a", "f", R"({"x":1})"}, cc::ToolCallPart{"b", "g", "[1]"}};
    cc::ChatMessage first;
    first.role = cc::ChatRole::Tool;
    first.tool_call_id = "a";
    first.text = "plain words";
    cc::ChatMessage second = first;
    second.tool_call_id = "b";
    second.text = R"({"ok":true})";
    request.messages = {user, calls, first, second};
    request.options.json_mode = true;
    request.options.max_tokens = 8;
    request.options.temperature = 0.0;
    request.options.reasoning_effort = cc::ReasoningEffort::Low;
    request.options.tool_choice = cc::ToolChoiceFunction{"f"};
    auto body = json::parse(llm::chat_client::gemini::chat_body(request));
    EXPECT_EQ(body["generationConfig"], json::parse(R"({"temperature":0.0,"maxOutputTokens":8,
        "responseMimeType":"application/json","thinkingConfig":{"thinkingBudget":1024,"includeThoughts":true}})"));
    EXPECT_EQ(body["toolConfig"], json::parse(R"({"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["f"]}})"));
    ASSERT_EQ(body["contents"].size(), 3u);
    EXPECT_EQ(body["contents"][1]["parts"][1]["functionCall"]["args"], json::parse(R"({"value":[1]})"))
        << "args must be an object";
    // Both answers in one user turn, each named after the function of its call.
    EXPECT_EQ(body["contents"][2], json::parse(R"({"role":"user","parts":[
        {"functionResponse":{"name":"f","response":{"result":"plain words"}}},
        {"functionResponse":{"name":"g","response":{"ok":true}}}]})"));
    EXPECT_FALSE(body.contains("systemInstruction"));
}

TEST(GeminiReply, BlockedPromptsUsageAndBadBodies)
{
    namespace ge = llm::chat_client::gemini;
    auto blocked = ge::chat_response(R"({"promptFeedback":{"blockReason":"SAFETY"},"usageMetadata":{"promptTokenCount":4}})",
                                     true, {});
    ASSERT_TRUE(blocked);
    EXPECT_TRUE(blocked->parts.empty());
    EXPECT_EQ(blocked->stop_reason, "SAFETY");
    ASSERT_TRUE(blocked->usage);
    EXPECT_EQ(blocked->usage->completion_tokens, std::nullopt);

    auto thinking = ge::chat_response(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"a"},
        {"functionCall":{"name":"f","args":{}}},{"functionCall":{"name":"f"}}]},"finishReason":"STOP"}],
        "usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":3,"thoughtsTokenCount":7,"totalTokenCount":20}})",
                                      true, {});
    ASSERT_TRUE(thinking);
    ASSERT_EQ(thinking->parts.size(), 3u);
    EXPECT_EQ(std::get<cc::ToolCallPart>(thinking->parts[1]).call_id, "call_0") << "calls without ids stay apart";
    EXPECT_EQ(std::get<cc::ToolCallPart>(thinking->parts[2]).call_id, "call_1");
    EXPECT_EQ(std::get<cc::ToolCallPart>(thinking->parts[2]).arguments_json, "{}");
    ASSERT_TRUE(thinking->usage);
    EXPECT_EQ(thinking->usage->completion_tokens, 10) << "thoughts count as completion";
    ASSERT_TRUE(thinking->usage->completion_tokens_details);
    EXPECT_EQ(thinking->usage->completion_tokens_details->reasoning_tokens, 7);

    for (auto bad : {"<html>", "{}", R"({"candidates":"x"})"}) {
        auto refused = ge::chat_response(bad, false, {});
        EXPECT_FALSE(refused) << bad;
    }
}

} // namespace
} // namespace tarvex::testing::conformance

namespace tarvex::testing::conformance {
namespace {

TEST(GeminiWire, AModelNameStaysOneSegmentOfThePath)
{
    Runtime runtime{2, 1};
    FakeCloud cloud([](CloudRequest const&) { return json_answer(200, gemini_response_json({{cc::TextPart{"ok"}}, false, {}})); });
    struct Case {
        cc::ChatAdapter adapter;
        std::string model;
        std::string endpoint;
        std::string path;
    };
    for (auto const& c : {Case{cc::ChatAdapter::Gemini, "../files?x=1#y", "/v1beta/", "/v1beta/models/..%2Ffiles%3Fx%3D1%23y:generateContent"},
                          Case{cc::ChatAdapter::Vertex, "gemini/../../x", "/v1/p/", "/v1/p/publishers/google/models/gemini%2F..%2F..%2Fx:generateContent"},
                          Case{cc::ChatAdapter::Vertex, "claude-x@2025", "/v1/p/", "/v1/p/publishers/anthropic/models/claude-x@2025:rawPredict"}}) {
        SCOPED_TRACE(c.model);
        cc::ServiceTarget target{c.adapter, c.model, cloud.base() + c.endpoint, cc::ApiKeyAuth{std::string(key)}};
        cc::ChatRequest request;
        request.messages = {cc::ChatMessage{cc::ChatRole::User, {}, "", "Hi"}};
        (void)run(runtime, cc::chat(runtime, target, request, {}));
        ASSERT_FALSE(cloud.requests().empty());
        EXPECT_EQ(cloud.requests().back().target, c.path);
    }
}

} // namespace
} // namespace tarvex::testing::conformance
