/*
 * Turns a node's TOML source into rule records. parse_dsl_rules has the text parsed, finds the
 * top-level `rules` array and hands each element to read_rule, which checks the typed members by
 * hand and passes the free-form ones through to_json. Inside, a failure is plain text with a
 * position. Only parse_dsl_rules turns it into an AppError, so the prefix is added in one place.
 * The first bad rule ends the call and no partial list comes back.
 */
#include "rule/dsl_rules.hpp"

#include <cmath>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "core/toml_read.hpp"

namespace tarvex::rule {

namespace {

using json = nlohmann::json;

struct ParseFailure {
    std::string reason;
};

std::string located(std::string_view reason, std::uint32_t line, std::uint32_t column)
{
    // toml++ counts lines from 1, so a line of 0 stands for an unknown position and the reason
    // goes out without one.
    if (line == 0)
        return std::string(reason);
    return fmt::format("{} at line {} column {}", reason, line, column);
}

std::string located(std::string_view reason, toml::source_region const& where)
{
    return located(reason, where.begin.line, where.begin.column);
}

// Goes through toml++'s own stream output, which keeps TOML notation: a float of one is written
// 1.0 and so stays distinct from the integer 1 in a failure text.
template <class T>
std::string toml_text(T const& value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

// What a value is, in the words of the failure texts.
std::string describe(toml::node const& node)
{
    switch (node.type()) {
    case toml::node_type::string:
        return fmt::format("string \"{}\"", node.as_string()->get());
    case toml::node_type::integer:
        return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
        return fmt::format("floating point `{}`", toml_text(*node.as_floating_point()));
    case toml::node_type::boolean:
        return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array:
        return "sequence";
    case toml::node_type::table:
        return "map";
    // Date, time and date-time share this one word; to_json tells them apart.
    default:
        return "datetime";
    }
}

// Wraps the text in an object with one reserved key, so a TOML date does not turn into an ordinary
// string. A bare 2024-01-01 in a condition therefore does not equal the text "2024-01-01" under
// `eq`.
json private_datetime(std::string text)
{
    return json{{"$__toml_private_datetime", std::move(text)}};
}

// Integers and floats stay apart; tables become objects ordered by key. The reader bounded the
// document's nesting, and with it this walk.
json to_json(toml::node const& node)
{
    switch (node.type()) {
    case toml::node_type::string:
        return node.as_string()->get();
    case toml::node_type::integer:
        return node.as_integer()->get();
    case toml::node_type::floating_point: {
        double const number = node.as_floating_point()->get();
        // JSON has no form for inf or nan, so both become null.
        return std::isfinite(number) ? json(number) : json(nullptr);
    }
    case toml::node_type::boolean:
        return node.as_boolean()->get();
    case toml::node_type::date:
        return private_datetime(toml_text(*node.as_date()));
    case toml::node_type::time:
        return private_datetime(toml_text(*node.as_time()));
    case toml::node_type::date_time:
        return private_datetime(toml_text(*node.as_date_time()));
    case toml::node_type::array: {
        json array = json::array();
        for (auto const& element : *node.as_array())
            array.push_back(to_json(element));
        return array;
    }
    case toml::node_type::table: {
        json object = json::object();
        for (auto const& [key, member] : *node.as_table())
            object[std::string(key.str())] = to_json(member);
        return object;
    }
    default:
        return nullptr;
    }
}

// Members are checked in the order id, name, priority, match_conditions, action_payload, and the
// first failure in that order is the one reported. Category, rule type and confirmation are set
// from the owner or fixed here, so a file cannot set them; other keys are ignored.
std::expected<RuleRecord, ParseFailure> read_rule(toml::node const& node, UserNodeManifest const& owner)
{
    auto const* table = node.as_table();
    if (!table)
        return std::unexpected(ParseFailure{located("invalid type: " + describe(node) + ", expected struct DslRule", node.source())});
    // An absent key has no position of its own, so the failure points at the rule's table.
    auto missing = [&](std::string_view key) {
        return std::unexpected(ParseFailure{located(fmt::format("missing field `{}`", key), table->source())});
    };
    // Returns the failure, or nullopt on success; `out` is written only on success.
    auto text = [&](std::string_view key, std::string& out) -> std::optional<ParseFailure> {
        auto const* member = table->get(key);
        if (!member)
            return missing(key).error();
        if (!member->is_string())
            return ParseFailure{located("invalid type: " + describe(*member) + ", expected a string", member->source())};
        out = member->as_string()->get();
        return std::nullopt;
    };
    RuleRecord rule;
    rule.node_category = owner.id;
    rule.rule_type = "user_dsl";
    rule.confirmed_by_user = owner.confirmed_by_user;
    if (auto failed = text("id", rule.id))
        return std::unexpected(*failed);
    if (auto failed = text("name", rule.name))
        return std::unexpected(*failed);
    if (auto const* priority = table->get("priority")) {
        if (!priority->is_integer())
            return std::unexpected(ParseFailure{
                located("invalid type: " + describe(*priority) + ", expected i32", priority->source())});
        auto const number = priority->as_integer()->get();
        // TOML integers have 64 bits, so the range is checked before the cast: 2147483647 passes,
        // 2147483648 fails instead of wrapping. Without the key, the record's default of 100
        // stays.
        if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max())
            return std::unexpected(ParseFailure{
                located(fmt::format("invalid value: integer `{}`, expected i32", number), priority->source())});
        rule.priority = static_cast<std::int32_t>(number);
    }
    auto const* conditions = table->get("match_conditions");
    if (!conditions)
        return missing("match_conditions");
    // The shape is not checked here. A value without a `conditions` array still parses and fails
    // only when evaluate_conditions reads it.
    rule.match_conditions = to_json(*conditions);
    auto const* payload = table->get("action_payload");
    if (!payload)
        return missing("action_payload");
    rule.action_payload = to_json(*payload);
    if (auto const* references = table->get("references"))
        rule.references = to_json(*references);
    return rule;
}

AppError parse_failed(std::string_view reason)
{
    return AppError::invalid_input("DSL 解析失败: " + std::string(reason));
}

} // namespace

Result<std::vector<RuleRecord>> parse_dsl_rules(UserNodeManifest const& node)
{
    auto parsed = parse_toml_text(node.source);
    if (!parsed)
        return std::unexpected(parse_failed(located(parsed.error().description, parsed.error().line, parsed.error().column)));
    // The nodes used below point into `parsed`, which must outlive the loop; the records hold
    // their own copies.
    auto const& document = *parsed;
    std::vector<RuleRecord> rules;
    if (auto const* listed = document.get("rules")) {
        auto const* array = listed->as_array();
        if (!array)
            return std::unexpected(
                parse_failed(located("invalid type: " + describe(*listed) + ", expected a sequence", listed->source())));
        for (auto const& element : *array) {
            auto rule = read_rule(element, node);
            if (!rule)
                return std::unexpected(parse_failed(rule.error().reason));
            rules.push_back(std::move(*rule));
        }
    }
    // An absent `rules` key and an empty array both end here.
    if (rules.empty())
        return std::unexpected(AppError::invalid_input("DSL 至少要有一条规则"));
    return rules;
}

} // namespace tarvex::rule
