#include <gtest/gtest.h>

#include "core/json_read.hpp"

namespace tarvex {
namespace {

TEST(JsonReadTest, IntegersMustBeExactAndInRange)
{
    EXPECT_EQ(read_json<std::uint32_t>(json::parse("4294967295")), 4294967295u);
    for (auto text : {"4294967296", "-1", "5.0", "1e3", "\"5\"", "null", "true"})
        EXPECT_FALSE(read_json<std::uint32_t>(json::parse(text))) << text;
    EXPECT_EQ(read_json<std::int64_t>(json::parse("-9223372036854775808")), INT64_MIN);
    EXPECT_FALSE(read_json<std::int64_t>(json::parse("9223372036854775808")));
    EXPECT_EQ(read_json<std::uint32_t>(json::parse("-1")).error(), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(read_json<std::string>(json(5)).error(), "invalid type: integer `5`, expected a string");
}

TEST(JsonReadTest, OptionalAndLists)
{
    EXPECT_EQ(read_json<std::optional<std::string>>(json()).value(), std::optional<std::string>());
    auto list = read_json<std::vector<std::string>>(json::parse(R"(["a","b"])"));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
    EXPECT_FALSE(read_json<std::vector<std::string>>(json::parse(R"(["a",1])")));
    EXPECT_FALSE(parse_json("{"));
}

std::string nested_arrays(std::size_t levels)
{
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST(JsonParseTest, NestingIsRefusedAtTheLimitWithoutBuildingTheValue)
{
    EXPECT_TRUE(parse_json_text(nested_arrays(json_depth_limit)));
    auto deeper = parse_json_text(nested_arrays(json_depth_limit + 1));
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error().kind, JsonParseFailureKind::TooDeep);
    EXPECT_EQ(deeper.error().message, "arrays and objects nested deeper than 128 levels");

    // Far past the limit, objects and arrays mixed: refused, not a stack overflow.
    std::string hostile;
    for (int i = 0; i < 300000; ++i)
        hostile += i % 2 == 0 ? "{\"k\":" : "[";
    EXPECT_EQ(parse_json_text(hostile).error().kind, JsonParseFailureKind::TooDeep);
    EXPECT_FALSE(parse_json(hostile));

    EXPECT_TRUE(parse_json_text("[[1]]", {.max_depth = 2}));
    EXPECT_FALSE(parse_json_text("[[[1]]]", {.max_depth = 2}));
    EXPECT_EQ(parse_json_text("[1,", {}).error().kind, JsonParseFailureKind::Malformed);
}

TEST(JsonParseTest, DocumentRemembersRepeatedKeysByObject)
{
    auto document = parse_json_document(R"({"a":1,"a":2,"list":[{"b":1},{"b":1,"b":3}],"c~/":{"d":0,"d":1}})");
    ASSERT_TRUE(document);
    EXPECT_EQ(document->root.at("a"), 2); // the last value, as everywhere
    EXPECT_TRUE(document->repeated("", "a"));
    EXPECT_FALSE(document->repeated("/list/0", "b"));
    EXPECT_TRUE(document->repeated("/list/1", "b"));
    EXPECT_TRUE(document->repeated(json::json_pointer("/c~0~1"), "d"));
    EXPECT_EQ(document->repeated_keys.size(), 3u);
}

TEST(JsonParseTest, KeepingTheFirstValueDropsTheRepeatWhole)
{
    auto document = parse_json_document(R"({"a":{"x":1},"b":[],"a":{"y":[{"z":1,"z":2}],"w":{}},"b":2})",
                                        {.repeated_keys = RepeatedKeys::KeepFirst});
    ASSERT_TRUE(document);
    EXPECT_EQ(document->root, json::parse(R"({"a":{"x":1},"b":[]})"));
    EXPECT_EQ(document->root_keys, (std::vector<std::string>{"a", "b", "a", "b"}));
    // Nothing inside a dropped value is recorded against the kept one's place.
    EXPECT_EQ(document->repeated_keys, (std::set<std::pair<std::string, std::string>, std::less<>>{{"", "a"}, {"", "b"}}));
    // A dropped value still counts for nesting.
    EXPECT_FALSE(parse_json_document(R"({"a":1,"a":[[[1]]]})", {.max_depth = 3, .repeated_keys = RepeatedKeys::KeepFirst}));
}

TEST(JsonParseTest, LoneSurrogateEscapesBecomeReplacementCharacters)
{
    struct Case {
        std::string_view text;
        std::string_view replaced;
    };
    for (auto const& [text, replaced] : std::initializer_list<Case>{
             {R"("\ud83c")", R"("\uFFFD")"},
             {R"("a\ud83cb")", R"("a\uFFFDb")"},
             {R"("\udf89x")", R"("\uFFFDx")"},
             {R"("\ud83c\udf89")", R"("\ud83c\udf89")"},     // a whole pair stays
             {R"("\ud83c\ud83c\udf89")", R"("\uFFFD\ud83c\udf89")"},
             {R"("\\ud83c")", R"("\\ud83c")"},                // an escaped backslash, then text
             {R"("\u00e9\n")", R"("\u00e9\n")"},
             {R"("\ud83")", R"("\ud83")"},                    // not an escape: left to the parser
         })
        EXPECT_EQ(replace_lone_surrogate_escapes(text), replaced) << text;

    EXPECT_FALSE(parse_json_text(R"({"s":"\ud83c"})"));
    auto parsed = parse_json_text(R"({"s":"x\ud83c"})", {.lone_surrogates = LoneSurrogates::Replace});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->at("s"), "x\xEF\xBF\xBD");
}

} // namespace
} // namespace tarvex
