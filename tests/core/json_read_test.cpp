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

} // namespace
} // namespace tarvex
