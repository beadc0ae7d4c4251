#pragma once
// The one way a run ends. Whoever decides that a run is over (its final runtime event, a failed
// start, a cancel, the time-out, the exit of its process) calls settle_run, which decides the
// final status, stop reason, error category and fault; writes the assistant message, the run
// row, the agent session and the chat session in one transaction; replaces the in-memory record
// with its settled copy; and sends one "agent:event" of kind "settled". Database first, then
// memory, then the front-end. When the store refuses the write the run still settles, failed
// with the reason storage_write_failed_reason and the storage fault, and the write's error is
// returned.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json_fwd.hpp>

#include "core/fault.hpp"
#include "core/result.hpp"
#include "storage/job_transaction.hpp"

namespace tarvex::agent_runtime {

struct ActiveRun;
struct AgentRunSummary;
struct RunContext;

// The stop reason of a run whose own writes the store refused; its error category is "storage".
inline constexpr std::string_view storage_write_failed_reason = "storage_write_failed";

// What the caller observed: "completed", "failed" or "cancelled".
struct SettlementDecision {
    std::string final_status; // "completed", "failed" or "cancelled"
    std::string table_status; // "settled", "aborted" or "failed"
    std::optional<std::string> stop_reason;
    std::optional<std::string> error_category;
    std::optional<DesktopErrorCode> fault_code;
};

// The verdict for a run record and the caller's outcome and stop reason. The status, the
// category and the fault follow from one stop reason (the caller's, else the runtime's), so that
// whichever of two settlements wins a race, the run is stored as one consistent record.
[[nodiscard]] SettlementDecision decide_settlement(ActiveRun const& run, std::string_view outcome,
                                                   std::optional<std::string> const& stop_reason);

// The metadata of a settled run's assistant message: its execution id, duration, the runtime and
// its version, the fault and the run's summary.
[[nodiscard]] nlohmann::json settled_message_metadata(AgentRunSummary const& summary);

// The four updates of a settlement, all or none.
struct SettleRunRecords {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::Immediate;
    std::string execution_id;
    std::string chat_session_id;
    std::string agent_session_id;
    std::string assistant_message_id;
    // Shared with the settling run, not copied: a reply can be many megabytes. run() gives it
    // back as it found it.
    std::shared_ptr<std::string> assistant_text;
    std::string metadata_json;
    std::optional<std::string> usage_json;
    std::string table_status;
    std::optional<std::string> stop_reason;
    std::optional<std::string> error_category;
    std::uint64_t duration_ms = 0;
    std::string settled_at;
    [[nodiscard]] Result<void> run(storage::Connection& connection) const;
};

// Success also when there was nothing to settle (unknown run, or already final). A failed write
// is returned after the run has settled failed in memory and been announced.
[[nodiscard]] boost::asio::awaitable<Result<void>> settle_run(RunContext& context, std::string execution_id,
                                                              std::string outcome,
                                                              std::optional<std::string> stop_reason);

} // namespace tarvex::agent_runtime
