// The event-stream reader against a table of streams, each fed whole and split at every byte.

#include <optional>

#include <gtest/gtest.h>

#include "core/sse.hpp"

namespace tarvex::http {
namespace {

using namespace std::string_literals;

// One row of the table: the bytes fed and the events they must give. Each expected event is
// written as type, data, id, and its type reads "message" where the stream names none.
struct Case {
    std::string name;
    // Held as a string with its length, since one row has a NUL inside an id; that row's literal
    // needs its s suffix, or the stream would end at the NUL.
    std::string stream;
    std::vector<SseEvent> expected;
};

// Copies each event and leaves the parser's own as it was, so that nothing of one event may
// linger into the next.
class CopyingSink final : public SseSink {
public:
    void event(SseEvent& event) override { events.push_back(event); }
    std::vector<SseEvent> events;
};

// Which overload of feed and finish parse_in_two drives: the one appending to a vector or the one
// calling an SseSink.
enum class Form { Vector, Sink };

// Feeds the stream as two pieces to a fresh parser, then ends it. The split may be anything from 0
// to the stream's size, where one piece is empty; past the size, substr throws.
std::vector<SseEvent> parse_in_two(std::string_view stream, std::size_t split, Form form = Form::Vector)
{
    SseParser parser;
    if (form == Form::Sink) {
        CopyingSink sink;
        parser.feed(stream.substr(0, split), sink);
        parser.feed(stream.substr(split), sink);
        parser.finish(sink);
        return sink.events;
    }
    std::vector<SseEvent> events;
    parser.feed(stream.substr(0, split), events);
    parser.feed(stream.substr(split), events);
    // Only this call tells the parser that no more bytes come, so a last event without its blank
    // line is due by now.
    parser.finish(events);
    return events;
}

TEST(SseParserTest, EveryStreamReadsTheSameWhereverItIsSplit)
{
    // The id in an expected event is the last one accepted, not one of its own: after "id: 7" the
    // next event still carries 7, the id with a NUL leaves 7 in place, and a bare "id" clears it.
    // A bare "data" adds an empty line, so a, b and nothing join as "a\nb\n".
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
        {"an empty type reads as message", "event: long_event_type_name\ndata: x\n\nevent:\ndata: y\n\n",
         {{"long_event_type_name", "x", ""}, {"message", "y", ""}}},
        // Lines are searched for their end many bytes at a time: with the splits, each kind of
        // line end falls at every place of a search block, past two of them.
        {"long lines with each line end",
         "data: " + std::string(37, 'a') + "\rdata: " + std::string(35, 'b') + "\r\ndata: " + std::string(33, 'c') + "\n\r\n",
         {{"message", std::string(37, 'a') + "\n" + std::string(35, 'b') + "\n" + std::string(33, 'c'), ""}}},
        {"a short event after a long one", "data: a much longer first event\n\ndata: b\n\n",
         {{"message", "a much longer first event", ""}, {"message", "b", ""}}},
    };
    for (auto const& c : cases) {
        // The end is included, so both empty pieces are tried. A split between CR and LF matters
        // most: in "event: add\r" then "\ndata: 1", an LF taken as a second line end would be a
        // blank line, and the type "add" would be lost before its data came.
        for (std::size_t split = 0; split <= c.stream.size(); ++split) {
            EXPECT_EQ(parse_in_two(c.stream, split), c.expected) << c.name << " split at " << split;
            EXPECT_EQ(parse_in_two(c.stream, split, Form::Sink), c.expected) << c.name << " (sink) split at " << split;
        }
    }
}

TEST(SseParserTest, RetryTakesOnlyDigitsAndOneByteAtATimeStillWorks)
{
    SseParser parser;
    std::vector<SseEvent> events;
    // The last retry stands on a line of its own with no blank line after it, so it must count
    // without an event being dispatched.
    std::string stream = "retry: 2500\r\nretry: 12x\r\ndata: 1\r\n\r\nretry: 300\n";
    // Each view points at the loop's own variable, which is gone by the next round, so the parser
    // has to keep its own copy of an unfinished line.
    for (char c : stream)
        parser.feed(std::string_view(&c, 1), events);
    parser.finish(events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(parser.retry(), std::chrono::milliseconds(300));
}

struct StrictCase {
    std::string name;
    std::string stream;
    std::vector<SseEvent> expected; // the events handed out before the refusal, if any
    // Empty when the parser must end without a failure, even if an unfinished last event was
    // dropped.
    std::optional<SseFailure::Kind> refused;
};

// One number bounds both a line and an event's joined data.
SseOptions strict_options(std::size_t bound)
{
    return SseOptions{SseMode::Strict, bound, bound};
}

TEST(SseParserTest, StrictModeRefusesWhatTheStandardModeForgives)
{
    using Kind = SseFailure::Kind;
    // With the bound at 8, a line is measured by its value without "data: ": 12345678 passes and
    // 123456789 is refused. Joined data counts its LFs: 1234 and 123 make 8 and pass, 1234 twice
    // makes 9. A refusal is final: after "nocolon" the event b is never handed out.
    std::vector<StrictCase> cases = {
        {"a well-formed stream", "event: endpoint\ndata: /m\n\n: comment\nid: 1\nretry: 10\ndata: x\n\n",
         {{"endpoint", "/m", ""}, {"message", "x", "1"}}, std::nullopt},
        {"a line without a colon", "data: a\n\nnocolon\ndata: b\n\n", {{"message", "a", ""}}, Kind::Malformed},
        {"an unknown field", "foo: bar\ndata: y\n\n", {}, Kind::Malformed},
        {"a second event line", "event: a\nevent: b\ndata: y\n\n", {}, Kind::Malformed},
        {"a second id line", "id: 1\nid: 2\ndata: y\n\n", {}, Kind::Malformed},
        {"a second retry line", "retry: 1\nretry: 2\ndata: y\n\n", {}, Kind::Malformed},
        {"the same fields again in the next event", "event: a\ndata: 1\n\nevent: b\ndata: 2\n\n",
         {{"a", "1", ""}, {"b", "2", ""}}, std::nullopt},
        {"a retry that is not decimal", "retry: 12x\ndata: y\n\n", {}, Kind::Malformed},
        {"text that is not UTF-8", "data: \xC3\x28\n\n", {}, Kind::Malformed},
        {"an event without its blank line is dropped at the end", "data: first\n\ndata: last\n",
         {{"message", "first", ""}}, std::nullopt},
        {"a data line over the bound", "data: 12345678\n\ndata: 123456789\n\n", {{"message", "12345678", ""}},
         Kind::LineTooLong},
        {"joined data over the bound", "data: 1234\ndata: 123\n\ndata: 1234\ndata: 1234\n\n",
         {{"message", "1234\n123", ""}}, Kind::DataTooLarge},
    };
    for (auto const& c : cases) {
        for (std::size_t split = 0; split <= c.stream.size(); ++split) {
            SseParser parser(strict_options(8));
            std::vector<SseEvent> events;
            parser.feed(std::string_view(c.stream).substr(0, split), events);
            parser.feed(std::string_view(c.stream).substr(split), events);
            parser.finish(events);
            EXPECT_EQ(events, c.expected) << c.name << " split at " << split;
            // Stops the test on a mismatch, so the failure holds a value when its kind is read
            // below.
            ASSERT_EQ(parser.failure().has_value(), c.refused.has_value())
                << c.name << " split at " << split << ": " << (parser.failure() ? parser.failure()->text : "");
            if (c.refused) {
                EXPECT_EQ(parser.failure()->kind, *c.refused) << c.name;
            }
        }
    }
}

TEST(SseParserTest, BoundsHoldInTheStandardModeAndAnEndlessLineIsCutEarly)
{
    SseParser parser(SseOptions{SseMode::Standard, 1024, 1024});
    std::vector<SseEvent> events;
    parser.feed("data: " + std::string(1024, 'a') + "\n\n", events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(parser.failure());
    // The same parser goes on after an event of exactly 1024 bytes; one byte more is refused, and
    // the count reported leaves out the field's name.
    parser.feed("data: " + std::string(1025, 'b') + "\n\n", events);
    ASSERT_TRUE(parser.failure());
    EXPECT_EQ(parser.failure()->kind, SseFailure::Kind::LineTooLong);
    EXPECT_EQ(parser.failure()->bytes, 1025u);

    // A line that never ends is refused once it outgrows the bound, not when it ends.
    SseParser endless(SseOptions{SseMode::Standard, 1024, 1024});
    // No piece holds a line end. Ten make 1000 bytes and the eleventh 1100, the first total past
    // 1024, so the loop should stop long before its 100 rounds.
    for (int i = 0; i < 100 && !endless.failure(); ++i)
        endless.feed(std::string(100, 'x'), events);
    ASSERT_TRUE(endless.failure());
    EXPECT_EQ(endless.failure()->kind, SseFailure::Kind::LineTooLong);
    EXPECT_LT(endless.failure()->bytes, 1300u);
    // Ending a refused stream hands out nothing: the vector, shared with the first parser, still
    // holds just that parser's one event.
    endless.finish(events);
    EXPECT_EQ(events.size(), 1u);
}

} // namespace
} // namespace tarvex::http
