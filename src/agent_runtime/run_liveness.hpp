#pragma once
// Active-run lease maintenance and the run time-out. While a run is active the front-end hears
// what it is doing ("agent:liveness"), the rows of the run and its agent session are kept fresh
// (the heartbeat), and rows nobody refreshed for 60 seconds are closed as an unexpected exit
// (the stale-run sweep). Runs still active at their deadline are aborted and settled as failed
// first. The watchdog runs both every 5 seconds; readiness runs them once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/run_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "storage/job_transaction.hpp"
#include "storage/write_command.hpp"

namespace tarvex::agent_runtime {

struct RunContext;

inline constexpr std::string_view liveness_version = "agent.liveness.v1";
inline constexpr std::chrono::seconds watchdog_interval{5};
inline constexpr std::chrono::seconds abort_budget{5};

// The activity report of one run for the pass's time text.
[[nodiscard]] nlohmann::json emit_liveness(std::string const& run_id, ActiveRun const& run,
                                           std::string const& emitted_at, RunClock::time_point now);
// The reports of every "queued" or "running" run; the caller holds the shared lock.
[[nodiscard]] std::vector<nlohmann::json> emit_active_run_liveness(RunMap const& runs, std::string const& emitted_at,
                                                                   RunClock::time_point now);
// (run id, agent session id) of every "queued" or "running" run; the caller holds the shared lock.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> collect_active_run_ids(RunMap const& runs);
// Two refreshes per active run, then the run sweep and the session sweep. Only the run sweep
// gives rows: those of the runs it closed.
[[nodiscard]] std::vector<storage::SqlStatement>
heartbeat_and_sweep(std::vector<std::pair<std::string, std::string>> const& active);

// The lease pass's writes, all or none: the statements of heartbeat_and_sweep, and the assistant
// message of every run that the sweep closed settled as a failed run's message is (its metadata
// with the fault and the run's summary). Runs stranded by a killed program end this way.
struct RunLeasePass {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::Immediate;
    std::vector<std::pair<std::string, std::string>> active;
    [[nodiscard]] Result<void> run(storage::Connection& connection) const;
};

struct TimedOutRun {
    std::string run_id;
    RuntimeProcessKey process_key;
    std::string chat_session_id;
};

// The "queued" or "running" runs whose deadline is not later than `now`; the caller holds the
// shared lock.
[[nodiscard]] std::vector<TimedOutRun> collect_active_run_keys(RunMap const& runs, RunClock::time_point now);

// {"version", "executionId", "sessionId", "phase": "timed_out", "emittedAt"}.
[[nodiscard]] nlohmann::json timed_out_liveness(std::string const& run_id, std::string const& chat_session_id,
                                                std::string const& emitted_at);

// Asks the runtime to abort a run's turn: true when it stopped on request, false when its tree
// had to be ended. It returns once the projection has taken what the turn wrote before its end,
// so that the run, settled next, keeps every delta the page got.
using RunAbort = std::function<boost::asio::awaitable<Result<bool>>(RuntimeProcessKey key, std::string request_id)>;

// Aborts and settles every run past its deadline as failed ("run_timeout", or
// "run_timeout_forced" when the abort was not answered), each announced as timed out. Each is
// marked timed out first (ActiveRun::timed_out), so that the end of its turn or of its process,
// which the abort brings and which may settle it first, stores it so too.
[[nodiscard]] boost::asio::awaitable<void> finalize_timed_out_runs(RunContext& context, RunAbort const& abort);

// One lease pass with the pass's time text: refresh and sweep in one transaction, then the
// liveness reports, whether or not the write succeeded. Gives the write's outcome.
[[nodiscard]] boost::asio::awaitable<Result<void>> maintain_active_run_leases(RunContext& context,
                                                                              std::string pass_time);

// One watchdog tick: time-outs first, then the lease pass; a failed pass is logged.
[[nodiscard]] boost::asio::awaitable<void> run_watchdog_tick(RunContext& context, RunAbort const& abort);

} // namespace tarvex::agent_runtime
