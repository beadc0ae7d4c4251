#pragma once
// The records that describe a run to the front-end: its summary with the summed token usage and
// the fault of a failed run, the runtime state reply, and the usage of one model call as the
// runtime reports it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fault.hpp"
#include "core/json.hpp"

namespace tarvex::agent_runtime {

inline constexpr std::string_view runtime_name = "pi";
inline constexpr std::string_view runtime_version = "0.82.1";

struct AgentRunUsage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t total_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t cache_write_tokens = 0;
    std::uint64_t model_call_count = 0;

    bool operator==(AgentRunUsage const&) const = default;
};

// Field by field, each sum staying at 2^64 - 1 rather than wrapping.
void add_run_usage(AgentRunUsage& into, AgentRunUsage const& more);

struct AgentRunSummary {
    std::string execution_id;
    std::string session_id;
    std::string runtime_session_id;
    std::string snapshot_id;
    std::string status;
    std::string started_at;
    std::optional<std::string> settled_at;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::string> stop_reason;
    std::uint64_t message_count = 0;
    std::uint64_t tool_call_count = 0;
    std::uint64_t compaction_count = 0;
    std::uint64_t retry_count = 0;
    std::optional<AgentRunUsage> usage;
    std::optional<ClientFaultV1> fault;
};

// The six counts in declared order.
[[nodiscard]] nlohmann::ordered_json serialize_run_usage(AgentRunUsage const& usage);
// All fifteen keys in declared order, absent options as null: the form of command replies.
[[nodiscard]] nlohmann::ordered_json serialize_run_summary(AgentRunSummary const& summary);
// The same content as a value tree, keys sorted at every level: the form embedded in events and
// in message metadata.
[[nodiscard]] nlohmann::json run_summary_value(AgentRunSummary const& summary);
[[nodiscard]] nlohmann::json run_usage_value(AgentRunUsage const& usage);

// The usage of one model call from a runtime message: none without a "usage" key; each count
// the key's non-negative integer, else 0; the reported total, else the saturating sum.
[[nodiscard]] std::optional<AgentRunUsage> parse_pi_usage(nlohmann::json const& message);

// The run's fault for its error category: none for no category and for "cancelled".
[[nodiscard]] std::optional<ClientFaultV1> fault_for_error_category(std::optional<std::string> const& category);

// The reply of the runtime state command.
struct AgentRuntimeState {
    std::string runtime_id;
    std::string engine;
    std::string version;
    std::string phase;
    std::vector<std::string> capabilities;
    std::uint32_t active_run_count = 0;
    std::optional<std::string> last_error_code;
    std::string updated_at;
};

[[nodiscard]] nlohmann::ordered_json serialize_runtime_state(AgentRuntimeState const& state);
// "running" when runs are active, else "ready"; the fixed capabilities; updated now.
[[nodiscard]] AgentRuntimeState default_runtime_state(std::uint32_t active_run_count);

// The current UTC time as the agent runtime writes it: RFC 3339 with "+00:00", a fraction only
// when it is not zero.
[[nodiscard]] std::string run_timestamp_now();

} // namespace tarvex::agent_runtime
