// The stream decoders of the Anthropic and Gemini families as pure functions: a body in, chat
// events out; odd, broken and hostile input included.

#include <gtest/gtest.h>

#include "core/sse.hpp"
#include "llm/chat_client/anthropic.hpp"
#include "llm/chat_client/gemini.hpp"
#include "llm/error_class.hpp"
#include "llm/stream_event_text.hpp"

namespace tarvex::llm::chat_client {
namespace {

constexpr std::string_view key = "sk-decoder-secret-0123456789";

std::vector<std::string> decode(SseDecoder& decoder, std::string const& body)
{
    http::SseParser parser;
    std::vector<http::SseEvent> events;
    parser.feed(body, events);
    parser.finish(events);
    std::vector<StreamEvent> out;
    for (auto const& event : events)
        decoder.event(event, out);
    std::vector<std::string> lines;
    for (auto const& event : out)
        lines.push_back(testing::describe(event));
    return lines;
}

struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> expected;
};

TEST(AnthropicStreamDecoder, OddAndBrokenEvents)
{
    std::vector<Case> cases{
        {"unknown types, pings and lines that are not JSON are skipped",
         "event: ping\ndata: {\"type\":\"ping\"}\n\nevent: future\ndata: {\"type\":\"future_block\"}\n\n"
         "data: not json\n\n"
         "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\n\n",
         {"text:a"}},
        {"a tool call whose input never arrived has empty arguments, and one with broken input keeps its text",
         "data: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"f\"}}\n\n"
         "data: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
         "data: {\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"tool_use\",\"id\":\"t2\",\"name\":\"g\"}}\n\n"
         "data: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"x\\\":\"}}\n\n"
         "data: {\"type\":\"content_block_stop\",\"index\":2}\n\n",
         {"tool:t1|f|{}", "tool:t2|g|\"{\\\"x\\\":\""}},
        {"deltas of an unknown block and of wrong shapes are ignored",
         "data: {\"type\":\"content_block_delta\",\"index\":5,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{}\"}}\n\n"
         "data: {\"type\":\"content_block_delta\",\"delta\":\"text\"}\n\n"
         "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":7}}\n\n",
         {}},
        {"the usage of message_start with the output count of message_delta",
         "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":4,\"cache_read_input_tokens\":6,\"output_tokens\":1}}}\n\n"
         "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"max_tokens\"},\"usage\":{\"output_tokens\":9}}\n\n"
         "data: {\"type\":\"message_stop\"}\n\n",
         {"end:10/9/19"}},
        {"an error event ends with the provider's words, credentials masked",
         "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded " +
             std::string(key) + "\"}}\n\n",
         {"error:stream overloaded_error: Overloaded ***"}},
    };
    for (auto const& c : cases) {
        auto decoder = anthropic::make_stream_decoder({std::string(key)});
        EXPECT_EQ(decode(*decoder, c.body), c.expected) << c.name;
    }
}

TEST(GeminiStreamDecoder, OddAndBrokenEvents)
{
    std::vector<Case> cases{
        {"lines that are not JSON and chunks without candidates are skipped",
         "data: [\n\ndata: {\"modelVersion\":\"x\"}\n\n"
         "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"},{\"text\":\"\"},{\"text\":\"t\",\"thought\":true}]}}]}\n\n",
         {"text:a", "reasoning:t"}},
        {"calls are whole, numbered when they carry no id, with their signatures",
         "data: {\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"name\":\"f\",\"args\":{\"q\":1}},\"thoughtSignature\":\"s1\"}]}}]}\n\n"
         "data: {\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"id\":\"c9\",\"name\":\"g\"}}]},\"finishReason\":\"STOP\"}],"
         "\"usageMetadata\":{\"promptTokenCount\":3,\"candidatesTokenCount\":2}}\n\n",
         {"signature:s1", "tool:call_0|f|{\"q\":1}", "tool:c9|g|{}", "end:3/2/-9"}},
        {"a refused prompt ends the stream with its reason",
         "data: {\"promptFeedback\":{\"blockReason\":\"SAFETY\"}}\n\n", {"end"}},
        {"an error object is an error, credentials masked",
         "data: {\"error\":{\"code\":429,\"message\":\"Resource exhausted for " + std::string(key) + "\"}}\n\n",
         {"error:stream error (429): Resource exhausted for ***"}},
    };
    for (auto const& c : cases) {
        auto decoder = gemini::make_stream_decoder({std::string(key)});
        EXPECT_EQ(decode(*decoder, c.body), c.expected) << c.name;
    }
    auto decoder = gemini::make_stream_decoder({});
    auto lines = decode(*decoder, "data: {\"error\":{\"code\":429,\"message\":\"Resource exhausted\"}}\n\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(classify_llm_http_error_text(lines[0]), "rate_limited") << "the code says what the words do not";
}

} // namespace
} // namespace tarvex::llm::chat_client
