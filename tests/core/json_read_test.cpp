#include <gtest/gtest.h>

#include <functional>

#include "core/file_io.hpp"
#include "core/json_read.hpp"
#include "core/ordered_json.hpp"
#include "core/text.hpp"
#include "support/linear_cost.hpp"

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

// Failure texts quote the input they stumbled on: a body of megabytes must not become a message
// (and a log line) of megabytes. Each keeps its beginning, cut at a character.
// A path the user pasted brings its line ending, a typed one a blank: where the text names
// nothing, the path is the text inside. What lies between the ends stays as it is, and a NUL is
// refused whatever surrounds it. (Twin names that both stand: FileIoTest.)
TEST(JsonReadTest, APathThatNamesNothingIsTheTextWithoutTheWhiteSpaceAroundIt)
{
    struct Row {
        char const* text;
        char const* path;
    };
    Row const rows[] = {
        {"/o/bk9.json\n", "/o/bk9.json"},
        {"/o/bk9.json\r\n", "/o/bk9.json"},
        {"  /o/hermes-out \t", "/o/hermes-out"},
        {"\t/o/a b\n", "/o/a b"},
        {"/o/x\u3000", "/o/x"},
        {"/o/x\n/y", "/o/x\n/y"},
        {"relative/x ", "relative/x"},
        {" \n", ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        auto const path = read_json<std::filesystem::path>(json(row.text));
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(path->native(), row.path);
        EXPECT_EQ(user_path(row.text, PathUse::Write).value().native(), row.path);
    }
    EXPECT_FALSE(read_json<std::filesystem::path>(json(std::string("/o/x\0 ", 6))));
    EXPECT_FALSE(read_json<PathToWrite>(json(std::string("/o/x\0 ", 6))));
    EXPECT_EQ(read_json<PathToWrite>(json("/o/x \n")).value().given, "/o/x \n") << "kept as given";
}

TEST(JsonReadTest, FailureTextsQuoteAtMostABoundedPieceOfTheInput)
{
    auto const long_text = std::string(1 << 20, 'a');
    auto const long_chinese = [] {
        std::string text;
        while (text.size() < (1 << 20))
            text += "中文";
        return text;
    }();
    struct Case {
        std::string name;
        std::string message;
        std::string starts;
    };
    std::vector<Case> cases = {
        {"unterminated string", parse_json_text("\"" + long_text).error().message,
         "[json.exception.parse_error.101] parse error at line 1, column "},
        {"unterminated Chinese", parse_json_text("{\"k\":\"" + long_chinese).error().message, "[json.exception.parse_error.101]"},
        {"document", parse_json_document("[\"" + long_text).error().message, "[json.exception.parse_error.101]"},
        {"string of the wrong type", invalid_type_text(json(long_text), "struct Commit"), "invalid type: string \"aaa"},
    };
    for (auto const& c : cases) {
        EXPECT_TRUE(c.message.starts_with(c.starts)) << c.name << ": " << c.message.substr(0, 300);
        EXPECT_LT(c.message.size(), 1000u) << c.name;
        EXPECT_NE(c.message.find("…"), std::string::npos) << c.name << ": " << c.message.substr(0, 300);
        EXPECT_TRUE(is_valid_utf8(c.message)) << c.name;
    }
    EXPECT_NE(cases[0].message.find("missing closing quote; last read: '\"aaa"), std::string::npos) << cases[0].message.substr(0, 300);
    // Short inputs are quoted whole.
    EXPECT_EQ(invalid_type_text(json("abc"), "u32"), "invalid type: string \"abc\", expected u32");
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

std::string nested_objects(std::size_t levels)
{
    std::string text;
    for (std::size_t i = 0; i < levels; ++i)
        text += "{\"k\":";
    return text + "1" + std::string(levels, '}');
}

// Every reader counts an object's level as it counts an array's, in its one pass over plain text
// and in the parser it leaves the rest to: at the limit the text reads, one level past it is too
// deep.
TEST(JsonParseTest, EveryReaderRefusesObjectsAndArraysOneLevelPastTheLimit)
{
    JsonPath const paths[] = {{"k"}};
    JsonPathSet const set{paths};
    struct Reader {
        char const* name;
        std::function<std::optional<JsonParseFailure>(std::string const&)> read; // none: read
    };
    auto const failure = [](auto const& outcome) -> std::optional<JsonParseFailure> {
        if (outcome)
            return std::nullopt;
        return outcome.error();
    };
    Reader const readers[] = {
        {"parse_json_text", [&](std::string const& text) { return failure(parse_json_text(text)); }},
        {"parse_json_document", [&](std::string const& text) { return failure(parse_json_document(text)); }},
        {"read_json_paths",
         [&](std::string const& text) {
             std::optional<json> out[1];
             return failure(read_json_paths(text, set, out));
         }},
        {"find_json_paths",
         [&](std::string const& text) {
             std::string_view out[1];
             return failure(find_json_paths(text, set, out));
         }},
    };
    for (auto const& reader : readers) {
        using Nest = std::string (*)(std::size_t);
        for (auto const& [shape, nested] : {std::pair<char const*, Nest>{"arrays", nested_arrays}, {"objects", nested_objects}}) {
            auto const at_limit = reader.read(nested(json_depth_limit));
            EXPECT_FALSE(at_limit) << reader.name << ", " << shape << ": " << at_limit->message;
            auto const deeper = reader.read(nested(json_depth_limit + 1));
            ASSERT_TRUE(deeper) << reader.name << ", " << shape;
            EXPECT_EQ(deeper->kind, JsonParseFailureKind::TooDeep) << reader.name << ", " << shape;
            EXPECT_EQ(deeper->message, "arrays and objects nested deeper than 128 levels") << reader.name << ", " << shape;
        }
    }
    EXPECT_FALSE(read_plain_json(nested_objects(json_depth_limit + 1)));
}

// nlohmann's own text for a number past a double's range leads with its exception name and
// quotes every digit; each reader words it itself, with the digits cut short.
TEST(JsonParseTest, ANumberOutOfRangeIsWordedByEveryReader)
{
    auto const text = R"({"k": )" + std::string(400, '1') + "}";
    JsonPath const paths[] = {{"k"}};
    JsonPathSet const set{paths};
    auto const failure = [](auto const& outcome) -> std::optional<JsonParseFailure> {
        if (outcome)
            return std::nullopt;
        return outcome.error();
    };
    std::optional<json> out[1];
    std::pair<char const*, std::optional<JsonParseFailure>> const readers[] = {
        {"parse_json_text", failure(parse_json_text(text))},
        {"parse_json_document", failure(parse_json_document(text))},
        {"parse_ordered_json_text", failure(parse_ordered_json_text(text))},
        {"read_json_paths", failure(read_json_paths(text, set, out))},
    };
    for (auto const& [name, refused] : readers) {
        ASSERT_TRUE(refused) << name;
        EXPECT_EQ(refused->kind, JsonParseFailureKind::NumberOutOfRange) << name;
        EXPECT_EQ(refused->message, "number out of range at byte 406: 1111111111111111… (400 characters)") << name;
    }
    EXPECT_EQ(parse_json_text("[1e99999]").error().message, "number out of range at byte 8: 1e99999 (7 characters)");
}

// Marked, each number out of range stands as the marker; digits inside a text stay text, and
// every number a double holds stays the number it was.
TEST(JsonParseTest, MarkedNumbersOutOfRangeLeaveTheRestAsItWas)
{
    JsonParseOptions const marking{.out_of_range_numbers = OutOfRangeNumbers::Mark};
    auto const marker = json(std::string(out_of_range_number_marker));
    struct Case {
        std::string text;
        json value;
    };
    Case const cases[] = {
        {"[1e400, -1e400, 1e-400, 2.5, -7]", json::array({marker, marker, 0.0, 2.5, -7})},
        {R"({"a": "1e400", "b": "q\"1e400", "c": {"d": 1e400}})",
         json{{"a", "1e400"}, {"b", "q\"1e400"}, {"c", {{"d", marker}}}}},
        {R"(["\\", 1e400])", json::array({"\\", marker})},
    };
    for (auto const& c : cases) {
        auto parsed = parse_json_text(c.text, marking);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
        EXPECT_EQ(*parsed, c.value) << c.text;
        EXPECT_EQ(parse_json_text(c.text).error().kind, JsonParseFailureKind::NumberOutOfRange) << c.text;
    }
    // What is malformed besides stays refused.
    EXPECT_EQ(parse_json_text("[1e400, x]", marking).error().kind, JsonParseFailureKind::Malformed);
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
         }) {
        EXPECT_EQ(replace_lone_surrogate_escapes(text), replaced) << text;
        // The parse replaces only where a text holds a lone one, and reads the rest as written.
        EXPECT_EQ(parse_json(replaced).has_value(), parse_json_text(text, peer_message_options).has_value()) << text;
        if (auto read = parse_json(replaced)) {
            EXPECT_EQ(parse_json_text(text, peer_message_options).value(), *read) << text;
        }
    }

    EXPECT_FALSE(parse_json_text(R"({"s":"\ud83c"})"));
    auto parsed = parse_json_text(R"({"s":"x\ud83c"})", {.lone_surrogates = LoneSurrogates::Replace});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->at("s"), "x\xEF\xBF\xBD");
}

// A message the parser refuses still names what it answers: the members of its outermost object
// are found by their quotes and brackets alone, whatever the texts around them hold.
TEST(JsonParseTest, MembersOfARefusedTextAreFoundLeniently)
{
    using namespace std::string_literals;
    std::string const deep = std::string(200, '[') + std::string(200, ']');
    struct Case {
        char const* name;
        std::string text;
        std::optional<json> id;
        std::optional<json> method;
    };
    Case const cases[] = {
        {"after a text that is not UTF-8", R"({"result":{"t":"ab)"s + "\xff" + R"("},"jsonrpc":"2.0","id":3})", 3, {}},
        {"after nesting past the limit", R"({"result":)" + deep + R"(,"id":"r-7"})", "r-7", {}},
        {"before a cut", R"({"jsonrpc":"2.0","id":12,"result":{"t":"cut he)", 12, {}},
        {"a second id stands", R"({"id":1,"x":[1,{"id":9}],"id":2})", 2, {}},
        {"escaped quotes and brackets in texts", R"({"a":"q\"}]\\","b":["]","\"{"],"id":4})", 4, {}},
        {"a request's method beside its id", R"({"id":5,"method":"ping","params":)" + deep + "}", 5, "ping"},
        {"blanks everywhere", " {\n \"id\" :\t6 , \"r\":\"\xff\" } ", 6, {}},
        {"only nested", R"({"result":{"id":1}})", {}, {}},
        {"a number cut by the text's end", R"({"id":12)", {}, {}},
        {"an id that is no scalar", R"({"id":{"n":1}})", {}, {}},
        {"an id text that is not UTF-8", "{\"id\":\"a\xff\"}", {}, {}},
        {"no object", R"([{"id":1}])", {}, {}},
        {"not JSON", "not json", {}, {}},
        {"a key that is not followed by a colon", R"({"x" "id":1})", {}, {}},
    };
    std::string_view const keys[] = {"id", "method"};
    for (auto const& c : cases) {
        std::optional<json> out[2];
        find_members_leniently(c.text, keys, out);
        EXPECT_EQ(out[0], c.id) << c.name;
        EXPECT_EQ(out[1], c.method) << c.name;
    }
}

// The parser's text quotes the token it refused, bytes that are not UTF-8 included; the failure
// is quoted to whoever sent the text, so it is valid UTF-8 itself.
TEST(JsonParseTest, AFailureTextIsUtf8WhateverTheTextHeld)
{
    auto refused = parse_json_text("{\"t\":\"ab\xff\xfe\"}");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_valid_utf8(refused.error().message)) << refused.error().message;
    EXPECT_NE(json_failure_text(refused.error()).find("ill-formed UTF-8"), std::string::npos);
    EXPECT_TRUE(is_valid_utf8(json_failure_text(refused.error())));
}

// No JSON text holds a NUL byte, wherever it stands: every reader of outside text refuses it,
// the whole parse, the document, the path readers (their one-pass scanner included) and a SAX
// reader of its own, and names the place of a NUL after the value.
// The value with each number's kind, which json's own comparison does not tell apart.
std::string typed(json const& value)
{
    switch (value.type()) {
    case json::value_t::object: {
        std::string out = "{";
        for (auto const& [key, member] : value.items())
            out += json(key).dump() + ":" + typed(member) + ",";
        return out + "}";
    }
    case json::value_t::array: {
        std::string out = "[";
        for (auto const& element : value)
            out += typed(element) + ",";
        return out + "]";
    }
    default: return std::string(value.type_name()) + (value.is_number_unsigned() ? "u" : "") + ":" + value.dump();
    }
}

// Plain texts (a streamed reply's frames among them) are read by a quicker way than the rest: every
// text is read as nlohmann's own parser reads it, to the kind of each number, and every text it
// refuses is refused.
TEST(JsonParseTest, EveryTextReadsAsNlohmannsParserReadsIt)
{
    using namespace std::string_literals;
    std::string const nested(100, '[');
    std::vector<std::string> const texts = {
        R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":"héllo 世界 😀"}})",
        R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u4e16", "\ud83d\ude00", "", "\\u"])",
        R"([0, -0, 7, -7, 123456789012345678, -123456789012345678, 1234567890123456789, 18446744073709551615,
            -9223372036854775808, 18446744073709551616, 1.5, -1E-2, 1e3, 0.0])",
        " \t\n{ \"a\" : [ true , false , null ] , \"\" : {} , \"b\":[] }\r\n",
        R"({"a":1,"b":{"c":[1,{"d":"x"}]},"a":2})",
        "\xEF\xBB\xBF{\"bom\":1}",
        nested + std::string(100, ']'),
        "\"\xC3\xA9\xE4\xB8\x96\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xED\x9F\xBF\"",
        // Refused ones.
        "01", "-", "1.", "+1", ".5", "1e", "truex", "nul", "[1 2]", "[1,]", "{\"a\":1,}", "{\"a\"}", "{a:1}", "{} x", "{},",
        "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xE4\xB8\"", "\"\xE0\x80\xAF\"", "\"\xFF\"", "\"\x80\"",
        "\"a\x01\"", "\"a\tb\"", "\"\\x\"", "\"\\u12\"", "\"\\ud83c\"", "\"open", "[", "{", "", " ", "[\"a\",",
        nested + std::string(99, ']'),
    };
    for (auto const& text : texts) {
        auto const shown = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
        auto const theirs = json::parse(text, nullptr, false);
        auto const ours = parse_json_text(text);
        ASSERT_EQ(bool(ours), !theirs.is_discarded()) << shown;
        if (ours) {
            EXPECT_EQ(typed(*ours), typed(theirs)) << shown;
        }
        // The full parser's reading, with the repeated keys listed, agrees.
        auto const document = parse_json_document(text);
        ASSERT_EQ(bool(document), bool(ours)) << shown;
        if (document) {
            EXPECT_EQ(typed(document->root), typed(*ours)) << shown;
        }
    }
    EXPECT_EQ(parse_json_text("[[1]]", {.max_depth = 2}), json::parse("[[1]]"));
}

TEST(JsonParseTest, ANulByteAnywhereMakesTheTextMalformed)
{
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::string where; // the parse error's place, for a NUL after the value
    };
    std::vector<Case> const cases = {
        {"{\"usage\":1}\0{\"usage\":2}"s, "line 1, column 12"},
        {"{\"usage\":1}\0"s, "line 1, column 12"},
        {"{\"usage\":1} \n \0 junk"s, "line 2, column 2"},
        {"7\0"s, "line 1, column 2"},
        {"12\0" "3"s, "line 1, column 3"},
        {"\"text\"\0\"more\""s, "line 1, column 7"},
        {"{\"usage\":\"a\0b\"}"s, ""},
        {"{\"a\0\":1}"s, ""},
        {"{ \0\"usage\":1}"s, ""},
        {"[1,\0 2]"s, ""},
        {"{\"usage\":tr\0ue}"s, ""},
        {"\0{\"usage\":1}"s, ""},
        {"\0"s, ""},
    };
    JsonPath const paths[] = {{"usage"}};
    JsonPathSet const set{paths};
    for (auto const& c : cases) {
        auto const shown = json(c.text).dump();
        auto whole = parse_json_text(c.text);
        ASSERT_FALSE(whole) << shown;
        EXPECT_EQ(whole.error().kind, JsonParseFailureKind::Malformed) << shown;
        if (!c.where.empty()) {
            EXPECT_NE(whole.error().message.find("at " + c.where + ": "), std::string::npos)
                << shown << ": " << whole.error().message;
        }
        EXPECT_FALSE(parse_json_text(c.text, {.lone_surrogates = LoneSurrogates::Replace})) << shown;
        EXPECT_FALSE(parse_json_document(c.text)) << shown;
        EXPECT_FALSE(parse_json(c.text)) << shown;
        std::optional<json> out[1];
        EXPECT_FALSE(read_json_paths(c.text, set, out)) << shown;
        EXPECT_FALSE(out[0]) << shown;
        std::string_view spans[1];
        EXPECT_FALSE(find_json_paths(c.text, set, spans)) << shown;
        JsonPathFinder finder(set);
        EXPECT_FALSE(finder.find(c.text, spans)) << shown;
        struct Heard : nlohmann::json_sax<json> {
            bool null() override { return true; }
            bool boolean(bool) override { return true; }
            bool number_integer(number_integer_t) override { return true; }
            bool number_unsigned(number_unsigned_t) override { return true; }
            bool number_float(number_float_t, string_t const&) override { return true; }
            bool string(string_t&) override { return true; }
            bool binary(binary_t&) override { return true; }
            bool start_object(std::size_t) override { return true; }
            bool key(string_t&) override { return true; }
            bool end_object() override { return true; }
            bool start_array(std::size_t) override { return true; }
            bool end_array() override { return true; }
            bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) override
            {
                refused = true;
                return false;
            }
            bool refused = false;
        } heard;
        EXPECT_FALSE(sax_parse_json_text(c.text, heard)) << shown;
        EXPECT_TRUE(heard.refused) << shown;
    }
    // The same texts without the NUL byte's trailing part are read.
    EXPECT_EQ(parse_json_text("{\"usage\":1} \n "), json::parse(R"({"usage":1})"));
    std::optional<json> out[1];
    EXPECT_TRUE(read_json_paths("{\"usage\":1}  ", set, out));
    EXPECT_EQ(out[0], json(1));
}

// A record of two fields read by the core reader under the given rules, from text.
std::optional<std::string> record_fault(std::string_view text, JsonRecordRules rules)
{
    auto document = parse_json_document(text, {.repeated_keys = RepeatedKeys::KeepFirst});
    EXPECT_TRUE(document) << text;
    JsonRecordReader reader(document->root, json::json_pointer(), *document, rules);
    (void)reader.required<std::string>("name", json_member_reader<std::string>());
    (void)reader.defaulted<std::uint32_t>("size", json_member_reader<std::uint32_t>());
    return reader.error();
}

constexpr std::string_view two_keys[] = {"name", "size"};

TEST(JsonRecordReaderTest, UnknownKeysAreRefusedWhenTheRecordSaysSo)
{
    struct Case {
        std::string_view text;
        JsonRecordRules rules;
        std::optional<std::string> fault;
    };
    auto const refuse = JsonRecordRules::UnknownKeys::Refuse;
    Case const cases[] = {
        {R"({"name":"a","zz":1})", {}, std::nullopt},
        {R"({"name":"a","zz":1})", {.unknown_keys = refuse, .known_keys = two_keys},
         "unknown field `zz`, expected `name` or `size`"},
        // Outside the written order an unknown key stands before a wrong or missing member.
        {R"({"size":"x","zz":1})", {.unknown_keys = refuse, .known_keys = two_keys},
         "unknown field `zz`, expected `name` or `size`"},
        {R"({"b":1,"a":1})", {.unknown_keys = refuse, .known_keys = std::span(two_keys).first(1)},
         "unknown field `a`, expected `name`"},
        {R"({"b":1})", {.unknown_keys = refuse,
                        .unknown_text = [](std::string_view key, std::span<std::string_view const>) {
                            return "no " + std::string(key);
                        }},
         "no b"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(record_fault(c.text, c.rules), c.fault) << c.text;

    constexpr std::string_view three[] = {"a", "b", "c"};
    EXPECT_EQ(unknown_field_text("x", three), "unknown field `x`, expected one of `a`, `b`, `c`");
    EXPECT_EQ(unknown_field_text("x", {}), "unknown field `x`, there are no fields");
}

TEST(JsonRecordReaderTest, WrittenOrderNamesTheFirstFaultAsWritten)
{
    JsonRecordRules const written{.order = JsonRecordRules::Order::FirstFaultInWrittenOrder,
                                  .unknown_keys = JsonRecordRules::UnknownKeys::Refuse,
                                  .known_keys = two_keys};
    struct Case {
        std::string_view text;
        std::optional<std::string> fault;
    };
    Case const cases[] = {
        {R"({"name":"a","size":3})", std::nullopt},
        // The text's order decides, not the field order nor the key order.
        {R"({"size":"x","name":1})", "size: invalid type: string \"x\", expected u32"},
        {R"({"name":1,"size":"x"})", "name: invalid type: integer `1`, expected a string"},
        {R"({"size":"x","zz":1})", "size: invalid type: string \"x\", expected u32"},
        {R"({"zz":1,"size":"x"})", "unknown field `zz`, expected `name` or `size`"},
        // A repeat fails where it stands; a fault of the first value stands before it.
        {R"({"name":"a","size":1,"name":"b"})", "duplicate field `name`"},
        {R"({"size":1,"size":2,"name":5})", "duplicate field `size`"},
        {R"({"name":5,"size":1,"name":"b"})", "name: invalid type: integer `5`, expected a string"},
        // Missing fields come last.
        {R"({"size":"x"})", "size: invalid type: string \"x\", expected u32"},
        {R"({"size":3})", "missing field `name`"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(record_fault(c.text, written), c.fault) << c.text;

    // A value parsed elsewhere is written in its key order.
    auto const parsed = json::parse(R"({"size":"x","name":1})");
    JsonRecordReader reader(parsed, written);
    (void)reader.required<std::string>("name", json_member_reader<std::string>());
    (void)reader.defaulted<std::uint32_t>("size", json_member_reader<std::uint32_t>());
    EXPECT_EQ(reader.error(), "name: invalid type: integer `1`, expected a string");
}

TEST(JsonPositionalReaderTest, LengthTextsFollowTheRecord)
{
    auto read = [](json const& array, JsonPositionalReader::TooLong too_long) {
        JsonPositionalReader reader(array, "Pair", 2, too_long);
        (void)reader.required<std::string>(&JsonRead<std::string>::read);
        (void)reader.required<std::string>(&JsonRead<std::string>::read);
        return reader.finish(0);
    };
    using enum JsonPositionalReader::TooLong;
    EXPECT_EQ(read(json::parse(R"(["a"])"), ExpectsFewer).error(), "invalid length 1, expected struct Pair with 2 elements");
    EXPECT_EQ(read(json::parse(R"(["a","b","c"])"), ExpectsFewer).error(),
              "invalid length 3, expected fewer elements in array");
    EXPECT_EQ(read(json::parse(R"(["a","b","c"])"), NamesRecord).error(),
              "invalid length 3, expected struct Pair with 2 elements");
    auto const empty = json::array();
    JsonPositionalReader one(empty, "One", 1);
    (void)one.required<std::string>(&JsonRead<std::string>::read);
    EXPECT_EQ(one.finish(0).error(), "invalid length 0, expected struct One with 1 element");
}

// A record read from either form: the child's member reader answers the pointer it was given.
struct Item {
    std::string name;
    std::optional<std::string> note;
    std::string child_at;
    std::uint32_t size = 0;
};

std::expected<Item, std::string> read_item(std::string_view text, json::json_pointer where = json::json_pointer(),
                                           JsonStructRules rules = {.map = {.record = "Item"}})
{
    auto document = parse_json_document(text, {.repeated_keys = RepeatedKeys::KeepFirst});
    EXPECT_TRUE(document) << text;
    json const& value = where.empty() ? document->root : document->root.at(where);
    JsonStructReader reader(value, where, *document, 4, rules);
    Item item;
    item.name = reader.required<std::string>("name", exact_member<std::string>);
    item.note = reader.optional<std::string>("note", exact_member<std::string>);
    item.child_at = reader.required<std::string>(
        "child", [](json const&, json::json_pointer const& at, JsonDocument const&) -> std::expected<std::string, std::string> {
            return at.to_string();
        });
    item.size = reader.defaulted<std::uint32_t>("size", exact_member<std::uint32_t>, 7);
    return reader.finish(std::move(item));
}

TEST(JsonStructReaderTest, ReadsTheMapAndTheArrayFormWithOneCallPerField)
{
    struct Case {
        std::string_view text;
        std::string name;
        std::optional<std::string> note;
        std::string child_at;
        std::uint32_t size;
    };
    Case const cases[] = {
        {R"({"name":"a","child":0})", "a", std::nullopt, "/child", 7},
        {R"({"size":3,"note":"n","child":0,"name":"a"})", "a", "n", "/child", 3},
        {R"({"name":"a","note":null,"child":0})", "a", std::nullopt, "/child", 7},
        {R"(["a","n",0,3])", "a", "n", "/2", 3},
        // A field with a default may be left off the array's end.
        {R"(["a",null,0])", "a", std::nullopt, "/2", 7},
    };
    for (auto const& c : cases) {
        auto item = read_item(c.text);
        ASSERT_TRUE(item) << c.text << ": " << item.error();
        EXPECT_EQ(item->name, c.name) << c.text;
        EXPECT_EQ(item->note, c.note) << c.text;
        EXPECT_EQ(item->child_at, c.child_at) << c.text;
        EXPECT_EQ(item->size, c.size) << c.text;
    }

    // A record inside a document is read at its own pointer in both forms.
    EXPECT_EQ(read_item(R"({"items":[["a",null,0]]})", json::json_pointer("/items/0"))->child_at, "/items/0/2");
    EXPECT_EQ(read_item(R"({"items":[{"name":"a","child":0}]})", json::json_pointer("/items/0"))->child_at,
              "/items/0/child");
}

TEST(JsonStructReaderTest, EachFormFailsWithItsOwnTexts)
{
    struct Case {
        std::string_view text;
        std::string fault;
    };
    Case const cases[] = {
        {R"("x")", "invalid type: string \"x\", expected struct Item"},
        {R"(null)", "invalid type: null, expected struct Item"},
        // The map form: member texts name the key, a missing field comes after a wrong one.
        {R"({"name":1,"child":0})", "name: invalid type: integer `1`, expected a string"},
        {R"({"note":5})", "note: invalid type: integer `5`, expected a string"},
        {R"({"child":0})", "missing field `name`"},
        {R"({"name":"a","child":0,"size":null})", "size: invalid type: null, expected u32"},
        {R"({"name":"a","name":"b","child":0})", "duplicate field `name`"},
        // The array form: bare texts, lengths named by the record.
        {R"([1,null,0])", "invalid type: integer `1`, expected a string"},
        {R"(["a"])", "invalid length 1, expected struct Item with 4 elements"},
        {R"(["a",null])", "invalid length 2, expected struct Item with 4 elements"},
        {R"(["a",null,0,3,9])", "invalid length 5, expected fewer elements in array"},
    };
    for (auto const& c : cases) {
        auto item = read_item(c.text);
        ASSERT_FALSE(item) << c.text;
        EXPECT_EQ(item.error(), c.fault) << c.text;
    }

    JsonStructRules const worded{.map = {.record = "Item"},
                                 .too_long = JsonPositionalReader::TooLong::NamesRecord,
                                 .expected = "a map or a sequence"};
    EXPECT_EQ(read_item("5", json::json_pointer(), worded).error(), "invalid type: integer `5`, expected a map or a sequence");
    EXPECT_EQ(read_item(R"(["a",null,0,3,9])", json::json_pointer(), worded).error(),
              "invalid length 5, expected struct Item with 4 elements");
}

TEST(JsonStructReaderTest, AFailureOfTheCallersOwnStandsFirstAndStopsTheReading)
{
    for (auto const text : {R"([1,null,0,3,9])", R"({"name":1})"}) {
        auto const value = json::parse(text);
        JsonStructReader reader(value, 4, {.map = {.record = "Item"}});
        reader.fail("refused first");
        bool called = false;
        auto const read = [&called](json const&, auto const&, auto const&) -> std::expected<std::string, std::string> {
            called = true;
            return std::string();
        };
        (void)reader.required<std::string>("name", read);
        EXPECT_EQ(reader.defaulted<std::string>("other", read, "fallback"), "fallback") << text;
        EXPECT_FALSE(called) << text;
        EXPECT_EQ(reader.finish(0).error(), "refused first") << text;
    }
}

// Outside JSON kept in its members' order reads as the plain parse reads it, order aside, and
// costs its length.
TEST(OrderedJsonTest, KeepsTheTextsOrderAndReadsAsThePlainParse)
{
    struct Case {
        std::string text;
        std::string dumped; // empty: refused as parse_json_text refuses it
    };
    std::string const deep = std::string(129, '[') + std::string(129, ']');
    std::vector<Case> const cases = {
        {R"({"b":1,"a":{"d":[1,{"z":2,"y":3}],"c":null}})", R"({"b":1,"a":{"d":[1,{"z":2,"y":3}],"c":null}})"},
        {R"({"k":1,"j":2,"k":3})", R"({"k":3,"j":2})"}, // a repeated key: its first place, its last value
        {R"({"k":{"x":1},"k":{"y":2}})", R"({"k":{"y":2}})"},
        {R"( [ "\u00e9", 1.5, -2, true ] )", "[\"\xC3\xA9\",1.5,-2,true]"},
        {"{}", "{}"},
        {R"({"a":1,})", ""},
        {deep, ""},
        {std::string("1\0", 2), ""},
        {R"("\ud800")", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const ordered = parse_ordered_json_text(c.text);
        auto const plain = parse_json_text(c.text);
        ASSERT_EQ(ordered.has_value(), plain.has_value());
        if (!ordered) {
            EXPECT_TRUE(c.dumped.empty());
            EXPECT_EQ(ordered.error().kind, plain.error().kind);
            EXPECT_EQ(ordered.error().message, plain.error().message);
            continue;
        }
        EXPECT_EQ(ordered->dump(), c.dumped);
        EXPECT_EQ(json::parse(ordered->dump()), *plain);
    }
    ordered_json object = ordered_json::object();
    append_new_member(object, "z", 1);
    append_new_member(object, "a", 2);
    EXPECT_EQ(object.dump(), R"({"z":1,"a":2})");

    auto const members = [](int count) {
        std::string text = "{";
        for (int i = count; i > 0; --i)
            text += (i == count ? "\"m" : ",\"m") + std::to_string(i) + "\":[" + std::to_string(i) + "]";
        return text + "}";
    };
    EXPECT_LT(test::cost_ratio(10'000, members, [](std::string const& text) { (void)parse_ordered_json_text(text); }),
              test::linear_ratio_bound);
}

} // namespace
// ---- reading a few paths ----

// What the whole parse holds at the path, the reference the path reader must agree with.
std::optional<json> at_path(json const& root, JsonPath const& path)
{
    json const* value = &root;
    for (auto const& step : path) {
        if (step.is_index) {
            if (!value->is_array() || value->size() <= step.index)
                return std::nullopt;
            value = &(*value)[step.index];
        } else {
            if (!value->is_object())
                return std::nullopt;
            auto found = value->find(std::string(step.key));
            if (found == value->end())
                return std::nullopt;
            value = &*found;
        }
    }
    return *value;
}

JsonPath const delta_paths[] = {
    {"choices", 0, "delta", "content"},
    {"choices", 0, "delta", "tool_calls"},
    {"usage"},
    {"n", 1},
};

// Every text is read both ways: the same refusals and the same values (types included), for
// texts the one-pass scanner reads and for those it leaves to the parser.
TEST(JsonPathsTest, AgreesWithTheWholeParse)
{
    std::string const deep = std::string(200, '[') + std::string(200, ']');
    std::string const deep_inside = R"({"choices":[{"delta":{"content":"x","z":)" + std::string(130, '[') +
                                    std::string(130, ']') + "}}]}";
    // At the limit and one level past it, inside a value a path keeps.
    std::string const deep_kept = R"({"usage":)" + std::string(127, '[') + std::string(127, ']') + "}";
    std::string const too_deep_kept = R"({"usage":)" + std::string(128, '[') + std::string(128, ']') + "}";
    std::vector<std::string> texts = {
        R"({"choices":[{"index":0,"delta":{"content":"tok1"}}]})",
        R"(  {"choices" : [ {"delta" : {"content" : "a b"} } ] }  )",
        R"({"choices":[{"delta":{"content":"quote \" slash \\ \/ \b\f\n\r\t end"}}]})",
        R"({"choices":[{"delta":{"content":"\u00e9\u4e2d\ud83d\ude00 caf\u00E9"}}]})",
        "{\"choices\":[{\"delta\":{\"content\":\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"}}]}",
        R"({"choices":[{"delta":{"content":"lone \ud83d here"}}]})",
        R"({"choices":[{"delta":{"content":"lone \ude00 here"}}]})",
        R"({"choices":[{"delta":{"content":"\ud83d\u0041"}}]})",
        R"({"choices":[{"delta":{"content":"bad \x escape"}}]})",
        R"({"choices":[{"delta":{"content":"short \u12"}}]})",
        "{\"choices\":[{\"delta\":{\"content\":\"raw\x01control\"}}]}",
        "{\"choices\":[{\"delta\":{\"content\":\"invalid \xff byte\"}}]}",
        "{\"choices\":[{\"delta\":{\"content\":\"cut \xe4\xb8\"}}]}",
        "\xef\xbb\xbf{\"usage\":1}",
        R"({"choices":[{"delta":{"content":"a"}}]} trailing)",
        R"({"choices":[{"delta":{"content":"a"}}])",
        R"({"choices":[{"delta":{"content":"a",}}]})",
        R"({"choices":[{"delta":{"content":"a"}},]})",
        R"({"choices":[{"delta":{"content":5}}]})",
        R"({"choices":[{"delta":{"content":null,"tool_calls":[{"index":0,"function":{"name":"f","arguments":"{\"a\":1}"}}]}}]})",
        R"({"choices":[{"delta":{"content":"first","content":"second"}}]})",
        R"({"choices":[{"delta":{"content":"gone"}}],"choices":[{"delta":{}}]})",
        R"({"choices":[{"delta":{"content":"kept"}}],"choices":[{"delta":{"content":"last"}}]})",
        R"({"choices":{"0":{"delta":{"content":"an object, not a list"}}}})",
        R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})",
        R"({"choices":[{"delta":"text"}],"usage":null})",
        R"({"choices":[1,{"delta":{"content":"second choice"}}]})",
        R"({"n":[0,-0,1.5,-12.25,123456789012345678,1e3,-1E-2,12345678901234567890,-9223372036854775809,1e400]})",
        R"({"n":[0,-0]})", R"({"n":[0,1.5]})", R"({"n":[0,1e3]})", R"({"n":[0,-1E-2]})",
        R"({"n":[0,12345678901234567890]})", R"({"n":[0,-9223372036854775809]})", R"({"n":[0,1e400]})",
        R"({"n":[0,01]})", R"({"n":[0,1.]})", R"({"n":[0,-]})", R"({"n":[0,.5]})", R"({"n":[0,+1]})",
        R"({"n":[0,true]})", R"({"n":[0,tru]})", R"({"n":[0,nul]})", R"({"n":[0,false]})",
        R"({"n":[0,{"b":[1,2],"a":{"b":1,"b":2}}]})",
        R"([{"choices":[]}])", R"("text")", "", "   ", "{", "[", "nul",
        R"({"choi\u0063es":[{"delta":{"cont\u0065nt":"names written with escapes"}}]})",
        R"({"usage":{"a":[1,{"b":"\u00e9","b":-2}],"a":null,"c":{},"d":[[],[true,false]]},"n":[0,[]]})",
        R"({"usage":{"a":1},"usage":"replaced","n":[{"x":1},{"x":[2.5]}]})",
        R"({"usage":{"\u0061":{"\u0062":1,"c\u0064":[{"\u0065":2}]},"\u0066":3}})",
        R"({"usage":{"a":1e3}})", R"({"usage":{"a":"\ud83d"}})", R"({"usage":{"a":1,}})",
        deep, deep_inside, deep_kept, too_deep_kept,
        R"({"n":[0,1)" + std::string(400, '0') + "]}", R"({"usage":-2.5E+2,"n":[1e-400]})",
        // A NUL byte is refused after the value as well as between tokens and inside a string.
        std::string("{\"usage\":7}\0 junk", 16), std::string("{\"usage\":7\0}", 13),
        std::string("{\"usage\":\"a\0b\"}", 16),
    };
    // Strings are passed over in runs of eight bytes: every kind of byte that ends a run, at every
    // place within and around a run, in a kept value, in a skipped member and in a member's name.
    for (std::string const special : {"\\\"", "\\\\", "\\u00e9", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xff", "\""})
        for (std::size_t before = 0; before <= 17; ++before) {
            auto const text = std::string(before, 'a') + special + std::string(17 - before, 'b');
            texts.push_back(R"({"choices":[{"delta":{"content":")" + text + R"("}}]})");
            texts.push_back(R"({"skipped":")" + text + R"(","usage":1})");
            texts.push_back(R"({")" + text + R"(":1,"usage":2})");
        }
    for (std::size_t length = 0; length <= 17; ++length)
        texts.push_back(R"({"choices":[{"delta":{"content":")" + std::string(length, 'p') + R"("}}]})");
    JsonPathSet const set{delta_paths};
    for (auto const& text : texts) {
        std::optional<json> out[std::size(delta_paths)];
        auto read = read_json_paths(text, delta_paths, out);
        std::optional<json> out_by_set[std::size(delta_paths)];
        auto read_by_set = read_json_paths(text, set, out_by_set);
        ASSERT_EQ(read.has_value(), read_by_set.has_value()) << text;
        for (std::size_t i = 0; i < std::size(delta_paths); ++i)
            EXPECT_EQ(out[i], out_by_set[i]) << text << " path " << i;
        std::string_view spans[std::size(delta_paths)];
        auto found = find_json_paths(text, set, spans);
        auto whole = parse_json_text(text);
        ASSERT_EQ(read.has_value(), whole.has_value()) << text;
        ASSERT_EQ(found.has_value(), whole.has_value()) << text;
        if (!whole) {
            EXPECT_EQ(read.error().kind, whole.error().kind) << text;
            EXPECT_EQ(found.error().kind, whole.error().kind) << text;
            for (auto const& value : out)
                EXPECT_FALSE(value) << text;
            for (auto const& span : spans)
                EXPECT_TRUE(span.empty()) << text;
            continue;
        }
        for (std::size_t i = 0; i < std::size(delta_paths); ++i) {
            auto expected = at_path(*whole, delta_paths[i]);
            ASSERT_EQ(out[i].has_value(), expected.has_value()) << text << " path " << i;
            ASSERT_EQ(!spans[i].empty(), expected.has_value()) << text << " path " << i;
            if (expected) {
                EXPECT_EQ(*out[i], *expected) << text << " path " << i;
                EXPECT_EQ(out[i]->type(), expected->type()) << text << " path " << i;
                // The span is the value's own text: read again, it is the same value.
                EXPECT_EQ(json_value_of(spans[i]), *expected) << text << " path " << i;
                EXPECT_EQ(json_string_of(spans[i]),
                          expected->is_string() ? std::optional(expected->get<std::string>()) : std::nullopt)
                    << text << " path " << i;
            }
        }
    }
}

// Texts of one shape in a row, as a stream's events come: the finder's answers are
// find_json_paths' own, at the same places, whether it reads a text from the last one's places or
// scans it, and whatever the varying string holds (what ends it, escapes, controls, bytes that are
// not UTF-8, members smuggled in).
TEST(JsonPathsTest, AFinderAnswersAsTheScanForEveryTextOfAShape)
{
    JsonPath const paths[] = {
        {"choices", 0, "delta", "content"}, {"choices", 0, "delta", "reasoning"}, {"choices", 0, "finish_reason"},
        {"usage"}, {"id"},
    };
    JsonPathSet const set{paths};
    std::vector<std::string> const shapes = {
        R"({"choices":[{"index":0,"delta":{"content":"@"}}]})",
        R"({"id":"c-1","choices":[{"delta":{"content":"@"},"finish_reason":null}],"usage":{"total_tokens":4}})",
        R"({"choices":[{"delta":{"reasoning":"r","content":"@"}}],"usage":[1,"u"]})",
        R"({"choices":[{"delta":{"content":"fixed"}}],"usage":{"note":"@"}})",
        R"({"id":"@"})",
        R"({"choices":[{"delta":{"content":"@"}}]} trailing)",
    };
    std::vector<std::string> const fillers = {
        "tok1", "tok12345678901234567890", "", "a b", "\\u00e9", "quote \\\" in", "x\\\\", "\\ud83d", "\\q", "\\",
        "\xc3\xa9\xe4\xb8\xad", "\xff", "\xe4\xb8", "\x01", "\n", "\"", "a\",\"content\":\"b", "a\"}}],\"usage\":{\"x\":1},\"z\":[{\"w\":\"",
        "tok2",
    };
    for (auto const& shape : shapes) {
        JsonPathFinder finder(set);
        for (int round = 0; round < 2; ++round)
            for (auto const& filler : fillers) {
                auto text = shape;
                text.replace(text.find('@'), 1, filler);
                std::string_view scanned[std::size(paths)];
                auto const whole = find_json_paths(text, set, scanned);
                std::string_view found[std::size(paths)];
                auto const read = finder.find(text, found);
                ASSERT_EQ(read.has_value(), whole.has_value()) << text;
                if (!whole) {
                    EXPECT_EQ(read.error().kind, whole.error().kind) << text;
                    continue;
                }
                for (std::size_t i = 0; i < std::size(paths); ++i) {
                    EXPECT_EQ(found[i], scanned[i]) << text << " path " << i;
                    EXPECT_EQ(found[i].data() - text.data(), scanned[i].data() - text.data()) << text << " path " << i;
                }
            }
    }
}

TEST(JsonPathsTest, DecodesEscapesIntoUtf8)
{
    JsonPath const text_path[] = {{"t"}};
    std::optional<json> out[1];
    ASSERT_TRUE(read_json_paths(R"({"t":"\u00e9\ud83d\ude00\n\u4e2d"})", text_path, out));
    EXPECT_EQ(out[0]->get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80\n\xe4\xb8\xad");
    EXPECT_FALSE(read_json_paths(R"({"t":"\ud83d"})", text_path, out));
    EXPECT_FALSE(out[0]);
}

} // namespace tarvex
