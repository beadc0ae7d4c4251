// The Anthropic family of the chat client: the conformance table against a fake that reads the
// Messages API as documented, and the body rules of its own.

#include <gtest/gtest.h>

#include "llm/chat_client/anthropic.hpp"
#include "llm/anthropic_fake.hpp"

namespace tarvex::testing::conformance {
namespace {

constexpr std::string_view key = "sk-ant-test-0123456789abcdef";

Family anthropic_family()
{
    Family family;
    family.name = "anthropic";
    family.stop_word = "end_turn";
    family.tool_stop_word = "tool_use";
    family.secret = std::string(key);
    family.target = [](std::string const& base, std::string model) {
        return cc::ServiceTarget{cc::ChatAdapter::Anthropic, std::move(model), base + "/v1/",
                                 cc::ApiKeyAuth{std::string(key)}};
    };
    family.read_chat = [](CloudRequest const& request, std::string const& secret) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(path_of(request), "/v1/messages");
        EXPECT_EQ(header_of(request, "x-api-key"), secret);
        EXPECT_EQ(header_of(request, "anthropic-version"), "2023-06-01");
        EXPECT_EQ(header_of(request, "authorization"), std::nullopt);
        return read_messages_body(json_of(request));
    };
    family.answer = [](Answer const& answer) { return json_answer(200, message_json(answer)); };
    family.stream_events = message_events;
    family.error = anthropic_error;
    family.models = [](CloudRequest const& request, std::vector<std::string> const& names, std::string const& secret) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(path_of(request), "/v1/models");
        EXPECT_EQ(header_of(request, "x-api-key"), secret);
        // Two pages: the first three names, then the rest after the last id of the first.
        bool second = query_of(request).find("after_id=") != std::string::npos;
        auto data = json::array();
        for (std::size_t i = second ? 3 : 0; i < (second ? names.size() : 3); ++i)
            data.push_back({{"type", "model"}, {"id", names[i]}, {"display_name", names[i]}});
        if (second) {
            EXPECT_NE(query_of(request).find("after_id=" + names[2]), std::string::npos) << request.target;
        }
        return json_answer(200, {{"data", data}, {"has_more", !second}, {"last_id", data.back()["id"]}});
    };
    return family;
}

TEST(AnthropicConformance, Table) { run_chat_conformance(anthropic_family()); }

cc::ChatRequest request_with(cc::ChatOptions options)
{
    cc::ChatRequest request;
    cc::ChatMessage user;
    user.role = cc::ChatRole::User;
    user.text = "Hi";
    request.messages = {user};
    request.options = options;
    return request;
}

TEST(AnthropicBody, OptionsOnTheWire)
{
    namespace an = llm::chat_client::anthropic;
    struct Case {
        std::string name;
        cc::ChatOptions options;
        json expected; // members that must be present with these values
        std::vector<std::string> absent;
    };
    cc::ChatOptions effort;
    effort.reasoning_effort = cc::ReasoningEffort::High;
    effort.temperature = 0.2;
    effort.max_tokens = 100;
    cc::ChatOptions probe;
    probe.temperature = 0.0;
    probe.max_tokens = 8;
    cc::ChatOptions named;
    named.tool_choice = cc::ToolChoiceFunction{"search"};
    cc::ChatOptions required;
    required.tool_choice = cc::ToolChoiceRequired{};
    std::vector<Case> cases{
        {"no bound given", {}, {{"max_tokens", 4096}}, {"temperature", "thinking", "stream"}},
        {"the connection probe", probe, {{"max_tokens", 8}, {"temperature", 0.0}}, {"thinking"}},
        // Thinking takes no temperature and needs room beyond its budget.
        {"high effort", effort, {{"thinking", {{"type", "enabled"}, {"budget_tokens", 16384}}}, {"max_tokens", 16384 + 4096}},
         {"temperature"}},
        {"one tool by name", named, {{"tool_choice", {{"type", "tool"}, {"name", "search"}}}}, {}},
        {"a tool required", required, {{"tool_choice", {{"type", "any"}}}}, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = json::parse(an::chat_body("m", request_with(c.options), an::Dialect::Anthropic, an::Delivery::Whole));
        for (auto const& [member, value] : c.expected.items())
            EXPECT_EQ(body[member], value) << member;
        for (auto const& member : c.absent)
            EXPECT_FALSE(body.contains(member)) << member;
    }
    auto vertex = json::parse(an::chat_body("claude-x", request_with({}), an::Dialect::Vertex, an::Delivery::Streamed));
    EXPECT_FALSE(vertex.contains("model")) << "Vertex names the model in its URL";
    EXPECT_EQ(vertex["anthropic_version"], "vertex-2023-10-16");
    EXPECT_EQ(vertex["stream"], true);
}

TEST(AnthropicBody, ResultsOfParallelCallsFormOneUserTurn)
{
    namespace an = llm::chat_client::anthropic;
    cc::ChatRequest request = request_with({});
    cc::ChatMessage calls;
    calls.role = cc::ChatRole::Assistant;
    calls.parts = {cc::TextPart{"Both."}, cc::ToolCallPart{"a", "f", R"({"x":1})"}, cc::ToolCallPart{"b", "f", "not json"}};
    request.messages.push_back(calls);
    for (auto id : {"a", "b"}) {
        cc::ChatMessage result;
        result.role = cc::ChatRole::Tool;
        result.tool_call_id = id;
        result.text = std::string("r") + id;
        request.messages.push_back(result);
    }
    auto body = json::parse(an::chat_body("m", request, an::Dialect::Anthropic, an::Delivery::Whole));
    ASSERT_EQ(body["messages"].size(), 3u);
    EXPECT_EQ(body["messages"][1]["content"][2]["input"], json({{"value", "not json"}}))
        << "tool_use input must be an object";
    EXPECT_EQ(body["messages"][2], json::parse(R"({"role":"user","content":[
        {"type":"tool_result","tool_use_id":"a","content":"ra"},
        {"type":"tool_result","tool_use_id":"b","content":"rb"}]})"));
}

TEST(AnthropicReply, BlocksUsageAndBadBodies)
{
    namespace an = llm::chat_client::anthropic;
    auto reply = an::chat_response(R"({"content":[{"type":"redacted_thinking","data":"x"},{"type":"text","text":"<think>p</think>\n\nA"}],"stop_reason":"max_tokens","usage":{"input_tokens":3,"cache_creation_input_tokens":4,
        "cache_read_input_tokens":5,"output_tokens":6,"cache_creation":{"ephemeral_5m_input_tokens":4,"ephemeral_1h_input_tokens":0}}})",
                                   true, {});
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->parts.size(), 2u) << "redacted thinking has no text to show";
    EXPECT_EQ(std::get<cc::ReasoningPart>(reply->parts[0]).text, "p");
    EXPECT_EQ(std::get<cc::TextPart>(reply->parts[1]).text, "A");
    EXPECT_EQ(reply->stop_reason, "max_tokens");
    ASSERT_TRUE(reply->usage);
    EXPECT_EQ(reply->usage->prompt_tokens, 12);
    EXPECT_EQ(reply->usage->total_tokens, 18);
    ASSERT_TRUE(reply->usage->prompt_tokens_details);
    EXPECT_EQ(reply->usage->prompt_tokens_details->cache_creation_tokens, 4);
    EXPECT_EQ(reply->usage->prompt_tokens_details->cached_tokens, 5);
    ASSERT_TRUE(reply->usage->prompt_tokens_details->cache_creation_details);
    EXPECT_EQ(reply->usage->prompt_tokens_details->cache_creation_details->ephemeral_5m_tokens, 4);

    for (auto bad : {"not json", R"({"content":"text"})", "[]"}) {
        auto refused = an::chat_response(bad, false, {std::string(key)});
        ASSERT_FALSE(refused) << bad;
        EXPECT_NE(refused.error().message().find("invalid response body"), std::string::npos);
    }
}

} // namespace
} // namespace tarvex::testing::conformance
