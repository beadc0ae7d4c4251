// The JSON writer without recursion: dump()'s bytes for every kind of value, and values nested far
// deeper than dump() can write.

#include <gtest/gtest.h>

#include "core/json_write.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(JsonWriteTest, WritesWhatDumpWrites)
{
    json const values[] = {
        nullptr, true, 0, -7, 18446744073709551615U, 1.5, 1e-7, 100.0, "", "a\"\\\n\t\x01/é😀",
        json::array(), json::object(), json::array({1, json::array(), json::object(), "x"}),
        json::parse(R"({"b":{"z":[1,{"y":null}],"a":{}},"a":[[[]]],"":0,"é":"\u2028"})"),
        // Member names are written as strings are: escaped where dump() escapes.
        json::parse(R"({"a\"b":1,"c\\d":{"e\u0001f":[{"\u2028":2}]},"\n\t\u001f":3})"),
        json::binary({1, 2, 3}, 7),
    };
    for (auto const& value : values)
        EXPECT_EQ(write_json_text(value), value.dump()) << value.dump();

    // An ordered value keeps its members in the order they were written.
    ordered_json record;
    record["z"] = 1;
    record["a"] = ordered_json::array({ordered_json{{"y", 1}, {"b", 2}}});
    EXPECT_EQ(write_json_text(record), R"({"z":1,"a":[{"y":1,"b":2}]})");
    EXPECT_EQ(write_json_text(record), record.dump());
    record["\"\\\x01" "\u2028"] = 3;
    EXPECT_EQ(write_json_text(record), R"({"z":1,"a":[{"y":1,"b":2}],"\"\\\u0001)" "\u2028" R"(":3})");
}

TEST(JsonWriteTest, WritesEachInvalidByteAsAReplacementCharacter)
{
    // Values and member names alike; the text around them is kept.
    json const value = {{"k\xfe", json::array({std::string("a\xff"), "ok", std::string("\xe4\xbd")})}};
    auto const text = write_json_text(value);
    EXPECT_EQ(text, value.dump(-1, ' ', false, json::error_handler_t::replace));
    EXPECT_EQ(text, "{\"k\xef\xbf\xbd\":[\"a\xef\xbf\xbd\",\"ok\",\"\xef\xbf\xbd\"]}");
    EXPECT_EQ(json::parse(text).at("k\xef\xbf\xbd").size(), 3u);
}

TEST(JsonWriteTest, AStringsWrittenSizeIsWhatIsWrittenAndNeverLess)
{
    // Exact for UTF-8; for invalid bytes never below, as several may become one U+FFFD.
    struct Case {
        std::string text;
        bool exact;
    };
    Case const cases[] = {
        {"", true},
        {"plain", true},
        {"a\"\\\n\t\b\f\r/", true},
        {std::string("\x01\x1f\x00\x7f", 4), true},
        {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xE2\x80\xA8", true},
        {"a\xff\xfe", false},
        {"\xE4\xBD", false},
        {"\xE2\x80" "a", false},
    };
    for (auto const& c : cases) {
        auto const written = write_json_text(json(c.text)).size();
        if (c.exact) {
            EXPECT_EQ(written_json_string_bytes(c.text), written) << json(c.text).dump();
        } else {
            EXPECT_GE(written_json_string_bytes(c.text), written) << c.text.size();
        }
    }
}

TEST(JsonWriteTest, AStringsWrittenSizeHoldsAtEveryPlaceInALongText)
{
    // Long texts are counted a word at a time: each character that costs more than its bytes (or
    // is not UTF-8) at each place around two word edges, and runs of them.
    struct Piece {
        std::string text;
        bool exact;
    };
    Piece const pieces[] = {
        {"\"", true}, {"\\", true}, {"\n", true}, {"\t", true}, {std::string("\x01\x00", 2), true}, {"\x7f", true},
        {"\xC3\xA9", true}, {"\xE4\xB8\xAD", true}, {"\xF0\x9F\x98\x80", true}, {"\xE2\x80\xA8", true},
        {"\"\\\"\\\"\\\"\\\"", true}, {"\xE4\xB8\xAD\"\xE6\x96\x87\t", true},
        {"\xff", false}, {"\xE4\xBD", false}, {"\xED\xA0\x80", false},
    };
    for (auto const& piece : pieces)
        for (std::size_t at = 0; at <= 18; ++at) {
            auto text = std::string(at, 'a') + piece.text + std::string(24 - at, 'b');
            auto const written = write_json_text(json(text)).size();
            if (piece.exact) {
                EXPECT_EQ(written_json_string_bytes(text), written) << json(text).dump();
            } else {
                EXPECT_GE(written_json_string_bytes(text), written) << at;
            }
            // A piece cut off at the end of the text.
            text.resize(at + piece.text.size() - 1);
            if (piece.exact && piece.text.size() == 1)
                EXPECT_EQ(written_json_string_bytes(text), write_json_text(json(text)).size()) << at;
            else
                EXPECT_GE(written_json_string_bytes(text), write_json_text(json(text)).size()) << at;
        }
}

TEST(JsonWriteTest, WritesValuesNestedFarDeeperThanTheStackAllows)
{
    std::size_t const levels = 300'000;
    ordered_json value = 1;
    for (std::size_t i = 0; i < levels; ++i) {
        ordered_json wrapped = ordered_json::object();
        wrapped["c"] = ordered_json::array({std::move(value)});
        value = std::move(wrapped);
    }
    auto const text = write_json_text(value);
    std::string expected;
    for (std::size_t i = 0; i < levels; ++i)
        expected += R"({"c":[)";
    expected += '1';
    for (std::size_t i = 0; i < levels; ++i)
        expected += "]}";
    EXPECT_EQ(text, expected);
}

} // namespace
} // namespace tarvex::testing
