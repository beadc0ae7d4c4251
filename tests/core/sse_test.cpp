// The event-stream reader against a table of streams, each fed whole and split at every byte.

#include <gtest/gtest.h>

#include "core/sse.hpp"

namespace tarvex::http {
namespace {

using namespace std::string_literals;

struct Case {
    std::string name;
    std::string stream;
    std::vector<SseEvent> expected;
};

std::vector<SseEvent> parse_in_two(std::string_view stream, std::size_t split)
{
    SseParser parser;
    std::vector<SseEvent> events;
    parser.feed(stream.substr(0, split), events);
    parser.feed(stream.substr(split), events);
    parser.finish(events);
    return events;
}

TEST(SseParserTest, EveryStreamReadsTheSameWhereverItIsSplit)
{
    std::vector<Case> cases = {
        {"one event", "data: hello\n\n", {{"message", "hello", ""}}},
        {"multi-line data joined by LF", "data: a\ndata: b\ndata\n\n", {{"message", "a\nb\n", ""}}},
        {"CRLF line ends", "event: add\r\ndata: 1\r\n\r\ndata: 2\r\n\r\n", {{"add", "1", ""}, {"message", "2", ""}}},
        {"lone CR line ends", "data: x\rdata: y\r\rdata: z\r\r", {{"message", "x\ny", ""}, {"message", "z", ""}}},
        {"comments are skipped", ": keep-alive\n:\ndata: kept\n: between\n\n", {{"message", "kept", ""}}},
        {"only the first blank after the colon goes", "data:  two spaces\ndata:none\n\n", {{"message", " two spaces\nnone", ""}}},
        {"ids carry over, a NUL id is ignored",
         "id: 7\ndata: a\n\ndata: b\n\nid: x\0y\ndata: c\n\nid\ndata: d\n\n"s,
         {{"message", "a", "7"}, {"message", "b", "7"}, {"message", "c", "7"}, {"message", "d", ""}}},
        {"an event without data is not dispatched and its type resets", "event: lone\n\ndata: after\n\n", {{"message", "after", ""}}},
        {"unknown fields are ignored", "foo: bar\ndata: y\nretry: soon\n\n", {{"message", "y", ""}}},
        {"a last event without its blank line", "data: first\n\ndata: last", {{"message", "first", ""}, {"message", "last", ""}}},
        {"a last line ended but no blank line", "event: end\ndata: tail\n", {{"end", "tail", ""}}},
        {"a byte-order mark at the start is dropped", "\xEF\xBB\xBF" "data: bom\n\n", {{"message", "bom", ""}}},
        {"empty data still dispatches", "data\n\n", {{"message", "", ""}}},
    };
    for (auto const& c : cases) {
        for (std::size_t split = 0; split <= c.stream.size(); ++split)
            EXPECT_EQ(parse_in_two(c.stream, split), c.expected) << c.name << " split at " << split;
    }
}

TEST(SseParserTest, RetryTakesOnlyDigitsAndOneByteAtATimeStillWorks)
{
    SseParser parser;
    std::vector<SseEvent> events;
    std::string stream = "retry: 2500\r\nretry: 12x\r\ndata: 1\r\n\r\nretry: 300\n";
    for (char c : stream)
        parser.feed(std::string_view(&c, 1), events);
    parser.finish(events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(parser.retry(), std::chrono::milliseconds(300));
}

} // namespace
} // namespace tarvex::http
