#pragma once
// The rule evaluator: which rules of a dsl node apply to an input, and how well. A rule's
// confidence is the share of its top-level conditions that hold, so an and-group still matches
// in part. Pure computation: no storage, no state between calls.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "rule/dsl_rules.hpp"

namespace tarvex::rule {

// Groups nested deeper than this below match_conditions fail the evaluation.
inline constexpr std::size_t max_condition_depth = 32;

// What one evaluation is about. The evaluator reads only `payload`; the rest is the caller's.
struct RuleContext {
    nlohmann::json payload;
    std::string node_id;
    std::string source_type = "user_node";
    std::string invoked_at;
};

struct RuleMatch {
    std::string rule_id;
    std::string reasons; // the holding leaves, joined by "; "
    nlohmann::json action_payload;
    double confidence = 0; // holding top-level entries / all top-level entries
};

struct ConditionTally {
    std::size_t holding = 0;
    std::size_t entries = 0;
    std::vector<std::string> reasons;
};

// Every rule is evaluated, in order; the first error ends the call. Matches at or above
// `min_confidence` come back best first, ties in file order. Errors are ruleEngine.
[[nodiscard]] Result<std::vector<RuleMatch>> evaluate_rules(double min_confidence, std::span<RuleRecord const> rules,
                                                            RuleContext const& context);
// The same as an operation of the command's task; it completes without waiting.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<RuleMatch>>>
evaluate_dsl_rules(double min_confidence, std::span<RuleRecord const> rules, RuleContext const& context);

[[nodiscard]] Result<std::optional<RuleMatch>> evaluate_rule(RuleContext const& context, RuleRecord const& rule);
[[nodiscard]] Result<ConditionTally> evaluate_conditions(nlohmann::json const& payload, nlohmann::json const& group,
                                                         std::size_t depth);
// JSON equality with integers and floats as different kinds: 5 equals 5, never 5.0.
[[nodiscard]] bool json_values_equal(nlohmann::json const& a, nlohmann::json const& b);
[[nodiscard]] bool value_in_list(nlohmann::json const& list, nlohmann::json const& value);

} // namespace tarvex::rule
