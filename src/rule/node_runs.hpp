#pragma once
// Running a user node: the stored node checked again and refused unless it is confirmed,
// enabled and still in force; a script in the sandbox or a rule file through the evaluator;
// then the run kept in script_audit with its output waiting for review, never written into any
// other table, and counted for promotion.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/time_text.hpp"
#include "rule/user_node.hpp"
#include "scripts/script_sandbox.hpp"

namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::rule {

inline constexpr std::string_view dsl_executor_name = "dsl_rule_engine";
// Matches scoring below this confidence are dropped.
inline constexpr double dsl_min_confidence = 0.3;

struct NodeExecutionResult {
    std::string node_id;
    std::string audit_id;
    std::string review_id;
    std::string executor;
    nlohmann::json output;
};

// SHA-256 hex of the value's compact JSON text: member order and white space do not count.
[[nodiscard]] std::string hash_json_value(nlohmann::json const& value);

// The report of a run whose executor failed with `error_text`: the failure output
// {"error": E, "kind": "execution_failed"} and zero counters.
[[nodiscard]] scripts::ScriptRunOutcome failed_execution_report(std::string input_hash, std::string error_text);

// One run of a script node (lent to the run) in the sandbox: the kind and field checks, then the
// sandbox's own. Errors as the sandbox's.
[[nodiscard]] boost::asio::awaitable<Result<scripts::ScriptRunOutcome>>
run_quickjs_script_node(scripts::QuickJsExecutor const& executor, UserNodeManifest const& node, nlohmann::json input,
                        scripts::ScriptLimits limits);

// One run of a dsl node on `input`: the payload bound, the parse and the evaluation.
[[nodiscard]] boost::asio::awaitable<Result<scripts::ScriptRunOutcome>>
run_dsl_node(UserNodeManifest const& node, nlohmann::json input, std::uint64_t max_payload_mb);

// Every failure is an AppError whose display text is the command's answer; refusals before the
// run write nothing. `now` decides whether the node has expired.
[[nodiscard]] boost::asio::awaitable<Result<NodeExecutionResult>>
execute_user_node(storage::StorageEngine const& storage, scripts::QuickJsExecutor const& executor,
                  std::string node_id, nlohmann::json input);

} // namespace tarvex::rule
