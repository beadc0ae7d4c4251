/*
 * Scores rules against a JSON payload. evaluate_rules calls evaluate_rule for each rule, which
 * lets evaluate_conditions walk the condition tree and count the entries that hold; the share
 * becomes the confidence. Each leaf goes through lookup_field, which finds the value in the
 * payload, and test_leaf, which applies the operator. A condition that cannot be met is simply
 * false, while a malformed tree, an unknown operator or a bad pattern is an error that stops the
 * whole call.
 */
#include "rule/evaluator.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <re2/re2.h>

#include "core/json_read.hpp"
#include "core/text.hpp"

namespace tarvex::rule {

namespace {

using json = nlohmann::json;

// A value that is not a string reads as empty text, so the text operators need no type check. The
// view points into `value`, which must outlive it.
std::string_view text_of(json const& value)
{
    return value.is_string() ? std::string_view(value.get_ref<std::string const&>()) : std::string_view();
}

// A decimal floating-point literal, whole: sign, digits with an optional fraction and exponent,
// or inf, infinity and nan in any case. No blanks.
std::optional<double> numeric_text(std::string_view text)
{
    // The sign is taken off first, because std::from_chars accepts no leading plus, and is put
    // back on the last line.
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    auto const lowered = ascii_lowercase(body);
    if (lowered == "inf" || lowered == "infinity")
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (lowered == "nan")
        return std::numeric_limits<double>::quiet_NaN();
    // The form is checked by hand before the conversion, since std::from_chars would stop quietly
    // at the first character it cannot use. "5." and ".5" pass; "." has no digits and "1e" has no
    // exponent digits, so both fail.
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t at = 0;
    std::size_t mantissa_digits = 0;
    while (at < body.size() && digit(body[at]))
        ++at, ++mantissa_digits;
    if (at < body.size() && body[at] == '.') {
        ++at;
        while (at < body.size() && digit(body[at]))
            ++at, ++mantissa_digits;
    }
    if (mantissa_digits == 0)
        return std::nullopt;
    if (at < body.size() && (body[at] == 'e' || body[at] == 'E')) {
        ++at;
        if (at < body.size() && (body[at] == '+' || body[at] == '-'))
            ++at;
        std::size_t exponent_digits = 0;
        while (at < body.size() && digit(body[at]))
            ++at, ++exponent_digits;
        if (exponent_digits == 0)
            return std::nullopt;
    }
    if (at != body.size())
        return std::nullopt;
    double number = 0;
    auto const [end, error] = std::from_chars(body.data(), body.data() + body.size(), number);
    // Here from_chars gives no usable number, so the sign of the exponent picks the result: 1e400
    // gives infinity, 1e-400 gives 0. Reading one character past the exponent letter stays in
    // range, because the scan above demanded a digit after it.
    if (error == std::errc::result_out_of_range) {
        // Too large reads as infinity, too small as zero.
        bool const huge = body.find_first_of("eE") == std::string_view::npos || body[body.find_first_of("eE") + 1] != '-';
        number = huge ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc() || end != body.data() + body.size()) {
        return std::nullopt;
    }
    return negative ? -number : number;
}

// Numeric texts count as numbers for the ordering operators, so "10" is greater than 9, though
// `eq` keeps the two apart. Booleans, null, arrays and objects give nothing.
std::optional<double> numeric(json const& value)
{
    if (value.is_number())
        return value.get<double>();
    if (value.is_string())
        return numeric_text(value.get_ref<std::string const&>());
    return std::nullopt;
}

// A decimal array index, "+" allowed, no overflow of 64 bits.
std::optional<std::uint64_t> array_index(std::string_view segment)
{
    // std::from_chars takes no sign for an unsigned type, so the plus is removed here. "+1" gives
    // 1 and "007" gives 7; "+", "-1" and "1x" give nothing.
    if (!segment.empty() && segment[0] == '+')
        segment.remove_prefix(1);
    if (segment.empty())
        return std::nullopt;
    std::uint64_t index = 0;
    auto const [end, error] = std::from_chars(segment.data(), segment.data() + segment.size(), index);
    if (error != std::errc() || end != segment.data() + segment.size())
        return std::nullopt;
    return index;
}

// One lasting null that lookup_field can return by reference when a path leads nowhere. An absent
// member and a stored null therefore look the same to `exists`.
json const& null_value()
{
    static json const null_json;
    return null_json;
}

// Walks a dotted path: "payload.items.0.price" loses its prefix, then goes through member items,
// element 0 and member price. An empty field, or "payload" alone, means the whole payload. The
// result refers into `payload` or to the shared null, so it must not outlive the payload.
json const& lookup_field(json const& payload, std::string_view field)
{
    if (field.starts_with("payload."))
        field.remove_prefix(8);
    if (field.empty() || field == "payload")
        return payload;
    json const* current = &payload;
    std::size_t start = 0;
    while (true) {
        auto const dot = field.find('.', start);
        auto const segment = field.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // The current value decides how a segment is read: "0" is a key in an object and an index
        // in an array. A key that itself holds a dot cannot be reached.
        if (current->is_object()) {
            auto found = current->find(std::string(segment));
            if (found == current->end())
                return null_value();
            current = &*found;
        } else if (current->is_array()) {
            auto index = array_index(segment);
            if (!index || *index >= current->size())
                return null_value();
            current = &(*current)[static_cast<std::size_t>(*index)];
        } else {
            return null_value();
        }
        if (dot == std::string_view::npos)
            return *current;
        start = dot + 1;
    }
}

// Returns false for a test that does not hold and an error only for an invalid pattern or an
// unknown operator.
Result<bool> test_leaf(std::string const& op, json const& actual, json const& value)
{
    if (op == "eq")
        return json_values_equal(actual, value);
    if (op == "neq")
        return !json_values_equal(actual, value);
    if (op == "gt" || op == "gte" || op == "lt" || op == "lte") {
        auto left = numeric(actual);
        auto right = numeric(value);
        // Without two numbers every ordering test is false, so `gt` and `lte` can both fail on the
        // same pair. A nan on either side has the same effect.
        if (!left || !right)
            return false;
        if (op == "gt")
            return *left > *right;
        if (op == "gte")
            return *left >= *right;
        if (op == "lt")
            return *left < *right;
        return *left <= *right;
    }
    if (op == "in")
        return value.is_array() && value_in_list(value, actual);
    // Kept as the exact opposite of `in`: when `value` is not an array, `in` is false and `not_in`
    // is true.
    if (op == "not_in")
        return !value.is_array() || !value_in_list(value, actual);
    if (op == "contains")
        return text_of(actual).find(text_of(value)) != std::string_view::npos;
    if (op == "not_contains")
        return text_of(actual).find(text_of(value)) == std::string_view::npos;
    if (op == "starts_with")
        return text_of(actual).starts_with(text_of(value));
    if (op == "ends_with")
        return text_of(actual).ends_with(text_of(value));
    if (op == "regex") {
        // Compiled anew on every evaluation; the default options keep RE2's size limits.
        RE2::Options options;
        // Keeps RE2 from writing its own log line; the reason goes back in the error instead.
        options.set_log_errors(false);
        RE2 const pattern(text_of(value), options);
        if (!pattern.ok())
            return std::unexpected(AppError::rule_engine("无效正则: " + pattern.error()));
        // The pattern may match anywhere in the text: "ab" matches "cabd". A rule that means the
        // whole text needs ^ and $.
        return RE2::PartialMatch(text_of(actual), pattern);
    }
    if (op == "exists")
        return !actual.is_null();
    if (op == "not_exists")
        return actual.is_null();
    return std::unexpected(AppError::rule_engine("不支持的操作符: " + op));
}

// Both keys are required. An object with just one of them is handled as a leaf.
bool is_nested_group(json const& entry)
{
    return entry.is_object() && entry.contains("operator") && entry.contains("conditions");
}

// Only the exact text "or" makes an or-group; an absent operator or any other value, "OR"
// included, is treated as and.
bool is_or(json const& group)
{
    if (!group.is_object())
        return false;
    auto found = group.find("operator");
    return found != group.end() && found->is_string() && found->get_ref<std::string const&>() == "or";
}

// An absent key and a value of another type both give the fallback.
std::string member_text(json const& entry, char const* key, std::string fallback)
{
    if (!entry.is_object())
        return fallback;
    auto found = entry.find(key);
    return found != entry.end() && found->is_string() ? found->get<std::string>() : fallback;
}

} // namespace

bool json_values_equal(json const& a, json const& b) { return json_same_value(a, b); }

bool value_in_list(json const& list, json const& value)
{
    if (!list.is_array())
        return false;
    return std::any_of(list.begin(), list.end(), [&](json const& element) { return json_values_equal(element, value); });
}

// Counts one group's direct entries. With two of three holding, an and-group reports 2 of 3, while
// an or-group is raised to 3 of 3 at the end. Reasons gather from the holding leaves, in tree
// order.
Result<ConditionTally> evaluate_conditions(json const& payload, json const& group, std::size_t depth)
{
    // The root group has depth 0, so 32 levels of nested groups pass and the 33rd fails. This
    // bounds the recursion.
    if (depth > max_condition_depth)
        return std::unexpected(AppError::rule_engine("conditions 嵌套层级超过上限"));
    bool const or_group = is_or(group);
    json const* conditions = nullptr;
    if (group.is_object()) {
        auto found = group.find("conditions");
        if (found != group.end() && found->is_array())
            conditions = &*found;
    }
    // An empty array passes this check and gives a tally of zero entries; only an absent or
    // wrongly typed `conditions` is an error.
    if (!conditions)
        return std::unexpected(AppError::rule_engine("conditions 必须是数组"));

    ConditionTally tally;
    tally.entries = conditions->size();
    // No short cut: an error anywhere in the tree fails the evaluation.
    for (auto const& entry : *conditions) {
        if (is_nested_group(entry)) {
            auto nested = evaluate_conditions(payload, entry, depth + 1);
            if (!nested)
                return std::unexpected(std::move(nested).error());
            // A nested group counts as one entry, all or nothing: an and-group with two of three
            // holding adds nothing to its parent, and its reasons are dropped. The test for
            // entries keeps an empty and-group from holding.
            bool const holds = is_or(entry) ? nested->holding > 0 : nested->entries > 0 && nested->entries == nested->holding;
            if (holds) {
                ++tally.holding;
                std::move(nested->reasons.begin(), nested->reasons.end(), std::back_inserter(tally.reasons));
            }
            continue;
        }
        // Absent parts take defaults: an empty field, the operator `eq` and a null value. An entry
        // that is not an object gets all three, and so tests whether the whole payload is null.
        auto const field = member_text(entry, "field", "");
        auto const op = member_text(entry, "op", "eq");
        json const* value = &null_value();
        if (entry.is_object()) {
            auto found = entry.find("value");
            if (found != entry.end())
                value = &*found;
        }
        auto holds = test_leaf(op, lookup_field(payload, field), *value);
        if (!holds)
            return std::unexpected(std::move(holds).error());
        if (*holds) {
            ++tally.holding;
            // Written as field, operator and JSON value, for example: amount gt 100.
            tally.reasons.push_back(field + " " + op + " " + value->dump());
        }
    }
    // One holding entry satisfies an or-group, so its share must come out as 1 and not as a
    // fraction.
    if (or_group && tally.holding > 0)
        tally.holding = tally.entries;
    return tally;
}

Result<std::optional<RuleMatch>> evaluate_rule(RuleContext const& context, RuleRecord const& rule)
{
    auto tally = evaluate_conditions(context.payload, rule.match_conditions, 0);
    if (!tally)
        return std::unexpected(std::move(tally).error());
    // Also keeps the division below from running with zero entries.
    if (tally->entries == 0 || tally->holding == 0)
        return std::optional<RuleMatch>();
    std::string reasons;
    for (auto const& reason : tally->reasons) {
        if (!reasons.empty())
            reasons += "; ";
        reasons += reason;
    }
    // Two holding entries out of four give a confidence of 0.5. The rule's id and payload are
    // copied, so the match does not depend on the rule list.
    return std::optional<RuleMatch>(RuleMatch{rule.id, std::move(reasons), rule.action_payload,
                                              static_cast<double>(tally->holding) / static_cast<double>(tally->entries)});
}

Result<std::vector<RuleMatch>> evaluate_rules(double min_confidence, std::span<RuleRecord const> rules,
                                              RuleContext const& context)
{
    std::vector<RuleMatch> matches;
    for (auto const& rule : rules) {
        auto match = evaluate_rule(context, rule);
        if (!match)
            return std::unexpected(std::move(match).error());
        if (*match && (*match)->confidence >= min_confidence)
            matches.push_back(std::move(**match));
    }
    std::stable_sort(matches.begin(), matches.end(),
                     [](RuleMatch const& a, RuleMatch const& b) { return a.confidence > b.confidence; });
    return matches;
}

// An asio awaitable starts only when awaited, and this one holds the rules and the context by
// reference. Both must live until it has completed.
boost::asio::awaitable<Result<std::vector<RuleMatch>>>
evaluate_dsl_rules(double min_confidence, std::span<RuleRecord const> rules, RuleContext const& context)
{
    co_return evaluate_rules(min_confidence, rules, context);
}

} // namespace tarvex::rule
