#pragma once
// The managed-model canary of a release smoke run: a fresh chat session bound to the managed
// route, one real run with a fixed prompt, a wait until it settles, its runtime process stopped,
// and the settled run checked against the response contract. The chat session and the run's rows
// stay; the canary logs nothing and emits nothing of its own.
//
// (1) The run table's read lock is held only for one lookup and copy per poll; the bound-session
//     table's write lock across the process stop; the control-server table's lock after that one
//     is released. No lock is held across a sleep or the run start.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/run_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "llm/provider/route.hpp"

namespace tarvex::agent_runtime {

class AgentRuntimeService;

inline constexpr std::chrono::milliseconds canary_poll_interval{100};
inline constexpr std::chrono::seconds canary_deadline{75};
inline constexpr std::string_view canary_plain_prompt = "Reply with a short confirmation that the service is ready.";
inline constexpr std::string_view canary_reasoning_prompt = "Compute 17 + 25 and reply with the result.";

struct ManagedModelCanaryCheck {
    bool non_empty_answer = false;
    bool usage_present = false;
    bool reasoning_event_present = false;
    std::uint64_t duration_ms = 0;
};

// {"nonEmptyAnswer", "usagePresent", "reasoningEventPresent", "durationMs"}.
[[nodiscard]] nlohmann::json canary_check_json(ManagedModelCanaryCheck const& check);

// accessMode "managed", providerId "tarvex", no account, the model id.
[[nodiscard]] llm::provider::ModelRoute managed_model_route(std::string model_id);

// The settled run against the contract: status "completed", a non-blank answer, usage with a
// non-zero total and, when demanded, a thinking delta. The duration is filled by the caller.
[[nodiscard]] Result<ManagedModelCanaryCheck> judge_canary_run(ActiveRun const& run, bool require_reasoning);

// Copies the run's record, or none while it is not in the table.
using CanaryRunLookup = std::function<boost::asio::awaitable<std::optional<ActiveRun>>()>;

// Polls until the run has settled (a record whose status is neither "running" nor "queued") and
// gives its copy; none when a poll at or past the deadline still finds it unsettled. Every poll
// looks before it compares, so a run that settles during the last sleep is still judged.
[[nodiscard]] boost::asio::awaitable<std::optional<ActiveRun>>
await_settled_run(CanaryRunLookup const& lookup, RunClock::time_point deadline, std::chrono::milliseconds poll);

[[nodiscard]] boost::asio::awaitable<Result<ManagedModelCanaryCheck>>
run_model_canary(AgentRuntimeService& service, std::string model_id, std::string thinking_level,
                 bool require_reasoning);

} // namespace tarvex::agent_runtime
