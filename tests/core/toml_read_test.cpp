// The TOML reader: nesting counted before toml++ sees the text, at the JSON reader's limit, and
// toml++'s own failures passed on with their place.

#include <gtest/gtest.h>

#include "core/toml_read.hpp"

namespace tarvex::testing {
namespace {

std::string repeated(std::string_view piece, std::size_t times, std::string_view separator = "")
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        if (i != 0)
            out += separator;
        out += piece;
    }
    return out;
}

// A value nested `levels` times inside inline tables or arrays.
std::string nested(std::string_view open, std::string_view close, std::size_t levels)
{
    return repeated(open, levels) + "1" + repeated(close, levels);
}

TEST(TomlReadTest, NestingIsCountedAsJsonCountsIt)
{
    // The root table is level 1, as the outermost JSON value is: each row's text nests exactly
    // json_depth_limit levels, and one more segment or bracket is refused there.
    std::size_t const limit = json_depth_limit;
    struct Case {
        std::string name;
        std::string at_limit;
        std::string past_limit;
        std::uint32_t line; // of the first level past the limit
    };
    Case const cases[] = {
        {"top-level dotted key", repeated("a", limit, ".") + " = 1", repeated("a", limit + 1, ".") + " = 1", 1},
        {"table header", "[" + repeated("a", limit - 1, ".") + "]\nx = 1", "[" + repeated("a", limit, ".") + "]\nx = 1",
         1},
        {"dotted key under a header", "[t]\n" + repeated("a", limit - 1, ".") + " = 1",
         "[t]\n" + repeated("a", limit, ".") + " = 1", 2},
        {"inline tables", "x = " + nested("{a = ", "}", limit - 1), "x = " + nested("{a = ", "}", limit), 1},
        {"arrays", "x = " + nested("[", "]", limit - 1), "x = " + nested("[", "]", limit), 1},
        {"arrays across lines", "x = " + nested("[\n", "\n]", limit - 1), "x = " + nested("[\n", "\n]", limit),
         limit},
        {"dotted keys inside inline tables", "x = {" + repeated("a", limit - 2, ".") + " = {b = 1}}",
         "x = {" + repeated("a", limit - 1, ".") + " = {b = 1}}", 1},
        // An array of tables is two levels: the array and its element, which later headers
        // through its path go into, however its key is spelled.
        {"array of tables", "[[" + repeated("a", limit - 2, ".") + "]]\nx = 1",
         "[[" + repeated("a", limit - 1, ".") + "]]\nx = 1", 1},
        {"header through an array of tables", "[[a]]\n[a." + repeated("b", limit - 3, ".") + "]\nx = 1",
         "[[a]]\n[a." + repeated("b", limit - 2, ".") + "]\nx = 1", 2},
        {"header through a quoted array of tables",
         "[[ 'a' . \"b\" ]]\n[\"\\u0061\".b." + repeated("c", limit - 4, ".") + "]\nx = 1",
         "[[ 'a' . \"b\" ]]\n[\"\\u0061\".b." + repeated("c", limit - 3, ".") + "]\nx = 1", 2},
        {"rule file", "[[rules]]\nmatch_conditions." + repeated("a", limit - 3, ".") + " = 1",
         "[[rules]]\nmatch_conditions." + repeated("a", limit - 2, ".") + " = 1", 2},
    };
    for (auto const& c : cases) {
        auto accepted = parse_toml_text(c.at_limit);
        EXPECT_TRUE(accepted) << c.name << ": " << (accepted ? "" : accepted.error().description);
        auto refused = parse_toml_text(c.past_limit);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().description, "tables and arrays nested deeper than 128 levels") << c.name;
        EXPECT_EQ(refused.error().line, c.line) << c.name;
    }
}

TEST(TomlReadTest, RefusesDeepTextsAtTheirFirstLevelPastTheLimit)
{
    // Texts that toml++ cannot read, convert or destroy without running out of stack: each is
    // refused where it passes the limit, having been read no further.
    std::size_t const levels = 100'000;
    struct Case {
        std::string name;
        std::string text;
        std::uint32_t line;
        std::uint32_t column;
    };
    Case const cases[] = {
        {"dotted key", repeated("a", levels, ".") + " = 1", 1, 2 * 128 + 1},
        {"header", "x = 1\n[" + repeated("a", levels, ".") + "]", 2, 2 + 2 * 127},
        {"array of tables", "[[" + repeated("a", levels, ".") + "]]", 1, 3 + 2 * 127},
        {"inline tables", "x = " + nested("{a=", "}", levels), 1, 5 + 3 * 127},
        {"arrays", "x = " + nested("[", "]", levels), 1, 5 + 127},
        {"unclosed arrays", "x = " + repeated("[", levels), 1, 5 + 127},
        {"header after a byte-order mark", "\xEF\xBB\xBF[" + repeated("a", levels, ".") + "]", 1, 3 + 2 * 127},
    };
    for (auto const& c : cases) {
        auto refused = parse_toml_text(c.text);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().description, "tables and arrays nested deeper than 128 levels") << c.name;
        EXPECT_EQ(refused.error().line, c.line) << c.name;
        EXPECT_EQ(refused.error().column, c.column) << c.name;
    }
}

TEST(TomlReadTest, BracketsInStringsAndCommentsAreNoLevels)
{
    auto const deep = repeated("[a.", 200) + repeated("{", 200);
    std::string const texts[] = {
        "x = \"" + deep + "\"",
        "x = '" + deep + "'",
        "x = \"\"\"\n" + deep + "\n\\\"\"\"\n" + deep + "\n\"\"\"",
        "x = '''\n" + deep + "'''\n",
        "x = \"\"\"" + deep + "\"\"\"\"\"\ny = 2",
        "# " + deep + "\nx = 1 # " + deep,
        "x = [ # " + deep + "\n  1, '" + deep + "',\n]",
        "[\"" + deep + "\"]\nx = 1",
        "\"" + repeated("a.", 200) + "\" = 1",
    };
    for (auto const& text : texts) {
        auto parsed = parse_toml_text(text);
        EXPECT_TRUE(parsed) << text.substr(0, 40) << ": " << (parsed ? "" : parsed.error().description);
    }
}

TEST(TomlReadTest, PassesOnTomlsOwnFailuresWithTheirPlace)
{
    auto refused = parse_toml_text("a = 1\nb = ");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().description.empty());
    EXPECT_EQ(refused.error().line, 2U);

    auto read = parse_toml_text("[t]\nx.y = [1, {z = 'w'}]");
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_EQ((*read)["t"]["x"]["y"][1]["z"].value<std::string>(), "w");
}

} // namespace
} // namespace tarvex::testing
