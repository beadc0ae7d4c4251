// The Bedrock, Cohere, Ollama and OpenAI-compatible families of the chat client against
// providers on 127.0.0.1 that check each request's wire and answer as the provider documents.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/json.hpp"
#include "llm/chat_client/chat_client.hpp"
#include "llm/chat_client/sigv4.hpp"
#include "llm/error_class.hpp"
#include "llm/bedrock_fake.hpp"
#include "llm/event_stream_frames.hpp"
#include "llm/stream_event_text.hpp"
#include "storage/storage_fixture.hpp"
#include "support/fake_cloud.hpp"

namespace tarvex::testing {
namespace {

using namespace llm::chat_client;
using nlohmann::json;

constexpr std::string_view key = "secret-key-0123456789";

std::string describe_reply(ChatResponse const& response)
{
    std::string out;
    for (auto const& part : response.parts) {
        if (!out.empty())
            out += " ";
        if (auto const* text = std::get_if<TextPart>(&part))
            out += "text:" + text->text;
        else if (auto const* reasoning = std::get_if<ReasoningPart>(&part))
            out += "reasoning:" + reasoning->text;
        else if (auto const* call = std::get_if<ToolCallPart>(&part))
            out += "tool:" + call->call_id + "|" + call->name + "|" + call->arguments_json;
    }
    if (response.stop_reason)
        out += " stop:" + *response.stop_reason;
    if (auto const& usage = response.usage) {
        out += " usage:" + std::to_string(usage->prompt_tokens.value_or(-9)) + "/" +
               std::to_string(usage->completion_tokens.value_or(-9)) + "/" +
               std::to_string(usage->total_tokens.value_or(-9));
        if (usage->prompt_tokens_details)
            out += "/cached:" + std::to_string(usage->prompt_tokens_details->cached_tokens.value_or(-9));
    }
    return out;
}

// A conversation with every kind of turn: system, user, an assistant that reasoned, spoke and
// called a tool, the tool's answer, and the next question.
ChatRequest conversation()
{
    ChatRequest request;
    request.messages.push_back(ChatMessage{ChatRole::System, {}, "", "Be brief."});
    request.messages.push_back(ChatMessage{ChatRole::User, {}, "", "Weather?"});
    request.messages.push_back(ChatMessage{
        ChatRole::Assistant,
        {ReasoningPart{"look it up"}, TextPart{"Checking."}, ToolCallPart{"call_1", "weather", R"({"city":"Oslo"})"}},
        "",
        ""});
    request.messages.push_back(ChatMessage{ChatRole::Tool, {}, "call_1", "rain"});
    request.messages.push_back(ChatMessage{ChatRole::User, {}, "", "Umbrella?"});
    request.tools.push_back(ChatTool{"weather", "Weather of a city", R"({"type":"object"})", false});
    request.options.temperature = 0.5;
    request.options.max_tokens = 64;
    return request;
}

ChatRequest hello(bool normalize = true)
{
    ChatRequest request;
    request.messages.push_back(ChatMessage{ChatRole::User, {}, "", "hi"});
    request.options.normalize_reasoning = normalize;
    return request;
}

std::vector<BodyPiece> pieces_of(std::string const& body, std::size_t size)
{
    std::vector<BodyPiece> pieces;
    for (std::size_t at = 0; at < body.size(); at += size)
        pieces.push_back({body.substr(at, size)});
    return pieces;
}

class ChatFamilies : public ::testing::Test {
protected:
    ServiceTarget target(ChatAdapter adapter, std::string model, std::string path = "/") const
    {
        ServiceTarget t;
        t.adapter = adapter;
        t.model = std::move(model);
        t.endpoint = cloud.base() + path;
        t.auth = ApiKeyAuth{std::string(key)};
        return t;
    }
    Result<ChatResponse> chat_once(ServiceTarget t, ChatRequest request = hello())
    {
        return run(runtime, chat(runtime, std::move(t), std::move(request), options));
    }
    std::string reply(ServiceTarget t, ChatRequest request = hello())
    {
        auto answered = chat_once(std::move(t), std::move(request));
        return answered ? describe_reply(*answered) : "error:" + answered.error().message();
    }
    std::vector<std::string> stream_all(ServiceTarget t, ChatRequest request = hello())
    {
        return run(runtime, [](Runtime& rt, ServiceTarget t, ChatRequest request,
                               ClientOptions options) -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> lines;
            auto opened = co_await stream_chat(rt, std::move(t), std::move(request), options);
            if (!opened) {
                lines.push_back("failed:" + opened.error().message());
                co_return lines;
            }
            auto stream = std::move(*opened);
            while (auto event = co_await stream->next())
                lines.push_back(describe(*event));
            co_return lines;
        }(runtime, std::move(t), std::move(request), options));
    }
    std::string models(ServiceTarget t)
    {
        auto listed = run(runtime, list_models(runtime, std::move(t), options));
        if (!listed)
            return "error:" + listed.error().message();
        std::string out;
        for (auto const& name : *listed)
            out += (out.empty() ? "" : ",") + name;
        return out;
    }
    void answer(CloudAnswer reply)
    {
        cloud.set_handler([reply](CloudRequest const&) { return reply; });
    }
    void stream_answer(std::vector<BodyPiece> pieces, std::string content_type,
                       StreamEnding ending = StreamEnding::Finish)
    {
        CloudAnswer reply;
        reply.content_type = std::move(content_type);
        reply.pieces = std::move(pieces);
        reply.ending = ending;
        answer(reply);
    }
    CloudRequest last() const { return cloud.requests().back(); }

    Runtime runtime{2, 2};
    ClientOptions options{std::chrono::milliseconds(5'000), std::chrono::milliseconds(10'000)};
    FakeCloud cloud{[](CloudRequest const&) { return json_answer(500, {}); }};
};

// ---- OpenAI-compatible providers ------------------------------------------------------------

TEST_F(ChatFamilies, CompatibleProvidersSpeakTheOpenAiWireWithTheirReplyQuirks)
{
    struct Case {
        ChatAdapter adapter;
        json message;
        std::string expected;
    };
    Case cases[] = {
        {ChatAdapter::DeepSeek, {{"role", "assistant"}, {"content", "4"}, {"reasoning_content", "2+2"}},
         "reasoning:2+2 text:4"},
        {ChatAdapter::OpenRouter, {{"role", "assistant"}, {"content", "4"}, {"reasoning", "adding"}},
         "reasoning:adding text:4"},
        {ChatAdapter::Groq, {{"role", "assistant"}, {"content", "<think>sum</think>\n\n4"}}, "reasoning:sum text:4"},
        {ChatAdapter::Xai, {{"role", "assistant"}, {"content", "4"}, {"reasoning_content", "r"}}, "reasoning:r text:4"},
        {ChatAdapter::Together, {{"role", "assistant"}, {"content", "4"}}, "text:4"},
        {ChatAdapter::Fireworks, {{"role", "assistant"}, {"content", "4"}}, "text:4"},
    };
    for (auto const& c : cases) {
        answer(json_answer(200, {{"choices", {{{"message", c.message}, {"finish_reason", "stop"}}}},
                                 {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 1}}}}));
        EXPECT_EQ(reply(target(c.adapter, "m1", "/v1/")), c.expected + " stop:stop usage:3/1/-9")
            << static_cast<int>(c.adapter);
        EXPECT_EQ(last().target, "/v1/chat/completions");
        EXPECT_EQ(last().header("authorization"), "Bearer " + std::string(key));
        EXPECT_EQ(last().json()["model"], "m1");
    }
}

TEST_F(ChatFamilies, CompatibleModelListsInBothForms)
{
    answer(json_answer(200, {{"object", "list"}, {"data", {{{"id", "b"}}, {{"id", "a"}}}}}));
    EXPECT_EQ(models(target(ChatAdapter::Groq, "", "/openai/v1/")), "b,a");
    EXPECT_EQ(last().target, "/openai/v1/models");
    answer(json_answer(200, json::array({{{"id", "meta/llama"}, {"type", "chat"}}, {{"id", "x"}}})));
    EXPECT_EQ(models(target(ChatAdapter::Together, "", "/v1/")), "meta/llama,x");
    answer(json_answer(200, {{"models", json::array()}}));
    EXPECT_TRUE(models(target(ChatAdapter::Fireworks, "")).starts_with("error:invalid response body"));
}

TEST_F(ChatFamilies, CompatibleStreamsCarryDeepSeekReasoning)
{
    auto chunk = [](json delta) {
        return "data: " + json{{"choices", {{{"index", 0}, {"delta", std::move(delta)}}}}}.dump() + "\n\n";
    };
    stream_answer(pieces_of(chunk({{"reasoning_content", "think"}}) + chunk({{"content", "ok"}}) + "data: [DONE]\n\n", 5),
                  "text/event-stream");
    EXPECT_EQ(stream_all(target(ChatAdapter::DeepSeek, "deepseek-reasoner")),
              (std::vector<std::string>{"start", "reasoning:think", "text:ok", "end"}));
}

// ---- Cohere -----------------------------------------------------------------------------------

TEST_F(ChatFamilies, CohereRequestWire)
{
    answer(json_answer(200, {{"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "Yes"}}}}}}}));
    auto request = conversation();
    request.options.tool_choice = ToolChoiceFunction{"weather"};
    request.tools.push_back(ChatTool{"other", std::nullopt, std::nullopt, false});
    ASSERT_EQ(reply(target(ChatAdapter::Cohere, "command-r-plus"), request), "text:Yes");
    auto seen = last();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/v2/chat");
    EXPECT_EQ(seen.header("authorization"), "Bearer " + std::string(key));
    EXPECT_EQ(seen.json(), json::parse(R"({
        "model": "command-r-plus", "stream": false, "temperature": 0.5, "max_tokens": 64,
        "messages": [
            {"role": "system", "content": "Be brief."},
            {"role": "user", "content": "Weather?"},
            {"role": "assistant", "tool_plan": "Checking.", "tool_calls": [
                {"id": "call_1", "type": "function", "function": {"name": "weather", "arguments": "{\"city\":\"Oslo\"}"}}]},
            {"role": "tool", "tool_call_id": "call_1", "content": "rain"},
            {"role": "user", "content": "Umbrella?"}],
        "tool_choice": "REQUIRED",
        "tools": [{"type": "function", "function": {"name": "weather", "description": "Weather of a city",
                                                     "parameters": {"type": "object"}}}]})"));
}

TEST_F(ChatFamilies, CohereReplies)
{
    answer(json_answer(200, R"({"id": "r", "finish_reason": "TOOL_CALL",
        "message": {"role": "assistant", "tool_plan": "I will look",
            "content": [{"type": "thinking", "thinking": "plan"}, {"type": "text", "text": "Let me "}, {"type": "text", "text": "check"}],
            "tool_calls": [{"id": "t1", "type": "function", "function": {"name": "weather", "arguments": "{\"city\": \"Oslo\"}"}}]},
        "usage": {"billed_units": {"input_tokens": 1, "output_tokens": 2}, "tokens": {"input_tokens": 10, "output_tokens": 5}}})"_json));
    EXPECT_EQ(reply(target(ChatAdapter::Cohere, "c")),
              "reasoning:plan text:Let me  text:check tool:t1|weather|{\"city\":\"Oslo\"} stop:TOOL_CALL usage:10/5/15");
    answer(json_answer(200, R"({"message": {"content": [{"type": "text", "text": "<think>a</think>b"}]},
        "usage": {"billed_units": {"input_tokens": 7, "output_tokens": 1}}})"_json));
    EXPECT_EQ(reply(target(ChatAdapter::Cohere, "c")), "reasoning:a text:b usage:7/1/8");
    answer(json_answer(401, {{"id", "x"}, {"message", "invalid api token " + std::string(key)}}));
    auto refused = chat_once(target(ChatAdapter::Cohere, "c"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "HTTP 401: invalid api token ***");
    EXPECT_EQ(llm::classify_llm_http_error(refused.error()), "authentication");
}

TEST_F(ChatFamilies, CohereModelsAndStream)
{
    answer(json_answer(200, {{"models", {{{"name", "command-a"}}, {{"name", "command-r"}}}}, {"next_page_token", nullptr}}));
    EXPECT_EQ(models(target(ChatAdapter::Cohere, "")), "command-a,command-r");
    EXPECT_EQ(last().target, "/v1/models?endpoint=chat&page_size=1000");
    EXPECT_EQ(last().header("authorization"), "Bearer " + std::string(key));

    auto event = [](std::string type, json payload) {
        payload["type"] = type;
        return "event: " + type + "\ndata: " + payload.dump() + "\n\n";
    };
    std::string body =
        event("message-start", R"({"id": "m", "delta": {"message": {"role": "assistant"}}})"_json) +
        event("content-delta", R"({"index": 0, "delta": {"message": {"content": {"thinking": "hm"}}}})"_json) +
        event("content-delta", R"({"index": 0, "delta": {"message": {"content": {"text": "Hi"}}}})"_json) +
        event("citation-start", R"({"index": 0})"_json) + "data: not json\n\n" +
        event("tool-call-start", R"({"index": 0, "delta": {"message": {"tool_calls": {"id": "t1", "type": "function",
            "function": {"name": "weather", "arguments": ""}}}}})"_json) +
        event("tool-call-delta", R"({"index": 0, "delta": {"message": {"tool_calls": {"function": {"arguments": "{\"city\":"}}}}})"_json) +
        event("tool-call-delta", R"({"index": 0, "delta": {"message": {"tool_calls": {"function": {"arguments": "\"Oslo\"}"}}}}})"_json) +
        event("tool-call-end", R"({"index": 0})"_json) +
        event("message-end", R"({"delta": {"finish_reason": "TOOL_CALL",
            "usage": {"tokens": {"input_tokens": 4, "output_tokens": 6}}}})"_json);
    for (std::size_t size : {body.size(), std::size_t{3}}) {
        stream_answer(pieces_of(body, size), "text/event-stream");
        EXPECT_EQ(stream_all(target(ChatAdapter::Cohere, "c")),
                  (std::vector<std::string>{"start", "reasoning:hm", "text:Hi", "tool:t1|weather|{\"city\":\"Oslo\"}",
                                            "end:4/6/10"}))
            << size;
        EXPECT_EQ(last().json()["stream"], true);
        EXPECT_EQ(last().header("accept"), "text/event-stream");
    }
    stream_answer({{event("content-delta", R"({"delta": {"message": {"content": {"text": "Hi"}}}})"_json)}},
                  "text/event-stream", StreamEnding::Cut);
    auto cut = stream_all(target(ChatAdapter::Cohere, "c"));
    ASSERT_EQ(cut.size(), 3u);
    EXPECT_TRUE(cut[2].starts_with("error:HTTP request failed")) << cut[2];
}

// ---- Ollama -----------------------------------------------------------------------------------

TEST_F(ChatFamilies, OllamaRequestWireAndReplies)
{
    answer(json_answer(200, R"({"model": "qwen3", "message": {"role": "assistant", "content": "Take one.",
        "thinking": "it rains", "tool_calls": [{"function": {"name": "weather", "arguments": {"city": "Oslo"}}},
                                               {"function": {"name": "time", "arguments": {}}}]},
        "done": true, "done_reason": "stop", "prompt_eval_count": 26, "eval_count": 298})"_json));
    auto request = conversation();
    request.options.json_mode = true;
    EXPECT_EQ(reply(target(ChatAdapter::Ollama, "qwen3:8b"), request),
              "reasoning:it rains text:Take one. tool:call_0|weather|{\"city\":\"Oslo\"} tool:call_1|time|{} stop:stop "
              "usage:26/298/324");
    auto seen = last();
    EXPECT_EQ(seen.target, "/api/chat");
    EXPECT_EQ(seen.header("authorization"), "Bearer " + std::string(key));
    EXPECT_EQ(seen.json(), json::parse(R"({
        "model": "qwen3:8b", "stream": false, "format": "json",
        "options": {"temperature": 0.5, "num_predict": 64},
        "messages": [
            {"role": "system", "content": "Be brief."},
            {"role": "user", "content": "Weather?"},
            {"role": "assistant", "thinking": "look it up", "content": "Checking.",
             "tool_calls": [{"function": {"name": "weather", "arguments": {"city": "Oslo"}}}]},
            {"role": "tool", "content": "rain", "tool_name": "weather"},
            {"role": "user", "content": "Umbrella?"}],
        "tools": [{"type": "function", "function": {"name": "weather", "description": "Weather of a city",
                                                     "parameters": {"type": "object"}}}]})"));

    // Without a key nothing is sent; "<think>" moves out of answers without thinking.
    auto keyless = target(ChatAdapter::Ollama, "deepseek-r1");
    keyless.auth = NoAuth{};
    answer(json_answer(200, {{"message", {{"role", "assistant"}, {"content", "<think>x</think>y"}}}, {"done", true}}));
    EXPECT_EQ(reply(keyless), "reasoning:x text:y");
    EXPECT_FALSE(last().headers.contains("authorization"));

    answer(json_answer(404, {{"error", "model \"nope\" not found, try pulling it first"}}));
    auto missing = chat_once(keyless);
    ASSERT_FALSE(missing);
    EXPECT_EQ(llm::classify_llm_http_error(missing.error()), "model_unavailable");
}

TEST_F(ChatFamilies, OllamaTagsAndNdjsonStream)
{
    answer(json_answer(200, {{"models", {{{"name", "llama3.2:latest"}, {"model", "llama3.2:latest"}}, {{"name", "qwen3:8b"}}}}}));
    EXPECT_EQ(models(target(ChatAdapter::Ollama, "")), "llama3.2:latest,qwen3:8b");
    EXPECT_EQ(last().target, "/api/tags");
    EXPECT_EQ(last().method, "GET");

    auto line = [](json value) { return value.dump() + "\n"; };
    std::string body = line({{"message", {{"role", "assistant"}, {"content", ""}, {"thinking", "hm"}}}, {"done", false}}) +
                       line({{"message", {{"role", "assistant"}, {"content", "Hel"}}}, {"done", false}}) + "not json\n" +
                       line({{"message", {{"role", "assistant"}, {"content", "lo"}}}, {"done", false}}) +
                       line({{"message", {{"role", "assistant"}, {"content", ""},
                                          {"tool_calls", {{{"function", {{"name", "f"}, {"arguments", {{"a", 1}}}}}}}}}},
                             {"done", false}}) +
                       line({{"message", {{"role", "assistant"}, {"content", ""}}}, {"done", true}, {"done_reason", "stop"},
                             {"prompt_eval_count", 3}, {"eval_count", 4}});
    for (std::size_t size : {body.size(), std::size_t{1}, std::size_t{7}}) {
        stream_answer(pieces_of(body, size), "application/x-ndjson");
        EXPECT_EQ(stream_all(target(ChatAdapter::Ollama, "m")),
                  (std::vector<std::string>{"start", "reasoning:hm", "text:Hel", "text:lo", "tool:call_0|f|{\"a\":1}",
                                            "end:3/4/7"}))
            << size;
        EXPECT_EQ(last().json()["stream"], true);
    }
    // The last line without its newline still counts; an error line ends the stream.
    stream_answer({{line({{"message", {{"content", "a"}}}, {"done", false}}) + R"({"done": true})"}}, "application/x-ndjson");
    EXPECT_EQ(stream_all(target(ChatAdapter::Ollama, "m")), (std::vector<std::string>{"start", "text:a", "end"}));
    stream_answer({{line({{"error", "out of memory " + std::string(key)}})}}, "application/x-ndjson");
    EXPECT_EQ(stream_all(target(ChatAdapter::Ollama, "m")),
              (std::vector<std::string>{"start", "error:stream error: out of memory ***"}));
    // A stream that stops before "done" has no end event.
    stream_answer({{line({{"message", {{"content", "a"}}}, {"done", false}})}}, "application/x-ndjson");
    EXPECT_EQ(stream_all(target(ChatAdapter::Ollama, "m")), (std::vector<std::string>{"start", "text:a"}));
}

// ---- Bedrock ----------------------------------------------------------------------------------

json converse_reply()
{
    return R"({"output": {"message": {"role": "assistant", "content": [
                  {"reasoningContent": {"reasoningText": {"text": "think", "signature": "sig"}}},
                  {"text": "Yes, "}, {"text": "take one."},
                  {"toolUse": {"toolUseId": "tu1", "name": "weather", "input": {"city": "Oslo"}}}]}},
              "stopReason": "tool_use",
              "usage": {"inputTokens": 30, "outputTokens": 9, "totalTokens": 39, "cacheReadInputTokens": 12},
              "metrics": {"latencyMs": 100}})"_json;
}

TEST_F(ChatFamilies, BedrockConverseWireAndReply)
{
    answer(json_answer(200, converse_reply()));
    auto request = conversation();
    request.options.tool_choice = ToolChoiceRequired{};
    EXPECT_EQ(reply(target(ChatAdapter::BedrockApiKey, "amazon.nova-pro-v1:0"), request),
              "reasoning:think text:Yes,  text:take one. tool:tu1|weather|{\"city\":\"Oslo\"} stop:tool_use "
              "usage:42/9/39/cached:12");
    auto seen = last();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/model/amazon.nova-pro-v1%3A0/converse");
    EXPECT_EQ(seen.header("authorization"), "Bearer " + std::string(key));
    EXPECT_EQ(seen.header("content-type"), "application/json");
    EXPECT_EQ(seen.json(), json::parse(R"({
        "system": [{"text": "Be brief."}],
        "messages": [
            {"role": "user", "content": [{"text": "Weather?"}]},
            {"role": "assistant", "content": [{"text": "Checking."},
                {"toolUse": {"toolUseId": "call_1", "name": "weather", "input": {"city": "Oslo"}}}]},
            {"role": "user", "content": [
                {"toolResult": {"toolUseId": "call_1", "content": [{"text": "rain"}]}},
                {"text": "Umbrella?"}]}],
        "inferenceConfig": {"maxTokens": 64, "temperature": 0.5},
        "toolConfig": {"tools": [{"toolSpec": {"name": "weather", "description": "Weather of a city",
                                               "inputSchema": {"json": {"type": "object"}}}}],
                       "toolChoice": {"any": {}}}})"));

    struct Case {
        int status;
        json body;
        std::string category;
    };
    for (auto const& c : {Case{403, {{"message", "The security token included in the request is invalid."}}, "authentication"},
                          Case{429, {{"message", "Too many requests, please wait before trying again."}}, "rate_limited"},
                          Case{400, {{"message", "The provided model identifier is invalid."}}, "provider_error"}}) {
        answer(json_answer(c.status, c.body));
        auto failed = chat_once(target(ChatAdapter::BedrockApiKey, "m"));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "HTTP " + std::to_string(c.status) + ": " + c.body["message"].get<std::string>());
        EXPECT_EQ(llm::classify_llm_http_error(failed.error()), c.category);
    }
}

TEST_F(ChatFamilies, BedrockModelListKeepsTextModels)
{
    answer(json_answer(200, R"({"modelSummaries": [
        {"modelId": "amazon.nova-pro-v1:0", "outputModalities": ["TEXT"]},
        {"modelId": "amazon.titan-embed-text-v2:0", "outputModalities": ["EMBEDDING"]},
        {"modelId": "anthropic.claude-sonnet-4-5-20250929-v1:0", "outputModalities": ["TEXT"]},
        {"modelId": "stability.sd3", "outputModalities": ["IMAGE"]}]})"_json));
    EXPECT_EQ(models(target(ChatAdapter::BedrockApiKey, "")),
              "amazon.nova-pro-v1:0,anthropic.claude-sonnet-4-5-20250929-v1:0");
    EXPECT_EQ(last().target, "/foundation-models");
    EXPECT_EQ(last().method, "GET");
}

std::string converse_stream_body()
{
    return bedrock_event("messageStart", R"({"role":"assistant"})") +
           bedrock_event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"reasoningContent":{"text":"hm"}}})") +
           bedrock_event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"reasoningContent":{"signature":"s1"}}})") +
           bedrock_event("contentBlockStop", R"({"contentBlockIndex":0})") +
           bedrock_event("contentBlockDelta", R"({"contentBlockIndex":1,"delta":{"text":"Hel"}})") +
           bedrock_event("someFutureEvent", R"({"x":1})") +
           bedrock_event("contentBlockDelta", R"({"contentBlockIndex":1,"delta":{"text":"lo"}})") +
           bedrock_event("contentBlockStop", R"({"contentBlockIndex":1})") +
           bedrock_event("contentBlockStart",
                         R"({"contentBlockIndex":2,"start":{"toolUse":{"toolUseId":"tu1","name":"weather"}}})") +
           bedrock_event("contentBlockDelta", R"({"contentBlockIndex":2,"delta":{"toolUse":{"input":"{\"city\":"}}})") +
           bedrock_event("contentBlockDelta", R"({"contentBlockIndex":2,"delta":{"toolUse":{"input":"\"Oslo\"}"}}})") +
           bedrock_event("contentBlockStop", R"({"contentBlockIndex":2})") +
           bedrock_event("messageStop", R"({"stopReason":"tool_use"})") +
           bedrock_event("metadata", R"({"usage":{"inputTokens":5,"outputTokens":7,"totalTokens":12},"metrics":{}})");
}

TEST_F(ChatFamilies, BedrockConverseStreamFrames)
{
    auto body = converse_stream_body();
    std::vector<std::string> expected{"start", "reasoning:hm", "signature:s1", "text:Hel", "text:lo",
                                      "tool:tu1|weather|{\"city\":\"Oslo\"}", "end:5/7/12"};
    for (std::size_t size : {body.size(), std::size_t{1}, std::size_t{13}}) {
        stream_answer(pieces_of(body, size), "application/vnd.amazon.eventstream");
        EXPECT_EQ(stream_all(target(ChatAdapter::BedrockApiKey, "amazon.nova-pro-v1:0")), expected) << size;
    }
    EXPECT_EQ(last().target, "/model/amazon.nova-pro-v1%3A0/converse-stream");
    EXPECT_EQ(last().header("accept"), "application/vnd.amazon.eventstream");

    auto text = bedrock_event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"a"}})");
    auto damaged = bedrock_event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"b"}})");
    damaged[damaged.size() - 6] ^= 0x20;
    auto throttled = event_stream_frame({{":exception-type", "throttlingException"},
                                         {":content-type", "application/json"}, {":message-type", "exception"}},
                                        R"({"message":"Too many tokens, please wait."})");
    struct Case {
        std::string name;
        std::string body;
        StreamEnding ending;
        std::string last;
    };
    Case cases[] = {
        {"corrupted checksum", text + damaged + text, StreamEnding::Finish, "error:stream error: event stream: message checksum mismatch"},
        {"truncated frame", text + text.substr(0, 20), StreamEnding::Finish,
         "error:stream error: event stream: truncated frame at the end of the stream"},
        {"exception", text + throttled, StreamEnding::Finish,
         "error:stream error: HTTP 429 throttlingException: Too many tokens, please wait."},
        {"cut connection", text, StreamEnding::Cut, "error:HTTP request failed"},
    };
    for (auto const& c : cases) {
        stream_answer({{c.body}}, "application/vnd.amazon.eventstream", c.ending);
        auto lines = stream_all(target(ChatAdapter::BedrockApiKey, "m"));
        ASSERT_EQ(lines.size(), 3u) << c.name;
        EXPECT_EQ(lines[1], "text:a") << c.name;
        EXPECT_TRUE(lines[2].starts_with(c.last)) << c.name << ": " << lines[2];
    }
    // A body that ends after "messageStop" without "metadata" has no end event.
    stream_answer({{text + bedrock_event("messageStop", R"({"stopReason":"end_turn"})")}},
                  "application/vnd.amazon.eventstream");
    EXPECT_EQ(stream_all(target(ChatAdapter::BedrockApiKey, "m")), (std::vector<std::string>{"start", "text:a"}));
    // The exception classifies as the same failure before the stream would.
    EXPECT_EQ(llm::classify_llm_http_error(AppError::other("stream error: HTTP 429 throttlingException: x")),
              "rate_limited");
}

// The fake recomputes each request's signature with the same secret.
class BedrockSigV4 : public ChatFamilies {
protected:
    BedrockSigV4()
    {
        for (auto name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                          "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE", "AWS_WEB_IDENTITY_TOKEN_FILE",
                          "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI"})
            ::unsetenv(name);
        // The chain's last source is this machine's instance metadata service: none here.
        ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
        saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        ::setenv("HOME", home.path().c_str(), 1);
        cloud.set_handler([this](CloudRequest const& request) {
            if (!verify(request))
                return json_answer(403, {{"message", "The request signature we calculated does not match"}});
            if (request.target == "/foundation-models")
                return json_answer(200, {{"modelSummaries", {{{"modelId", "amazon.nova-pro-v1:0"}}}}});
            return json_answer(200, converse_reply());
        });
    }
    ~BedrockSigV4() override
    {
        ::setenv("HOME", saved_home_.c_str(), 1);
        ::unsetenv("AWS_EC2_METADATA_DISABLED");
    }

    bool verify(CloudRequest const& request) { return signed_with(request, cloud.base(), key_id, secret); }
    void write_credentials(std::string const& text)
    {
        std::filesystem::create_directories(home.path() / ".aws");
        std::ofstream(home.path() / ".aws" / "credentials") << text;
    }
    ServiceTarget signed_target(AwsCredentials credentials = {})
    {
        auto t = target(ChatAdapter::BedrockSigV4, "amazon.nova-pro-v1:0");
        t.auth = std::move(credentials);
        return t;
    }

    TempDirectory home;
    std::string saved_home_;
    std::string key_id = "AKIDSIGNTEST";
    std::string secret = "signing-secret-0123456789";
};

TEST_F(BedrockSigV4, KeysFromTheAccountAProfileAndTheEnvironment)
{
    AwsCredentials account;
    account.access_key_id = key_id;
    account.secret_access_key = secret;
    account.session_token = "session-token-0123456789";
    EXPECT_TRUE(reply(signed_target(account)).starts_with("reasoning:think")) << reply(signed_target(account));
    EXPECT_EQ(last().header("x-amz-security-token"), "session-token-0123456789");
    EXPECT_TRUE(last().header("authorization").starts_with("AWS4-HMAC-SHA256 Credential=" + key_id + "/"));

    write_credentials("[team]\naws_access_key_id = " + key_id + "\naws_secret_access_key = " + secret + "\n");
    AwsCredentials profile;
    profile.profile = "team";
    EXPECT_TRUE(reply(signed_target(profile)).starts_with("reasoning:think"));
    EXPECT_TRUE(last().header("x-amz-security-token").empty());

    ::setenv("AWS_ACCESS_KEY_ID", key_id.c_str(), 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", secret.c_str(), 1);
    EXPECT_TRUE(reply(signed_target()).starts_with("reasoning:think"));
    EXPECT_EQ(models(signed_target()), "amazon.nova-pro-v1:0") << "the listing is signed too";

    // A wrong secret is refused by the fake's own computation, and no key leaks into the text.
    ::setenv("AWS_SECRET_ACCESS_KEY", "another-secret-0123456789", 1);
    auto refused = chat_once(signed_target());
    ASSERT_FALSE(refused);
    EXPECT_EQ(llm::classify_llm_http_error(refused.error()), "authentication");
    EXPECT_EQ(refused.error().message().find("another-secret"), std::string::npos);
}

TEST_F(BedrockSigV4, NoCredentialsAnywhereIsAClearError)
{
    auto failed = chat_once(signed_target());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("AWS credentials not found")) << failed.error().message();
    EXPECT_EQ(llm::classify_llm_http_error(failed.error()), "authentication");
    EXPECT_TRUE(cloud.requests().empty());
    write_credentials("[default]\naws_access_key_id\n");
    failed = chat_once(signed_target());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("AWS shared file is malformed")) << failed.error().message();
}

} // namespace
} // namespace tarvex::testing
