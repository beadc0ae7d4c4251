#pragma once
// Runtime readiness: the runtime doctor (`node host.mjs --doctor`), the migration of legacy chat
// sessions and the one-time recovery pass for what an earlier process left behind, published as
// the service's phase and as "agent:runtime-readiness" events.
//
// (1) Every call runs the doctor and the migration again; only the recovery pass runs once per
//     process, under the service's prepare gate, which is held across all of its waits.
// (2) No lock is held across the doctor or the migration: concurrent calls each set phases, and
//     the stored phase is the one set last.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/run_records.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "storage/write_command.hpp"

namespace tarvex::agent_runtime {

class AgentRuntimeService;

inline constexpr std::string_view readiness_event_name = "agent:runtime-readiness";
inline constexpr std::string_view readiness_error_code = "TVX-RUNTIME-3001";
inline constexpr std::string_view runtime_entry_script = "host.mjs";
inline constexpr std::string_view doctor_flag = "--doctor";
// A doctor loads the whole runtime package once; a cold disk can take a while.
inline constexpr std::chrono::seconds doctor_time_limit{90};
inline constexpr int doctor_attempts = 2;

// {"phase", "version", "target", "fault"}: fault null, or {"code": TVX-RUNTIME-3001} with an error.
[[nodiscard]] nlohmann::json readiness_event(std::string_view phase, bool failed);

// Replaces the stored phase, its time and its error code together.
void set_readiness_phase(AgentRuntimeService& service, std::string phase, std::optional<std::string> error_code);

// Claimed chat sessions that hold a message, or whose agent session has a run, become 'active'.
[[nodiscard]] storage::SqlStatement repair_claimed_chat_sessions();

// Runs `node <script> --doctor` up to twice, each within `limit`, with standard input from
// /dev/null and nothing of our environment but the runtime allow-list. A first failure is logged
// with its standard error and retried at once; a second is runtimeUnavailable "bundled Pi
// runtime doctor failed"; a time-out is `timeout` "agent runtime doctor timed out" (the child's
// group killed, no retry); a start failure is returned as it is.
[[nodiscard]] boost::asio::awaitable<Result<void>> run_runtime_doctor(std::filesystem::path node,
                                                                      std::filesystem::path script,
                                                                      std::chrono::milliseconds limit);

// Once per process: the claimed-session repair, the time-out finalisation and one lease pass.
// A failed write leaves the pass to be repeated by the next call.
[[nodiscard]] boost::asio::awaitable<Result<void>> run_recovery_pass(AgentRuntimeService& service);

// The whole readiness: "preparing", then the Node runtime, the doctor, the migration and the
// recovery pass, then "ready" with the state snapshot, or "error" with the failed step's error.
[[nodiscard]] boost::asio::awaitable<Result<AgentRuntimeState>> prepare_runtime(AgentRuntimeService& service);

} // namespace tarvex::agent_runtime
