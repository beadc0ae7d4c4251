// The canonical JSON text: string escapes, float digits and member order.

#include <gtest/gtest.h>

#include <limits>

#include "core/json_canonical.hpp"

namespace tarvex {
namespace {

TEST(JsonCanonical, StringsEscapeOnlyQuotesBackslashesAndControlCharacters)
{
    struct Case {
        std::string input;
        std::string written;
    };
    Case const cases[] = {
        {"a\tb", R"("a\tb")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"a/b", R"("a/b")"},
        {std::string("\x1f", 1), R"("\u001f")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\b\f\n\r", R"("\b\f\n\r")"},
        {"\x7f", "\"\x7f\""},
        {"é中", "\"é中\""},
    };
    for (auto const& c : cases) {
        std::string out;
        append_canonical_string(out, c.input);
        EXPECT_EQ(out, c.written) << c.written;
    }
}

TEST(JsonCanonical, FloatsUseTheShortestDigitsInPlainOrExponentForm)
{
    struct Case {
        double value;
        std::string written;
    };
    // Plain form holds from 0.00001 up to below 1e16, with `.0` on whole values; 0.000001 and 1e16
    // lie just outside. Negative zero keeps its sign, and infinity, which JSON cannot express,
    // becomes null.
    Case const cases[] = {
        {1e2, "100.0"},      {0.00001, "0.00001"}, {0.000001, "1e-6"},   {1e16, "1e+16"},
        {1.5e300, "1.5e+300"}, {1.50, "1.5"},      {0.0, "0.0"},         {-0.0, "-0.0"},
        {-2.5, "-2.5"},      {123456.789, "123456.789"}, {1e15, "1000000000000000.0"},
        {1.25e15, "1250000000000000.0"}, {0.1, "0.1"}, {5e-324, "5e-324"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (auto const& c : cases) {
        std::string out;
        append_canonical_float(out, c.value);
        EXPECT_EQ(out, c.written) << c.written;
    }
}

TEST(JsonCanonical, ObjectsAreSortedByNameAtEveryDepthAndIntegersStayExact)
{
    auto value = nlohmann::json::parse(
        R"({"type":"object","properties":{"b":{"z":1,"a":[{"y":2,"x":1}]},"a":true},"é":null,"Z":-1})");
    // Passing through a double would round this to 18446744073709551616; the minimum below has no
    // positive counterpart in 64 signed bits.
    value["max"] = std::numeric_limits<std::uint64_t>::max();
    value["min"] = std::numeric_limits<std::int64_t>::min();
    // Names compare by bytes: `Z` (0x5A) precedes lowercase letters, and `é` (first byte 0xC3)
    // follows them.
    EXPECT_EQ(write_canonical_json(value),
              R"({"Z":-1,"max":18446744073709551615,"min":-9223372036854775808,)"
              R"("properties":{"a":true,"b":{"a":[{"x":1,"y":2}],"z":1}},"type":"object","é":null})");
}

} // namespace
} // namespace tarvex
