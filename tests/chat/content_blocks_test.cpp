// Content blocks rebuilt from a message's text, inline runs, table cells and the stored form.

#include <gtest/gtest.h>

#include "chat/content_blocks.hpp"
#include "chat/time_text.hpp"
#include "support/linear_cost.hpp"

namespace tarvex::chat {
namespace {

using nlohmann::json;

json blocks_json(std::string_view content)
{
    auto blocks = decode_message_content_blocks(content);
    return blocks ? json(to_json(*blocks)) : json(nullptr);
}

json text(std::string t) { return {{"type", "text"}, {"text", std::move(t)}}; }
json strong(std::string t) { return {{"type", "strong"}, {"text", std::move(t)}}; }
json code(std::string t) { return {{"type", "code"}, {"text", std::move(t)}}; }
json paragraph(json segments) { return {{"type", "paragraph"}, {"segments", std::move(segments)}}; }

TEST(ContentBlocksTest, BlocksFromText)
{
    struct Case {
        std::string content;
        json expected;
    };
    Case const cases[] = {
        {"", nullptr},
        {"\n  \n\t\n", nullptr},
        {"# Title", json::array({{{"type", "heading"}, {"level", 1}, {"segments", {text("Title")}}}})},
        {"#Title", json::array({{{"type", "heading"}, {"level", 1}, {"segments", {text("Title")}}}})},
        {"## A ##", json::array({{{"type", "heading"}, {"level", 2}, {"segments", {text("A ##")}}}})},
        {"####### x", json::array({paragraph({text("####### x")})})},
        {"1. one\n2) two\n10.\tten",
         json::array({{{"type", "ordered_list"}, {"items", {{text("one")}, {text("two")}, {text("ten")}}}}})},
        {"1.5 apples\na. b\n1.\n---\n-1",
         json::array({paragraph({text("1.5 apples a. b 1. --- -1")})})},
        {"- a\n  continued", json::array({{{"type", "unordered_list"}, {"items", {{text("a"), text(" continued")}}}}})},
        {"1. a\n- b", json::array({{{"type", "ordered_list"}, {"items", {{text("a")}}}},
                                   {{"type", "unordered_list"}, {"items", {{text("b")}}}}})},
        {"- a\n\nafter", json::array({{{"type", "unordered_list"}, {"items", {{text("a")}}}}, paragraph({text("after")})})},
        {"```sql\nselect 1\n```", json::array({{{"type", "code_block"}, {"language", "sql"}, {"code", "select 1"}}})},
        {"```   \n  keep  \n```py\n", json::array({{{"type", "code_block"}, {"language", nullptr}, {"code", "  keep  \n```py"}}})},
        {"| a | b |\n|:---|---:|\n| 1 | 2 |\nafter",
         json::array({{{"type", "table"}, {"headers", {"a", "b"}}, {"rows", json::array({json::array({"1", "2"})})}}, paragraph({text("after")})})},
        {"| a |\n|:-:|\n| 1 |", json::array({paragraph({text("| a | |:-:| | 1 |")})})},
        {"| a \\| b | c |\n|--|--|\n|x|", json::array({{{"type", "table"}, {"headers", {"a | b", "c"}}, {"rows", json::array({json::array({"x"})})}}})},
        {"a **b\r\nc** d", json::array({paragraph({text("a "), strong("b c"), text(" d")})})},
        {"- a **b\n  c** d", json::array({{{"type", "unordered_list"},
                                           {"items", {{text("a "), text("**b"), text(" c"), text("** d")}}}}})},
        {"para\n# Head", json::array({paragraph({text("para")}),
                                      {{"type", "heading"}, {"level", 1}, {"segments", {text("Head")}}}})},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(blocks_json(c.content), c.expected);
    }
}

TEST(ContentBlocksTest, InlineRuns)
{
    struct Case {
        std::string input;
        json expected;
    };
    Case const cases[] = {
        {"a **b** c `d`", {text("a "), strong("b"), text(" c "), code("d")}},
        {"a **b", {text("a "), text("**b")}},
        {"****", {text("****")}},
        {"`a **b**`", {code("a **b**")}},
        {"x``y", {text("x"), text("y")}},
        // Spans that meet, the other marker inside or after an unclosed one, markers at the ends.
        {"**a**`b`**c**", {strong("a"), code("b"), strong("c")}},
        {"`a`**b** `c", {code("a"), strong("b"), text(" "), text("`c")}},
        {"**a `b** c`", {strong("a `b"), text(" c"), text("`")}},
        {"a***b**", {text("a"), strong("*b")}},
        {"`", {text("`")}},
        {"**", {text("**")}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        auto segments = parse_inline_segments(c.input);
        json actual = json::array();
        for (auto const& s : segments)
            actual.push_back(json(to_json(AssistantContentBlock{Paragraph{{s}}})).at("segments").at(0));
        EXPECT_EQ(actual, c.expected);
    }
    EXPECT_TRUE(parse_inline_segments("").empty());
}

// A long answer paragraph of spans costs its length: 10x the spans about 10x the time, and 3 MB
// of them, read at every load of the chat, a fraction of a second.
TEST(ContentBlocksTest, AParagraphOfManySpansCostsItsLength)
{
    auto const paragraph_of = [](std::size_t bytes, std::string_view span) {
        std::string text;
        while (text.size() < bytes)
            text += span;
        return text;
    };
    for (std::string_view span : {"**bold** and ", "`code` and "}) {
        SCOPED_TRACE(span);
        auto const small = paragraph_of(100'000, span);
        auto const blocks = decode_message_content_blocks(small);
        ASSERT_TRUE(blocks);
        ASSERT_EQ(blocks->size(), 1U);
        EXPECT_EQ(std::get<Paragraph>(blocks->front()).segments.size(), 2 * (small.size() / span.size()));
        EXPECT_LT(test::cost_ratio(
                      100'000, [&](std::size_t bytes) { return paragraph_of(bytes, span); },
                      [](std::string const& text) { (void)decode_message_content_blocks(text); }),
                  test::linear_ratio_bound);
        auto const large = paragraph_of(3'000'000, span);
        EXPECT_LT(test::seconds_of([&] { (void)decode_message_content_blocks(large); }), test::time_net_seconds(2.0));
    }
}

TEST(ContentBlocksTest, StoredBlocksReadStrictlyAndRoundTrip)
{
    auto original = decode_message_content_blocks("# H\ntext **b**\n\n1. x\n\n```c\ny\n```\n|a|\n|--|\n|1|");
    ASSERT_TRUE(original);
    auto stored = json(to_json(*original));
    auto read = read_content_blocks(stored);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, *original);
    EXPECT_TRUE(read_content_blocks(json::array())->empty());

    for (auto bad : {R"({"type":"paragraph"})", R"([{"type":"quote","segments":[]}])", R"([{"segments":[]}])",
                     R"([{"type":"heading","level":"1","segments":[]}])",
                     R"([{"type":"paragraph","segments":[{"type":"bold","text":"x"}]}])",
                     R"([{"type":"table","headers":["a"],"rows":[[1]]}])"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_content_blocks(json::parse(bad)));
    }
}

TEST(TimestampTest, StoredFormsAndTheirRfc3339Text)
{
    struct Case {
        std::string stored;
        std::string written;
    };
    Case const cases[] = {
        {"2025-03-01 08:09:10", "2025-03-01T08:09:10Z"},
        {"2025-03-01T10:15:00+02:00", "2025-03-01T08:15:00Z"},
        {"2025-03-01t08:15:00.5z", "2025-03-01T08:15:00.500Z"},
        {"2025-03-01 08:15:00.000001-01:30 ", "2025-03-01T09:45:00.000001Z"},
        {"2025-03-01T08:15:00.123456789Z", "2025-03-01T08:15:00.123456789Z"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(format_rfc3339_utc(parse_stored_timestamp(c.stored)), c.written);
    }
    // Unreadable text is the time of reading.
    for (auto bad : {"yesterday", "2025-03-01 08:15:00.5", "2025-02-30 00:00:00", " 2025-03-01T08:15:00Z"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_sqlite_datetime(bad));
        EXPECT_FALSE(parse_rfc3339(bad));
        auto before = std::chrono::system_clock::now();
        auto read = parse_stored_timestamp(bad);
        EXPECT_GE(read, std::chrono::time_point_cast<std::chrono::nanoseconds>(before));
    }
}

} // namespace
} // namespace tarvex::chat
