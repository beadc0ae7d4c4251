// The conformance table for the Bedrock (API key and SigV4), Cohere, Ollama and OpenAI-compatible
// families, each against a fake that reads its provider's documented wire.

#include <gtest/gtest.h>

#include "llm/bedrock_fake.hpp"
#include "llm/chat_conformance.hpp"
#include "llm/event_stream_frames.hpp"

namespace tarvex::testing::conformance {
namespace {

constexpr std::string_view key = "provider-key-0123456789abcdef";

std::pair<std::string, std::string> halves(std::string const& text)
{
    return {text.substr(0, text.size() / 2), text.substr(text.size() / 2)};
}

std::string joined_text(Answer const& answer)
{
    std::string text;
    for (auto const& part : answer.parts)
        if (auto const* t = std::get_if<cc::TextPart>(&part))
            text += t->text;
    return text;
}

std::string joined_reasoning(Answer const& answer)
{
    std::string text;
    for (auto const& part : answer.parts)
        if (auto const* r = std::get_if<cc::ReasoningPart>(&part))
            text += r->text;
    return text;
}

std::vector<cc::ToolCallPart> calls_of(Answer const& answer)
{
    std::vector<cc::ToolCallPart> calls;
    for (auto const& part : answer.parts)
        if (auto const* c = std::get_if<cc::ToolCallPart>(&part))
            calls.push_back(*c);
    return calls;
}

Tokens tokens_of(Answer const& answer) { return answer.usage.value_or(Tokens{5, 0, 2}); }

// ---- Cohere v2 chat ---------------------------------------------------------------------------

// The OpenAI-style request body, as Cohere's v2 chat shares it: messages of a role and a text
// content, assistant tool calls with their arguments as text, tool results naming the call id.
SeenChat read_function_style_body(json const& body)
{
    SeenChat seen;
    seen.model = body.value("model", "");
    seen.streamed = body.value("stream", false);
    for (auto const& message : body.at("messages")) {
        auto role = message.at("role").get<std::string>();
        SeenMessage out{role, "", {}, {}};
        if (message.contains("content") && message["content"].is_string())
            out.text = message["content"].get<std::string>();
        if (role == "tool")
            out.answers = message.value("tool_call_id", "");
        if (message.contains("tool_calls"))
            for (auto const& call : message["tool_calls"])
                out.calls.push_back({call.value("id", ""), call["function"].value("name", ""),
                                     call["function"].value("arguments", "")});
        seen.messages.push_back(out);
    }
    if (body.contains("tools"))
        for (auto const& tool : body["tools"])
            seen.tool_names.push_back(tool.at("function").at("name").get<std::string>());
    return seen;
}

SeenChat read_cohere(CloudRequest const& request, std::string const& secret)
{
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(path_of(request), "/v2/chat");
    EXPECT_EQ(header_of(request, "authorization"), "Bearer " + secret);
    return read_function_style_body(json_of(request));
}

json cohere_usage(Answer const& answer)
{
    auto tokens = tokens_of(answer);
    return {{"billed_units", {{"input_tokens", tokens.prompt - tokens.cached}, {"output_tokens", tokens.completion}}},
            {"tokens", {{"input_tokens", tokens.prompt}, {"output_tokens", tokens.completion}}},
            {"cached_tokens", tokens.cached}};
}

json cohere_call(cc::ToolCallPart const& call)
{
    return {{"id", call.call_id}, {"type", "function"}, {"function", {{"name", call.name}, {"arguments", call.arguments_json}}}};
}

CloudAnswer cohere_answer(Answer const& answer)
{
    auto content = json::array();
    auto calls = json::array();
    for (auto const& part : answer.parts) {
        if (auto const* text = std::get_if<cc::TextPart>(&part))
            content.push_back({{"type", "text"}, {"text", text->text}});
        else if (auto const* reasoning = std::get_if<cc::ReasoningPart>(&part))
            content.push_back({{"type", "thinking"}, {"thinking", reasoning->text}});
        else
            calls.push_back(cohere_call(std::get<cc::ToolCallPart>(part)));
    }
    json message{{"role", "assistant"}, {"content", content}};
    if (!calls.empty()) {
        message["tool_plan"] = "I will look it up.";
        message["tool_calls"] = calls;
    }
    return json_answer(200, {{"id", "c1"}, {"finish_reason", answer.wants_tool ? "TOOL_CALL" : "COMPLETE"},
                             {"message", message}, {"usage", cohere_usage(answer)}});
}

std::vector<std::string> cohere_events(Answer const& answer)
{
    auto event = [](std::string type, json payload) {
        payload["type"] = type;
        return sse_event(type, payload);
    };
    std::vector<std::string> events{event("message-start", {{"id", "c1"}, {"delta", {{"message", {{"role", "assistant"}}}}}})};
    int index = 0;
    for (auto const& part : answer.parts) {
        if (auto const* call = std::get_if<cc::ToolCallPart>(&part)) {
            auto [first, second] = halves(call->arguments_json);
            auto start = cohere_call(*call);
            start["function"]["arguments"] = first;
            events.push_back(event("tool-call-start", {{"index", index}, {"delta", {{"message", {{"tool_calls", start}}}}}}));
            events.push_back(event("tool-call-delta", {{"index", index},
                                                       {"delta", {{"message", {{"tool_calls", {{"function", {{"arguments", second}}}}}}}}}}));
            events.push_back(event("tool-call-end", {{"index", index}}));
        } else {
            bool thinking = std::holds_alternative<cc::ReasoningPart>(part);
            auto text = thinking ? std::get<cc::ReasoningPart>(part).text : std::get<cc::TextPart>(part).text;
            std::string field = thinking ? "thinking" : "text";
            events.push_back(event("content-start", {{"index", index},
                                                     {"delta", {{"message", {{"content", {{"type", field}, {field, ""}}}}}}}}));
            auto [first, second] = halves(text);
            for (auto const& piece : {first, second})
                events.push_back(event("content-delta", {{"index", index}, {"delta", {{"message", {{"content", {{field, piece}}}}}}}}));
            events.push_back(event("content-end", {{"index", index}}));
        }
        ++index;
    }
    events.push_back(event("message-end", {{"delta", {{"finish_reason", answer.wants_tool ? "TOOL_CALL" : "COMPLETE"},
                                                      {"usage", cohere_usage(answer)}}}}));
    return events;
}

Family cohere_family()
{
    Family family;
    family.name = "cohere";
    family.stop_word = "COMPLETE";
    family.tool_stop_word = "TOOL_CALL";
    family.secret = std::string(key);
    family.target = [](std::string const& base, std::string model) {
        return cc::ServiceTarget{cc::ChatAdapter::Cohere, std::move(model), base + "/", cc::ApiKeyAuth{std::string(key)}};
    };
    family.read_chat = read_cohere;
    family.answer = cohere_answer;
    family.stream_events = cohere_events;
    family.error = [](int status, std::string const& message) {
        return json_answer(status, {{"id", "e1"}, {"message", message}});
    };
    family.models = [](CloudRequest const& request, std::vector<std::string> const& names, std::string const& secret) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(path_of(request), "/v1/models");
        EXPECT_NE(query_of(request).find("endpoint=chat"), std::string::npos);
        EXPECT_EQ(header_of(request, "authorization"), "Bearer " + secret);
        auto models = json::array();
        for (auto const& name : names)
            models.push_back({{"name", name}, {"endpoints", {"chat"}}});
        return json_answer(200, {{"models", models}});
    };
    return family;
}

TEST(CohereConformance, Table) { run_chat_conformance(cohere_family()); }

// ---- Ollama native chat -------------------------------------------------------------------

SeenChat read_ollama(CloudRequest const& request, std::string const& secret)
{
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(path_of(request), "/api/chat");
    EXPECT_EQ(header_of(request, "authorization"), "Bearer " + secret);
    auto body = json_of(request);
    SeenChat seen;
    seen.model = body.value("model", "");
    seen.streamed = body.value("stream", true); // Ollama streams unless told otherwise
    for (auto const& message : body.at("messages")) {
        auto role = message.at("role").get<std::string>();
        SeenMessage out{role, message.value("content", ""), {}, {}};
        if (role == "tool")
            out.answers = message.value("tool_name", "");
        if (message.contains("tool_calls"))
            for (auto const& call : message["tool_calls"])
                out.calls.push_back({"", call["function"].value("name", ""), call["function"].at("arguments").dump()});
        seen.messages.push_back(out);
    }
    if (body.contains("tools"))
        for (auto const& tool : body["tools"])
            seen.tool_names.push_back(tool.at("function").at("name").get<std::string>());
    return seen;
}

json ollama_calls(std::vector<cc::ToolCallPart> const& calls)
{
    auto out = json::array();
    for (auto const& call : calls)
        out.push_back({{"id", call.call_id},
                       {"function", {{"name", call.name}, {"arguments", json::parse(call.arguments_json)}}}});
    return out;
}

json ollama_line(json message, bool done)
{
    return {{"model", "model-under-test"}, {"created_at", "2026-01-01T00:00:00Z"}, {"message", std::move(message)}, {"done", done}};
}

json ollama_final(Answer const& answer, json message)
{
    auto tokens = tokens_of(answer);
    auto line = ollama_line(std::move(message), true);
    line["done_reason"] = "stop";
    line["prompt_eval_count"] = tokens.prompt;
    line["eval_count"] = tokens.completion;
    return line;
}

Family ollama_family()
{
    Family family;
    family.name = "ollama";
    family.links = Family::Link::FunctionName;
    family.stop_word = "stop";
    family.tool_stop_word = "stop";
    family.one_text = true;
    family.reports_cache = false;
    family.secret = std::string(key);
    family.target = [](std::string const& base, std::string model) {
        return cc::ServiceTarget{cc::ChatAdapter::Ollama, std::move(model), base + "/", cc::ApiKeyAuth{std::string(key)}};
    };
    family.read_chat = read_ollama;
    family.answer = [](Answer const& answer) {
        json message{{"role", "assistant"}, {"content", joined_text(answer)}};
        if (auto reasoning = joined_reasoning(answer); !reasoning.empty())
            message["thinking"] = reasoning;
        if (auto calls = calls_of(answer); !calls.empty())
            message["tool_calls"] = ollama_calls(calls);
        return json_answer(200, ollama_final(answer, message));
    };
    family.stream_events = [](Answer const& answer) {
        std::vector<std::string> lines;
        for (auto const& part : answer.parts) {
            if (auto const* call = std::get_if<cc::ToolCallPart>(&part)) {
                lines.push_back(ollama_line({{"role", "assistant"}, {"content", ""}, {"tool_calls", ollama_calls({*call})}}, false)
                                    .dump() + "\n");
                continue;
            }
            bool thinking = std::holds_alternative<cc::ReasoningPart>(part);
            auto text = thinking ? std::get<cc::ReasoningPart>(part).text : std::get<cc::TextPart>(part).text;
            auto [first, second] = halves(text);
            for (auto const& piece : {first, second}) {
                json message{{"role", "assistant"}, {"content", thinking ? "" : piece}};
                if (thinking)
                    message["thinking"] = piece;
                lines.push_back(ollama_line(message, false).dump() + "\n");
            }
        }
        lines.push_back(ollama_final(answer, {{"role", "assistant"}, {"content", ""}}).dump() + "\n");
        return lines;
    };
    family.error = [](int status, std::string const& message) { return json_answer(status, {{"error", message}}); };
    family.models = [](CloudRequest const& request, std::vector<std::string> const& names, std::string const& secret) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(path_of(request), "/api/tags");
        EXPECT_EQ(header_of(request, "authorization"), "Bearer " + secret);
        auto models = json::array();
        for (auto const& name : names)
            models.push_back({{"name", name}, {"model", name}, {"size", 1}});
        return json_answer(200, {{"models", models}});
    };
    return family;
}

TEST(OllamaConformance, Table) { run_chat_conformance(ollama_family()); }

// ---- Bedrock Converse -------------------------------------------------------------------------

SeenChat read_converse(CloudRequest const& request)
{
    EXPECT_EQ(request.method, "POST");
    auto path = path_of(request);
    SeenChat seen;
    seen.streamed = path.ends_with("/converse-stream");
    EXPECT_TRUE(path.starts_with("/model/") && (seen.streamed || path.ends_with("/converse"))) << path;
    seen.model = path.substr(7, path.rfind('/') - 7);
    auto body = json_of(request);
    if (body.contains("system"))
        for (auto const& block : body["system"])
            seen.messages.push_back({"system", block.value("text", ""), {}, {}});
    std::string last_role;
    for (auto const& turn : body.at("messages")) {
        auto role = turn.at("role").get<std::string>();
        EXPECT_NE(role, last_role) << "turns alternate";
        last_role = role;
        std::optional<SeenMessage> current;
        for (auto const& block : turn.at("content")) {
            if (block.contains("toolResult")) {
                auto const& result = block["toolResult"];
                seen.messages.push_back({"tool", result.at("content").at(0).value("text", ""), {}, result.value("toolUseId", "")});
                continue;
            }
            if (!current)
                current = SeenMessage{role, "", {}, {}};
            if (block.contains("text"))
                current->text += block["text"].get<std::string>();
            else if (block.contains("toolUse"))
                current->calls.push_back({block["toolUse"].value("toolUseId", ""), block["toolUse"].value("name", ""),
                                          block["toolUse"].at("input").dump()});
        }
        if (current)
            seen.messages.push_back(*current);
    }
    if (body.contains("toolConfig"))
        for (auto const& tool : body["toolConfig"].at("tools"))
            seen.tool_names.push_back(tool.at("toolSpec").at("name").get<std::string>());
    return seen;
}

json converse_usage(Answer const& answer)
{
    auto tokens = tokens_of(answer);
    return {{"inputTokens", tokens.prompt - tokens.cached},
            {"outputTokens", tokens.completion},
            {"totalTokens", tokens.prompt + tokens.completion},
            {"cacheReadInputTokens", tokens.cached},
            {"cacheWriteInputTokens", 0}};
}

CloudAnswer converse_answer(Answer const& answer)
{
    auto content = json::array();
    for (auto const& part : answer.parts) {
        if (auto const* text = std::get_if<cc::TextPart>(&part))
            content.push_back({{"text", text->text}});
        else if (auto const* reasoning = std::get_if<cc::ReasoningPart>(&part))
            content.push_back({{"reasoningContent", {{"reasoningText", {{"text", reasoning->text}, {"signature", "c2ln"}}}}}});
        else {
            auto const& call = std::get<cc::ToolCallPart>(part);
            content.push_back({{"toolUse", {{"toolUseId", call.call_id}, {"name", call.name},
                                            {"input", json::parse(call.arguments_json)}}}});
        }
    }
    return json_answer(200, {{"output", {{"message", {{"role", "assistant"}, {"content", content}}}}},
                             {"stopReason", answer.wants_tool ? "tool_use" : "end_turn"},
                             {"usage", converse_usage(answer)},
                             {"metrics", {{"latencyMs", 12}}}});
}

std::vector<std::string> converse_frames(Answer const& answer)
{
    auto frame = [](std::string type, json payload) { return bedrock_event(std::move(type), payload.dump()); };
    std::vector<std::string> frames{frame("messageStart", {{"role", "assistant"}})};
    int index = 0;
    for (auto const& part : answer.parts) {
        if (auto const* call = std::get_if<cc::ToolCallPart>(&part)) {
            frames.push_back(frame("contentBlockStart", {{"contentBlockIndex", index},
                                                         {"start", {{"toolUse", {{"toolUseId", call->call_id}, {"name", call->name}}}}}}));
            auto [first, second] = halves(call->arguments_json);
            for (auto const& piece : {first, second})
                frames.push_back(frame("contentBlockDelta", {{"contentBlockIndex", index}, {"delta", {{"toolUse", {{"input", piece}}}}}}));
        } else if (auto const* reasoning = std::get_if<cc::ReasoningPart>(&part)) {
            auto [first, second] = halves(reasoning->text);
            for (auto const& piece : {first, second})
                frames.push_back(frame("contentBlockDelta", {{"contentBlockIndex", index},
                                                             {"delta", {{"reasoningContent", {{"text", piece}}}}}}));
            frames.push_back(frame("contentBlockDelta", {{"contentBlockIndex", index},
                                                         {"delta", {{"reasoningContent", {{"signature", "c2ln"}}}}}}));
        } else {
            auto [first, second] = halves(std::get<cc::TextPart>(part).text);
            for (auto const& piece : {first, second})
                frames.push_back(frame("contentBlockDelta", {{"contentBlockIndex", index}, {"delta", {{"text", piece}}}}));
        }
        frames.push_back(frame("contentBlockStop", {{"contentBlockIndex", index}}));
        ++index;
    }
    frames.push_back(frame("messageStop", {{"stopReason", answer.wants_tool ? "tool_use" : "end_turn"}}));
    frames.push_back(frame("metadata", {{"usage", converse_usage(answer)}, {"metrics", {{"latencyMs", 12}}}}));
    return frames;
}

CloudAnswer converse_models(CloudRequest const& request, std::vector<std::string> const& names)
{
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(path_of(request), "/foundation-models");
    auto models = json::array();
    for (auto const& name : names)
        models.push_back({{"modelId", name}, {"outputModalities", {"TEXT"}}, {"inferenceTypesSupported", {"ON_DEMAND"}}});
    models.push_back({{"modelId", "image-only"}, {"outputModalities", {"IMAGE"}}});
    return json_answer(200, {{"modelSummaries", models}});
}

Family bedrock_base(std::string name)
{
    Family family;
    family.name = std::move(name);
    family.stop_word = "end_turn";
    family.tool_stop_word = "tool_use";
    family.answer = converse_answer;
    family.stream_events = converse_frames;
    family.error = [](int status, std::string const& message) { return json_answer(status, {{"message", message}}); };
    return family;
}

Family bedrock_api_family()
{
    auto family = bedrock_base("bedrock_api");
    family.secret = std::string(key);
    family.target = [](std::string const& base, std::string model) {
        return cc::ServiceTarget{cc::ChatAdapter::BedrockApiKey, std::move(model), base + "/", cc::ApiKeyAuth{std::string(key)}};
    };
    family.read_chat = [](CloudRequest const& request, std::string const& secret) {
        EXPECT_EQ(header_of(request, "authorization"), "Bearer " + secret);
        return read_converse(request);
    };
    family.models = [](CloudRequest const& request, std::vector<std::string> const& names, std::string const& secret) {
        EXPECT_EQ(header_of(request, "authorization"), "Bearer " + secret);
        return converse_models(request, names);
    };
    return family;
}

// The fake knows the base it listens on only through the request's Host header.
std::string base_of(CloudRequest const& request) { return "http://" + request.header("host"); }

constexpr std::string_view aws_key_id = "AKIDCONFORMANCE";

Family bedrock_sigv4_family()
{
    auto family = bedrock_base("bedrock_sigv4");
    family.secret = "aws-secret-access-key-0123456789";
    family.target = [secret = family.secret](std::string const& base, std::string model) {
        cc::AwsCredentials credentials;
        credentials.access_key_id = std::string(aws_key_id);
        credentials.secret_access_key = secret;
        return cc::ServiceTarget{cc::ChatAdapter::BedrockSigV4, std::move(model), base + "/", credentials};
    };
    family.read_chat = [](CloudRequest const& request, std::string const& secret) {
        EXPECT_TRUE(signed_with(request, base_of(request), std::string(aws_key_id), secret)) << request.header("authorization");
        return read_converse(request);
    };
    family.models = [](CloudRequest const& request, std::vector<std::string> const& names, std::string const& secret) {
        EXPECT_TRUE(signed_with(request, base_of(request), std::string(aws_key_id), secret));
        return converse_models(request, names);
    };
    return family;
}

TEST(BedrockApiKeyConformance, Table) { run_chat_conformance(bedrock_api_family()); }
TEST(BedrockSigV4Conformance, Table) { run_chat_conformance(bedrock_sigv4_family()); }

// ---- OpenAI-compatible providers --------------------------------------------------------------

SeenChat read_chat_completions(CloudRequest const& request, std::string const& secret)
{
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(path_of(request), "/v1/chat/completions");
    EXPECT_EQ(header_of(request, "authorization"), "Bearer " + secret);
    return read_function_style_body(json_of(request));
}

struct Compatible {
    cc::ChatAdapter adapter;
    std::string name;
    std::string reasoning_key; // where the provider puts its reasoning text
    bool bare_model_list = false;
    // DeepSeek counts its cache hits beside the prompt rather than in its details.
    bool cache_hit_tokens = false;
};

json completion_usage(Compatible const& provider, Answer const& answer)
{
    auto tokens = tokens_of(answer);
    json usage{{"prompt_tokens", tokens.prompt},
               {"completion_tokens", tokens.completion},
               {"total_tokens", tokens.prompt + tokens.completion}};
    if (provider.cache_hit_tokens) {
        usage["prompt_cache_hit_tokens"] = tokens.cached;
        usage["prompt_cache_miss_tokens"] = tokens.prompt - tokens.cached;
    } else {
        usage["prompt_tokens_details"] = {{"cached_tokens", tokens.cached}};
    }
    return usage;
}

json completion_call(cc::ToolCallPart const& call, int index)
{
    return {{"index", index}, {"id", call.call_id}, {"type", "function"},
            {"function", {{"name", call.name}, {"arguments", call.arguments_json}}}};
}

Family compatible_family(Compatible provider)
{
    Family family;
    family.name = provider.name;
    family.stop_word = "stop";
    family.tool_stop_word = "tool_calls";
    family.one_text = true;
    family.secret = std::string(key);
    family.target = [adapter = provider.adapter](std::string const& base, std::string model) {
        return cc::ServiceTarget{adapter, std::move(model), base + "/v1/", cc::ApiKeyAuth{std::string(key)}};
    };
    family.read_chat = read_chat_completions;
    family.answer = [provider](Answer const& answer) {
        auto text = joined_text(answer);
        json message{{"role", "assistant"}, {"content", text.empty() ? json(nullptr) : json(text)}};
        if (auto reasoning = joined_reasoning(answer); !reasoning.empty())
            message[provider.reasoning_key] = reasoning;
        auto calls = calls_of(answer);
        for (std::size_t i = 0; i < calls.size(); ++i)
            message["tool_calls"].push_back(completion_call(calls[i], static_cast<int>(i)));
        return json_answer(200, {{"id", "cmpl-1"}, {"object", "chat.completion"},
                                 {"choices", {{{"index", 0}, {"message", message},
                                               {"finish_reason", answer.wants_tool ? "tool_calls" : "stop"}}}},
                                 {"usage", completion_usage(provider, answer)}});
    };
    family.stream_events = [provider](Answer const& answer) {
        auto chunk = [](json delta, json finish = nullptr) {
            return sse_event("", {{"id", "cmpl-1"}, {"object", "chat.completion.chunk"},
                                  {"choices", {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}}}});
        };
        std::vector<std::string> events{chunk({{"role", "assistant"}, {"content", ""}})};
        int calls = 0;
        for (auto const& part : answer.parts) {
            if (auto const* call = std::get_if<cc::ToolCallPart>(&part)) {
                auto [first, second] = halves(call->arguments_json);
                auto start = completion_call(*call, calls);
                start["function"]["arguments"] = first;
                events.push_back(chunk({{"tool_calls", {start}}}));
                events.push_back(chunk({{"tool_calls", {{{"index", calls}, {"function", {{"arguments", second}}}}}}}));
                ++calls;
                continue;
            }
            bool thinking = std::holds_alternative<cc::ReasoningPart>(part);
            auto text = thinking ? std::get<cc::ReasoningPart>(part).text : std::get<cc::TextPart>(part).text;
            auto [first, second] = halves(text);
            for (auto const& piece : {first, second})
                events.push_back(chunk({{thinking ? provider.reasoning_key : "content", piece}}));
        }
        events.push_back(chunk(json::object(), answer.wants_tool ? "tool_calls" : "stop"));
        events.push_back(sse_event("", {{"id", "cmpl-1"}, {"choices", json::array()}, {"usage", completion_usage(provider, answer)}}));
        events.push_back("data: [DONE]\n\n");
        return events;
    };
    family.error = [](int status, std::string const& message) {
        return json_answer(status, {{"error", {{"message", message}, {"type", "invalid_request_error"}}}});
    };
    family.models = [provider](CloudRequest const& request, std::vector<std::string> const& names, std::string const& secret) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(path_of(request), "/v1/models");
        EXPECT_EQ(header_of(request, "authorization"), "Bearer " + secret);
        auto models = json::array();
        for (auto const& name : names)
            models.push_back({{"id", name}, {"object", "model"}, {"owned_by", provider.name}});
        return json_answer(200, provider.bare_model_list ? models : json{{"object", "list"}, {"data", models}});
    };
    return family;
}

TEST(OpenAiCompatibleConformance, Table)
{
    for (auto const& provider : {Compatible{cc::ChatAdapter::DeepSeek, "deepseek", "reasoning_content", false, true},
                                 Compatible{cc::ChatAdapter::Groq, "groq", "reasoning"},
                                 Compatible{cc::ChatAdapter::Xai, "xai", "reasoning_content"},
                                 Compatible{cc::ChatAdapter::Together, "together", "reasoning", true},
                                 Compatible{cc::ChatAdapter::Fireworks, "fireworks", "reasoning_content"},
                                 Compatible{cc::ChatAdapter::OpenRouter, "open_router", "reasoning"}})
        run_chat_conformance(compatible_family(provider));
}

} // namespace
} // namespace tarvex::testing::conformance
