// The rule evaluator: operators, field paths, graded confidence, ordering and its errors.

#include <gtest/gtest.h>

#include "rule/evaluator.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

// Sets just the three fields these tests vary; the others keep the record's defaults.
rule::RuleRecord make_rule(std::string id, json conditions, json payload = json::object())
{
    rule::RuleRecord record;
    record.id = std::move(id);
    record.match_conditions = std::move(conditions);
    record.action_payload = std::move(payload);
    return record;
}

// Always writes a `value` key, even for null. A leaf without that key has to be written out by
// hand.
json leaf(std::string field, std::string op, json value)
{
    return json{{"field", std::move(field)}, {"op", std::move(op)}, {"value", std::move(value)}};
}

// `amount` and `count` are equal in size but differ in number kind, `text` is a number in quotes,
// and `none` is present but null. The cases below depend on these differences.
json const payload = json::parse(R"({
  "amount": 5.0, "count": 5, "text": "120", "name": "hello world", "number": 12345, "none": null,
  "items": [{"sku": "A1"}, {"sku": "B2"}], "nested": {"deep": {"x": true}}, "word": "abc"
})");

// Whether one leaf holds against the payload above.
Result<bool> holds(json entry)
{
    // With a single entry the tally can hold only 0 or 1. An evaluation error is passed on, so it
    // can't be mistaken for a leaf that doesn't hold.
    auto tally = rule::evaluate_conditions(payload, json{{"conditions", json::array({std::move(entry)})}}, 0);
    if (!tally)
        return std::unexpected(tally.error());
    return tally->holding == 1;
}

TEST(RuleEvaluatorTest, LeavesTestTheLookedUpValue)
{
    struct Case {
        json entry;
        bool expected;
    };
    json const without_value = {{"field", "name"}, {"op", "contains"}};
    // Equality is strict about number kind, for `in` and `neq` too, while the ordering operators
    // compare by size and also read numeric strings. A path that leads nowhere reads as null, so
    // `eq` null holds and `exists` doesn't; a stored null counts as not existing. An empty path or
    // `payload` means the whole document. Against a value that is no array, `in` fails and
    // `not_in` holds. Text operators take a non-text operand as the empty text, which every text
    // contains, so `not_contains` null is false.
    Case const cases[] = {
        {leaf("amount", "eq", 5), false}, // 5.0 is not 5
        {leaf("amount", "eq", 5.0), true},
        {leaf("count", "eq", 5), true},
        {leaf("amount", "gte", 5), true},
        {leaf("text", "gte", 100), true},   // a numeric string
        {leaf("word", "gte", 1), false},    // letters are not numeric
        {leaf("text", "lt", "1e3"), true},
        {leaf("text", "gt", " 1"), false},  // no blanks around a number
        {leaf("count", "lt", "NaN"), false},
        {leaf("count", "lt", "inf"), true},
        {leaf("amount", "neq", 5), true},
        {leaf("payload.count", "eq", 5), true},
        {leaf("payload", "eq", payload), true},
        {leaf("", "eq", payload), true},
        {leaf("items.0.sku", "eq", "A1"), true},
        {leaf("items.+1.sku", "eq", "B2"), true},
        {leaf("items.-1", "eq", nullptr), true},
        {leaf("items.x", "exists", nullptr), false},
        {leaf("items.99999999999999999999", "eq", nullptr), true},
        {leaf("nested.deep.x", "eq", true), true},
        {leaf("nested..x", "exists", nullptr), false},
        {leaf("word.0", "eq", nullptr), true},
        {leaf("missing", "exists", nullptr), false},
        {leaf("missing", "not_exists", nullptr), true},
        {leaf("missing", "eq", nullptr), true},
        {leaf("none", "not_exists", nullptr), true},
        {leaf("count", "in", json::array({1.0, 5})), true},
        {leaf("count", "in", json::array({5.0})), false},
        {leaf("count", "in", 5), false},
        {leaf("count", "not_in", 5), true},
        {leaf("count", "not_in", json::array({5})), false},
        {leaf("items", "in", json::array({json::parse(R"([{"sku":"A1"},{"sku":"B2"}])")})), true},
        {leaf("name", "contains", "lo w"), true},
        {without_value, true},               // no value: the empty text
        {leaf("name", "contains", 5), true},  // a number is the empty text
        {leaf("number", "contains", "23"), false},
        {leaf("name", "not_contains", nullptr), false},
        {leaf("name", "starts_with", "hell"), true},
        {leaf("name", "ends_with", "world"), true},
        {leaf("name", "ends_with", "hello"), false},
        {leaf("name", "regex", "^h.*d$"), true},
        {leaf("name", "regex", "(?i)HELLO"), true},
        {leaf("name", "regex", "HELLO"), false},
        {leaf("name", "regex", nullptr), true},
        {json{{"conditions", json::array()}}, false}, // a leaf: the whole payload against null
        {json("not an object"), false},
    };
    for (auto const& c : cases) {
        auto result = holds(c.entry);
        // Keeps an evaluation error apart from a plain false, which is compared on the next line.
        ASSERT_TRUE(result) << c.entry.dump() << ": " << result.error().message();
        EXPECT_EQ(*result, c.expected) << c.entry.dump();
    }
}

TEST(RuleEvaluatorTest, ConfidenceIsTheShareOfTopLevelEntries)
{
    // `count` is 5 in the payload, so the first leaf holds and the second doesn't.
    auto const yes = leaf("count", "eq", 5);
    auto const no = leaf("count", "eq", 6);
    // Confidence is entries held over entries listed: 1/3, 1/4, 1 for the `or`, 1/2, none for the
    // empty list, 2/3 and 1/2. In "nested" each group counts as one entry, and its empty `and`
    // group doesn't hold. Only a lower-case "or" is read as such, so "OR" is graded like `and`.
    std::vector<rule::RuleRecord> rules = {
        make_rule("third", json{{"conditions", {yes, no, no}}}, "one of three"),
        make_rule("quarter", json{{"conditions", {yes, no, no, no}}}, "dropped"),
        make_rule("or", json{{"operator", "or"}, {"conditions", {no, no, yes, no}}}, "full"),
        make_rule("OR is and", json{{"operator", "OR"}, {"conditions", {yes, no}}}, "half"),
        make_rule("empty", json{{"conditions", json::array()}}, "never"),
        make_rule("nested", json{{"conditions", {json{{"operator", "and"}, {"conditions", {yes, yes}}},
                                                 json{{"operator", "and"}, {"conditions", json::array()}},
                                                 json{{"operator", "or"}, {"conditions", {no, yes}}}}}}, "two of three"),
        make_rule("half again", json{{"conditions", {no, yes}}}, "half, later in the file"),
    };
    rule::RuleContext context{.payload = payload};
    // The threshold of 0.3 lets 1/3 through and drops 1/4.
    auto matches = rule::evaluate_rules(0.3, rules, context);
    ASSERT_TRUE(matches) << matches.error().message();
    std::vector<std::string> order;
    for (auto const& match : *matches)
        order.push_back(match.rule_id);
    // Highest confidence first: 1, 2/3, 1/2, 1/2, 1/3. The two halves keep their order in the
    // input.
    EXPECT_EQ(order, (std::vector<std::string>{"or", "nested", "OR is and", "half again", "third"}));
    EXPECT_DOUBLE_EQ(matches->back().confidence, 1.0 / 3.0);
    EXPECT_EQ(matches->back().reasons, "count eq 5");
    // Two reasons come from the `and` group and one from the leaf that holds in the `or` group.
    // Leaves that fail add nothing.
    EXPECT_EQ((*matches)[1].reasons, "count eq 5; count eq 5; count eq 5");
    EXPECT_EQ(matches->front().action_payload, "full");
}

TEST(RuleEvaluatorTest, ErrorsEndTheWholeEvaluation)
{
    auto const yes = leaf("count", "eq", 5);
    // Wraps one leaf in `levels` groups and puts them in a top-level list. The loop starts at 1
    // because the innermost group is already built.
    auto nest = [](std::size_t levels) {
        json group = {{"operator", "and"}, {"conditions", json::array({leaf("count", "eq", 5)})}};
        for (std::size_t i = 1; i < levels; ++i)
            group = json{{"operator", "and"}, {"conditions", json::array({group})}};
        return json{{"conditions", json::array({group})}};
    };
    struct Case {
        json conditions;
        std::string error; // empty: evaluates
    };
    // Operator names are case-sensitive. "(" is malformed, while "(?=x)" is a look-ahead, which
    // the regex syntax here doesn't take. A `conditions` that is no array is refused at the top
    // and inside a group alike. 32 nested groups are the most allowed.
    Case const cases[] = {
        {json{{"conditions", {yes, leaf("count", "EQ", 5)}}}, "不支持的操作符: EQ"},
        {json{{"conditions", {yes, leaf("count", "equals", 5)}}}, "不支持的操作符: equals"},
        {json{{"conditions", {leaf("name", "regex", "(")}}}, "无效正则: "},
        {json{{"conditions", {leaf("name", "regex", "(?=x)")}}}, "无效正则: "},
        {json("just text"), "conditions 必须是数组"},
        {json{{"conditions", "x"}}, "conditions 必须是数组"},
        {json{{"conditions", {json{{"operator", "or"}, {"conditions", 1}}}}}, "conditions 必须是数组"},
        {nest(32), ""},
        {nest(33), "conditions 嵌套层级超过上限"},
    };
    for (auto const& c : cases) {
        // A rule that already matched is discarded with the error.
        std::vector<rule::RuleRecord> rules = {make_rule("fine", json{{"conditions", {yes}}}), make_rule("bad", c.conditions)};
        auto matches = rule::evaluate_rules(0.3, rules, rule::RuleContext{.payload = payload});
        if (c.error.empty()) {
            ASSERT_TRUE(matches) << matches.error().message();
            // Both rules match: the plain one and the one nested exactly to the limit.
            EXPECT_EQ(matches->size(), 2u);
            continue;
        }
        ASSERT_FALSE(matches) << c.conditions.dump();
        EXPECT_EQ(matches.error().kind(), AppErrorKind::RuleEngine);
        // Compares only the start, so the regex cases can be followed by details of the pattern
        // error.
        EXPECT_TRUE(format_app_error(matches.error()).starts_with("规则引擎错误: " + c.error))
            << format_app_error(matches.error());
    }
}

} // namespace
} // namespace tarvex::testing
