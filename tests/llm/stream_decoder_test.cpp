// The stream decoders of the Anthropic and Gemini families as pure functions: a body in, chat
// events out; odd, broken and hostile input included.

#include <gtest/gtest.h>

#include "core/sse.hpp"
#include "llm/chat_client/anthropic.hpp"
#include "llm/chat_client/gemini.hpp"
#include "llm/chat_client/ollama.hpp"
#include "llm/error_class.hpp"
#include "llm/stream_event_text.hpp"
#include "support/linear_cost.hpp"

namespace tarvex::llm::chat_client {
namespace {

constexpr std::string_view key = "sk-decoder-secret-0123456789";

// The body fed in pieces of `piece` bytes (all at once by default), as a network delivers it.
std::vector<std::string> decode(SseDecoder& decoder, std::string const& body, std::size_t piece = std::string::npos)
{
    http::SseParser parser;
    std::vector<http::SseEvent> events;
    for (std::size_t at = 0; at < body.size(); at += piece)
        parser.feed(std::string_view(body).substr(at, piece), events);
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
        {"escapes and a surrogate pair are decoded; of a repeated member the last stands",
         R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\u6c49\ud83d\ude00\"q\/"}})" "\n\n"
         R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"first","text":"last"}})" "\n\n",
         {"text:\xe6\xb1\x89\xf0\x9f\x98\x80\"q/", "text:last"}},
        {"a lone surrogate or a cut event makes the event unreadable",
         R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\ud83d x"}})" "\n\n"
         R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"cut")" "\n\n",
         {}},
        {"without a type of its own the event's name decides",
         "event: content_block_delta\ndata: {\"index\":0,\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"t\"}}\n\n"
         "event: content_block_delta\ndata: {\"type\":\"ping\",\"delta\":{\"type\":\"text_delta\",\"text\":\"no\"}}\n\n",
         {"reasoning:t"}},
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
        {"one part a chunk: a thought, a thought that is no boolean, a part that is no object, parts that are no "
         "list, an empty text beside a call",
         "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"r\",\"thought\":true}]}}]}\n\n"
         "data: {\"candidates\":[{\"content\":{\"parts\":[{\"thought\":\"true\",\"text\":\"x\"}]}}]}\n\n"
         "data: {\"candidates\":[{\"content\":{\"parts\":[\"p\"]}}]}\n\n"
         "data: {\"candidates\":[{\"content\":{\"parts\":{\"0\":{\"text\":\"o\"}}}}]}\n\n"
         "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"\",\"functionCall\":{\"name\":\"f\"}}]}}]}\n\n",
         {"reasoning:r", "text:x"}},
        {"calls are whole, numbered when they carry no id, with their signatures",
         "data: {\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"name\":\"f\",\"args\":{\"q\":1}},\"thoughtSignature\":\"s1\"}]}}]}\n\n"
         "data: {\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"id\":\"c9\",\"name\":\"g\"}}]},\"finishReason\":\"STOP\"}],"
         "\"usageMetadata\":{\"promptTokenCount\":3,\"candidatesTokenCount\":2}}\n\n",
         {"signature:s1", "tool:call_0|f|{\"q\":1}", "tool:c9|g|{}", "end:3/2/-9"}},
        {"escapes and a surrogate pair are decoded; a lone surrogate makes the chunk unreadable",
         R"(data: {"candidates":[{"content":{"parts":[{"text":"\u6c49\ud83d\ude00"}]}}]})" "\n\n"
         R"(data: {"candidates":[{"content":{"parts":[{"text":"\udc00"}]}}]})" "\n\n",
         {"text:\xe6\xb1\x89\xf0\x9f\x98\x80"}},
        {"a refusal beside a candidate: the candidate is read",
         R"(data: {"promptFeedback":{"blockReason":"SAFETY"},"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"STOP"}]})" "\n\n",
         {"text:a", "end"}},
        {"a refusal beside a candidate that is not an object ends the stream",
         R"(data: {"promptFeedback":{"blockReason":"SAFETY"},"candidates":["x"]})" "\n\n", {"end"}},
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

// A character or an event cut between network pieces reads the same at every size of piece.
TEST(StreamDecoders, PiecesOfAnySizeDecodeAsTheWholeBody)
{
    std::string const anthropic =
        "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"\xe6\xb1\x89 \xf0\x9f\x98\x80\"}}\r\n\r\n"
        "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"\\u00e9\"}}\n\n";
    std::string const gemini =
        "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"\xe6\xb1\x89\"}]},\"finishReason\":\"STOP\"}]}\r\n\r\n";
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
        auto whole = anthropic::make_stream_decoder({});
        auto cut = anthropic::make_stream_decoder({});
        EXPECT_EQ(decode(*cut, anthropic, piece), decode(*whole, anthropic)) << piece;
        auto gemini_whole = gemini::make_stream_decoder({});
        auto gemini_cut = gemini::make_stream_decoder({});
        EXPECT_EQ(decode(*gemini_cut, gemini, piece), decode(*gemini_whole, gemini)) << piece;
    }
    auto decoder = anthropic::make_stream_decoder({});
    EXPECT_EQ(decode(*decoder, anthropic, 1), (std::vector<std::string>{"text:\xe6\xb1\x89 \xf0\x9f\x98\x80", "text:\xc3\xa9"}));
}

// The line decoder's body fed in pieces of `piece` bytes.
std::vector<std::string> decode_lines(std::string const& body, std::size_t piece)
{
    auto decoder = make_ollama_stream_decoder({});
    std::vector<StreamEvent> out;
    for (std::size_t at = 0; at < body.size(); at += piece)
        decoder->feed(std::string_view(body).substr(at, piece), out);
    decoder->finish(out);
    std::vector<std::string> lines;
    for (auto const& event : out)
        lines.push_back(testing::describe(event));
    return lines;
}

TEST(OllamaStreamDecoder, LinesCutAnywhereDecodeAsTheWholeBody)
{
    std::string const body = "{\"message\":{\"content\":\"\xe6\xb1\x89 a\"}}\n"
                             "{\"message\":{\"content\":\"b\"}}\r\n\n"
                             "{\"message\":{\"content\":\"c\"}}";
    auto const whole = decode_lines(body, std::string::npos);
    EXPECT_EQ(whole.size(), 3U);
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{29}})
        EXPECT_EQ(decode_lines(body, piece), whole) << piece;
}

// A long line in small pieces costs its length: each piece is looked through once. (The old
// search from the line's start took 0.6 s for an 8 MB line in 1 KiB pieces.)
TEST(OllamaStreamDecoder, ALongLineInSmallPiecesCostsItsLength)
{
    auto const line_of = [](std::size_t bytes) {
        return "{\"message\":{\"content\":\"" + std::string(bytes, 'x') + "\"}}\n";
    };
    ASSERT_EQ(decode_lines(line_of(4'000'000), 256).size(), 1U);
    EXPECT_LT(test::cost_ratio(20'000, line_of, [](std::string const& body) { (void)decode_lines(body, 256); }),
              test::linear_ratio_bound);
    EXPECT_EQ(decode_lines(line_of(8'000'000), 1024).size(), 1U);
}

} // namespace
} // namespace tarvex::llm::chat_client
