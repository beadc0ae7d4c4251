#pragma once
// The live side of the agent runs: the in-memory record of every run started since launch
// (`ActiveRun`), the run table behind its reader-writer lock, the extension-UI requests that
// wait for the user.
//
// (1) The map of a RunTable is read or changed only while its lock() is held (shared to read,
//     exclusive to change), and the lock is never held across an await of anything else.
// (2) Entries are never removed: a settled run stays with its final status.
// (3) Settlements of one run take that run's settlement lock for their whole course, so the
//     second finds the run final and does nothing.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/process_key.hpp"
#include "agent_runtime/rpc.hpp"
#include "agent_runtime/run_records.hpp"
#include "agent_runtime/run_tools.hpp"
#include "core/async_shared_mutex.hpp"
#include "core/json.hpp"

namespace tarvex {
class AsyncMutex;
class Runtime;
} // namespace tarvex

namespace tarvex::agent_runtime {

// The runs' view of a runtime event: the supervisor's envelope, whose run id is the run's
// execution id.
using RuntimeEvent = RuntimeEventEnvelope;

using RunClock = std::chrono::steady_clock;

// A run may go on this long after its start before the watchdog ends it.
inline constexpr std::chrono::seconds run_time_limit{2700};

struct ActiveRun {
    AgentRunSummary summary;
    RuntimeProcessKey process_key;
    // The launch of the process under process_key that took the run's prompt
    // (RuntimeProcess::launch); none (0) while its start has not delivered it. The end of a
    // launch settles the runs it or an earlier launch took, never one its start still delivers:
    // that start binds the session again and goes on, or settles the run itself.
    std::uint64_t process_launch = 0;
    std::string agent_session_id;
    std::string assistant_message_id;
    std::string user_message_id;
    std::string assistant_text;
    RunLivenessState liveness;
    std::optional<std::string> runtime_stop_reason;
    std::optional<std::string> error_category;
    std::optional<std::string> plan_phase;
    RunClock::time_point started;
    RunClock::time_point deadline;
    std::uint64_t thinking_delta_count = 0;
    // The answer is the run's last assistant message: open from its start to its end. A frame
    // skipped while it is open may have held its end, and with it the answer's text.
    bool answer_open = false;
    bool answer_frame_skipped = false;
    // An assistant message started whose text has not come yet: its first text delta replaces
    // the text of the message before.
    bool answer_text_pending = false;
    // The watchdog ended the run at its deadline: whoever settles it stores it timed out.
    bool timed_out = false;
    // A settlement has taken the run's text and is storing it: from then on nothing more is added
    // to the run, nor shown of it, so that the page never gets what the store does not.
    bool settling = false;
};

// "queued", "running" or "cancelling": what projection and settlement still change.
[[nodiscard]] bool is_unsettled_run_status(std::string_view status);
// "queued" or "running": what counts as an active run for lookups, liveness and time-outs.
[[nodiscard]] bool is_active_run_status(std::string_view status);

// A deep copy of a looked-up record; none for none.
[[nodiscard]] std::optional<ActiveRun> clone_active_run(ActiveRun const* run);

using RunMap = std::unordered_map<std::string, ActiveRun>;

class RunTable {
public:
    explicit RunTable(Runtime& runtime);
    ~RunTable();
    RunTable(RunTable const&) = delete;
    RunTable& operator=(RunTable const&) = delete;

    [[nodiscard]] AsyncSharedMutex& lock() { return lock_; }
    // Only under lock() (1).
    [[nodiscard]] RunMap& map() { return runs_; }
    // The run when it is still "queued", "running" or "cancelling" and no settlement has taken
    // it; only under lock() (1).
    [[nodiscard]] ActiveRun* find_unsettled_locked(std::string const& execution_id);

    // The run's settlement lock, made on first use (3).
    [[nodiscard]] std::shared_ptr<AsyncMutex> settlement_lock(std::string const& execution_id);

    // A copy of the record without its streamed text, which can be megabytes long: a look-up at
    // a turn's end or a settlement would hold a long reply once more. Under the exclusive lock,
    // as the text is lent out of the record while it is copied.
    [[nodiscard]] boost::asio::awaitable<std::optional<ActiveRun>> find(std::string execution_id);
    // A copy of the whole record, text included, under the shared lock.
    [[nodiscard]] boost::asio::awaitable<std::optional<ActiveRun>> find_with_text(std::string execution_id);
    // Puts the record under its execution id, under the exclusive lock.
    [[nodiscard]] boost::asio::awaitable<void> put(ActiveRun run);

private:
    Runtime& runtime_;
    AsyncSharedMutex lock_;
    RunMap runs_;
    std::mutex settlement_locks_mutex_;
    std::unordered_map<std::string, std::shared_ptr<AsyncMutex>> settlement_locks_;
};

// The summary of a "queued" or "running" run of the chat session (byte-exact id), or none.
[[nodiscard]] std::optional<AgentRunSummary> find_active_run_locked(RunMap const& runs,
                                                                    std::string_view chat_session_id);
[[nodiscard]] boost::asio::awaitable<std::optional<AgentRunSummary>> find_active_run(RunTable& table,
                                                                                     std::string chat_session_id);

// The ids of the runs that the end of the key's launch leaves open, in the map's order: every
// unsettled run ("cancelling" too) that this launch or an earlier one under the key took. The
// caller holds the shared lock.
[[nodiscard]] std::vector<std::string> collect_process_exit_run_ids(RunMap const& runs, RuntimeProcessKey const& key,
                                                                    std::uint64_t launch);

// An extension-UI request of the runtime that waits for the user's answer, with the process
// instance (its launch) that asked: an answer goes only to that instance.
struct PendingUiRequest {
    RuntimeProcessKey process_key;
    std::uint64_t process_instance = 0;
    std::weak_ptr<void> process; // the launch that asked; an answer goes to no other
};

class PendingUiRequests {
public:
    explicit PendingUiRequests(Runtime& runtime);

    // Stores the request, replacing one of the same id.
    [[nodiscard]] boost::asio::awaitable<void> put(std::string request_id, PendingUiRequest request);
    // Takes the request out; none when it is not pending.
    [[nodiscard]] boost::asio::awaitable<std::optional<PendingUiRequest>> take(std::string request_id);
    // Takes out every request that a process of the chat session asked.
    [[nodiscard]] boost::asio::awaitable<std::vector<std::pair<std::string, PendingUiRequest>>>
    take_session(std::string chat_session_id);
    // Drops every request of the process instance (its events have ended).
    [[nodiscard]] boost::asio::awaitable<void> drop_process(std::uint64_t process_instance);
    [[nodiscard]] boost::asio::awaitable<std::optional<PendingUiRequest>> find(std::string request_id);

private:
    AsyncSharedMutex lock_;
    std::unordered_map<std::string, PendingUiRequest> requests_;
};

// The runtime's phase for the state reply: "preparing" until readiness stores another.
struct RuntimeStatus {
    std::string phase;
    std::string updated_at;
    std::optional<std::string> last_error_code;
};

} // namespace tarvex::agent_runtime
