#pragma once
// What one run of a tool's handler came to: the output or the failure text, the time taken, and
// the outcome read from the output's conventional members, whose loose status texts are turned
// into two closed sets so that every reader of tool results sees one shape.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tarvex::tools {

enum class ToolExecutionStatus : std::uint8_t { Succeeded, Partial, Failed, Blocked, Cancelled, TimedOut, Skipped };
enum class ToolCapabilityStatus : std::uint8_t {
    Available,
    Degraded,
    Unavailable,
    Unauthorized,
    Unsupported,
    RequiresApproval,
};

[[nodiscard]] std::string_view execution_status_text(ToolExecutionStatus status);
[[nodiscard]] std::string_view capability_status_text(ToolCapabilityStatus status);

struct ToolExecutionOutcome {
    ToolExecutionStatus execution_status = ToolExecutionStatus::Succeeded;
    ToolCapabilityStatus capability_status = ToolCapabilityStatus::Available;
    std::vector<nlohmann::json> evidence;
    std::vector<nlohmann::json> artifacts;
    std::vector<nlohmann::json> limitations;

    bool operator==(ToolExecutionOutcome const&) const = default;
};

struct ToolExecutionResult {
    std::string tool_name; // the registered name, after alias resolution
    std::string call_id;
    bool success = true;
    nlohmann::json output;
    std::optional<std::string> error;
    std::uint64_t duration_ms = 0;
    ToolExecutionOutcome outcome;
};

// Reads "execution_status", "capability_status", "evidence", "artifacts" and "limitations" of an
// object output; anything unexpected falls back to the defaults. Never fails.
[[nodiscard]] ToolExecutionOutcome normalize_tool_outcome(nlohmann::json const& output);
// The member under the key as a list: none or null empty, an array its elements, else the value.
[[nodiscard]] std::vector<nlohmann::json> read_outcome_list(nlohmann::json const& output, std::string_view key);
// Failed, available, and one "handler_error" limitation carrying the text.
[[nodiscard]] ToolExecutionOutcome handler_error_outcome(std::string const& error_text);

[[nodiscard]] ToolExecutionResult succeeded_tool_result(std::string tool_name, std::string call_id,
                                                        nlohmann::json output, std::uint64_t duration_ms);
// The output becomes {"error": text}.
[[nodiscard]] ToolExecutionResult failed_tool_result(std::string tool_name, std::string call_id,
                                                     std::string error_text, std::uint64_t duration_ms);

} // namespace tarvex::tools
