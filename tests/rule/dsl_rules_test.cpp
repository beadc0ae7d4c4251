// DSL rule files: the TOML layout, the mapping to rules and the two failures.

#include <gtest/gtest.h>

#include "rule/dsl_rules.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

// Wraps a TOML text in a confirmed DSL node. The mapping test relies on the id and the
// confirmation set here, since both reappear in the parsed rules.
rule::UserNodeManifest dsl_node(std::string source)
{
    rule::UserNodeManifest node;
    node.id = "node-7";
    node.kind = rule::UserNodeKind::Dsl;
    node.source = std::move(source);
    node.confirmed_by_user = true;
    return node;
}

constexpr std::string_view one_rule = "[[rules]]\nid = \"r1\"\nname = \"r\"\nmatch_conditions = {conditions = []}\n";

TEST(DslRulesTest, RefusesWhatIsNotARuleFile)
{
    struct Case {
        std::string source;
        std::string_view message_start;
        // Left empty, it is found at position 0 of any message, so the second check passes by
        // itself.
        std::string_view also_holds = {};
    };
    Case const cases[] = {
        {"# only a comment", "DSL 至少要有一条规则"},
        {"version = 3\ntitle = \"x\"", "DSL 至少要有一条规则"},
        {"rules = []", "DSL 至少要有一条规则"},
        {"rules = [", "DSL 解析失败: ", "line 1"},
        {"a = 1\na = 2", "DSL 解析失败: ", "line 2"},
        {"rules = \"x\"", "DSL 解析失败: ", "expected a sequence"},
        {"rules = [\"x\"]", "DSL 解析失败: ", "expected struct DslRule"},
        {std::string(one_rule), "DSL 解析失败: ", "missing field `action_payload`"},
        {std::string(one_rule) + "action_payload = {}\npriority = 2147483648", "DSL 解析失败: ", "expected i32"},
        {std::string(one_rule) + "action_payload = {}\npriority = 1.5", "DSL 解析失败: ", "line 6"},
        {std::string(one_rule) + "action_payload = {}\npriority = \"1\"", "DSL 解析失败: ", "expected i32"},
        {"[[rules]]\nid = 1\nname = \"r\"\nmatch_conditions = 1\naction_payload = 1", "DSL 解析失败: ", "expected a string"},
        {"rules = [{id = \"a\", name = \"a\", match_conditions = 1, action_payload = 1}]\n[[rules]]\nid = \"b\"",
         "DSL 解析失败: "},
    };
    for (auto const& c : cases) {
        auto parsed = rule::parse_dsl_rules(dsl_node(c.source));
        // Ends the test on an accepted source, because the lines below read the error.
        ASSERT_FALSE(parsed) << c.source;
        EXPECT_EQ(parsed.error().kind(), AppErrorKind::InvalidInput);
        auto const& message = parsed.error().message();
        EXPECT_TRUE(message.starts_with(c.message_start)) << c.source << " -> " << message;
        EXPECT_NE(message.find(c.also_holds), std::string::npos) << c.source << " -> " << message;
    }
}

TEST(DslRulesTest, MapsRulesInFileOrder)
{
    // The first two rules share an id and both must survive. The first leaves out priority and
    // references, and carries values that JSON has no type for. The unknown `version` and
    // `description` keys must not cause a refusal.
    auto const source = R"(
version = 2
[[rules]]
id = "a"
name = "first"
match_conditions = { conditions = [ { field = "n", op = "eq", value = 5 }, { field = "x", value = 5.0 } ] }
action_payload = { route = "A", on = 1979-05-27, at = 07:32:00, when = 1979-05-27T07:32:00Z, weird = nan }
description = "ignored"

[[rules]]
id = "a"
name = "same id"
priority = -5
match_conditions = "just text"
action_payload = [1, 2]
references = { doc = "x" }

[[rules]]
id = "c"
name = "third"
priority = 7
match_conditions = { conditions = [] }
action_payload = {}
)";
    auto parsed = rule::parse_dsl_rules(dsl_node(source));
    ASSERT_TRUE(parsed) << parsed.error().message();
    ASSERT_EQ(parsed->size(), 3u);
    auto const& first = (*parsed)[0];
    EXPECT_EQ(first.id, "a");
    EXPECT_EQ(first.node_category, "node-7");
    EXPECT_EQ(first.rule_type, "user_dsl");
    // The rule names no priority, so this is the default.
    EXPECT_EQ(first.priority, 100);
    EXPECT_TRUE(first.confirmed_by_user);
    EXPECT_TRUE(first.enabled);
    EXPECT_FALSE(first.references);
    auto const& leaves = first.match_conditions.at("conditions");
    // 5 and 5.0 must keep their number kinds, because the evaluator's `eq` tells them apart.
    EXPECT_TRUE(leaves[0].at("value").is_number_integer());
    EXPECT_TRUE(leaves[1].at("value").is_number_float());
    // Dates and times become an object with one marker key holding their text, and nan prints as
    // null. The keys come out in alphabetical order, not in file order.
    EXPECT_EQ(first.action_payload.dump(),
              R"({"at":{"$__toml_private_datetime":"07:32:00"},"on":{"$__toml_private_datetime":"1979-05-27"},)"
              R"("route":"A","weird":null,"when":{"$__toml_private_datetime":"1979-05-27T07:32:00Z"}})");
    EXPECT_EQ((*parsed)[1].priority, -5);
    // The parser takes match conditions of any shape. A plain text is refused only when the rule
    // is evaluated.
    EXPECT_EQ((*parsed)[1].match_conditions, "just text");
    EXPECT_EQ((*parsed)[1].references, json({{"doc", "x"}}));
    EXPECT_EQ((*parsed)[2].name, "third");

    // The same rule as an inline table in an inline array gives the same record.
    auto inline_form = rule::parse_dsl_rules(dsl_node(
        R"(rules = [{id = "c", name = "third", priority = 7, match_conditions = {conditions = []}, action_payload = {}}])"));
    ASSERT_TRUE(inline_form) << inline_form.error().message();
    EXPECT_EQ((*inline_form)[0].name, "third");
    EXPECT_EQ((*inline_form)[0].priority, 7);
    EXPECT_EQ((*inline_form)[0].match_conditions, (*parsed)[2].match_conditions);
}

// Puts the separator before every piece but the first: "a" three times with "." gives "a.a.a", and
// zero times gives an empty text.
std::string repeated(std::string_view piece, std::size_t times, std::string_view separator = "")
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out.append(i == 0 ? "" : separator).append(piece);
    return out;
}

TEST(DslRulesTest, RefusesRuleFilesNestedPastTheLimitAndTakesThoseAtIt)
{
    // A rule is three levels down (the root, the rules array, the rule): its match conditions
    // may nest 125 tables more, as deep as a JSON text may.
    std::string const rule = "[[rules]]\nid = \"r\"\nname = \"n\"\naction_payload = {}\n";
    // 3 + 125 = 128 levels, exactly the limit. `match_conditions` and the first 124 keys are the
    // 125 tables; the last key holds the 1.
    auto at_limit = rule::parse_dsl_rules(dsl_node(rule + "match_conditions." + repeated("a", 125, ".") + " = 1"));
    ASSERT_TRUE(at_limit) << at_limit.error().message();
    // Steps down all 125 keys. `at` throws on a missing one, so reaching the 1 shows that no level
    // was lost.
    json const* inner = &(*at_limit)[0].match_conditions;
    for (int level = 0; level < 125; ++level)
        inner = &inner->at("a");
    EXPECT_EQ(*inner, 1);

    // Each text nests 100,000 levels in a few hundred kilobytes, far under the source bound.
    std::size_t const levels = 100'000;
    struct Case {
        std::string name;
        std::string source;
        std::string_view place;
    };
    // The first case is the smallest excess, 3 + 126 = 129 levels. The others reach the depth
    // through each kind of syntax that can nest: dotted keys, a table header, inline tables and
    // arrays.
    Case const cases[] = {
        {"one level past", rule + "match_conditions." + repeated("a", 126, ".") + " = 1", "line 5"},
        {"dotted key in a rule", rule + "match_conditions." + repeated("a", levels, ".") + " = 1", "line 5"},
        {"top-level dotted key", repeated("a", levels, ".") + " = 1\n" + rule + "match_conditions = {}", "line 1"},
        {"table header", rule + "[rules.match_conditions." + repeated("a", levels, ".") + "]", "line 5"},
        {"inline tables", rule + "match_conditions = " + repeated("{a = ", levels) + "1" + repeated("}", levels),
         "line 5"},
        {"arrays", rule + "match_conditions = " + repeated("[", levels) + repeated("]", levels), "line 5"},
    };
    for (auto const& c : cases) {
        auto parsed = rule::parse_dsl_rules(dsl_node(c.source));
        // Notes the failure and goes on, so the remaining cases still run and no error is read
        // from a successful result. Messages use the case name because the sources are huge.
        if (parsed) {
            ADD_FAILURE() << c.name << " was taken";
            continue;
        }
        EXPECT_EQ(parsed.error().kind(), AppErrorKind::InvalidInput) << c.name;
        auto const& message = parsed.error().message();
        EXPECT_TRUE(message.starts_with("DSL 解析失败: tables and arrays nested deeper than 128 levels at " +
                                        std::string(c.place) + " column "))
            << c.name << " -> " << message;
    }
}

} // namespace
} // namespace tarvex::testing
