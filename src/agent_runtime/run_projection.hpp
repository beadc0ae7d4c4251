#pragma once
// The receiving end of one runtime process's events. For each event the projection keeps the
// run's in-memory record current (liveness, usage, streamed text, stop reason, error category,
// counters, plan phase), records the event's sequence on the run row, links appended session
// entries to the agent session and the chat messages, hands the event to the front-end as
// "agent:event" (or "agent:frame-truncated", "agent:extension-ui-request") and settles the run
// when the runtime reports "agent_settled". Once a settlement has taken a run, no "agent:event"
// of it reaches the front-end: the page shows what the store keeps. A run settles failed at once
// when the store takes no more writes (a full disk, a closed writer), and its runtime process is
// ended. When the
// process's events end, every run still open on it ("cancelling" ones too) is settled with its
// text so far.
//
// (1) One projection per process, fed one event at a time: the events of a process are projected
//     in order, each finished (writes, settlement, emissions) before the next.
// (2) At most one lock is held at a time, never across an await of anything else.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/run_state.hpp"
#include "core/result.hpp"
#include "storage/job_transaction.hpp"

namespace tarvex {
template <class T>
class ChannelReceiver;
} // namespace tarvex

namespace tarvex::agent_runtime {

struct RunContext;

// first_event_sequence keeps its first value; last_event_sequence follows.
struct RecordRunEventSequence {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::None;
    std::string execution_id;
    std::uint64_t sequence = 0;
    [[nodiscard]] Result<void> run(storage::Connection& connection) const;
};

// The session's leaf entry and projection cursor, and the chat message the entry belongs to.
struct LinkRunEntry {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::Immediate;
    std::string agent_session_id;
    std::string entry_id;
    std::optional<std::string> chat_message_id;
    [[nodiscard]] Result<void> run(storage::Connection& connection) const;
};

// Ends the whole tree of the runtime process under a key.
using EndRuntimeProcess = std::function<boost::asio::awaitable<Result<void>>(RuntimeProcessKey key)>;
// Told the sequence of each event once its projection is done.
using EventProjected = std::function<void(std::uint64_t sequence)>;

class RunEventProjection {
public:
    // process_instance is the launch of the process whose events these are (RuntimeProcess::
    // launch): it tells that launch from a later one under the same key. `process` is that
    // launch: extension-UI answers go to it only. `end_process` ends the runtime process of a
    // run this projection settles for a refused store; none leaves the process running.
    // `projected` learns of each event done.
    RunEventProjection(RunContext& context, RuntimeProcessKey process_key, std::uint64_t process_instance,
                       std::weak_ptr<void> process = {}, EndRuntimeProcess end_process = {},
                       EventProjected projected = {});

    // Projects one event. An error ends this event's projection early (what was done stays);
    // the caller logs it and goes on with the next event.
    [[nodiscard]] boost::asio::awaitable<Result<void>> project(RuntimeEvent const& event);
    // project(), logging a failure as the consumer does.
    [[nodiscard]] boost::asio::awaitable<void> project_and_log(RuntimeEvent const& event);
    // The process's events have ended: every run its launch leaves open settles failed with the
    // stop reason, keeping its text so far (settlement lets a Stop taken before decide a
    // "cancelling" one), and its extension-UI requests stop waiting.
    [[nodiscard]] boost::asio::awaitable<void> process_exited(std::string stop_reason);
    // The same for a process that ended by itself: "unexpected_exit".
    [[nodiscard]] boost::asio::awaitable<void> process_exited();

    [[nodiscard]] RuntimeProcessKey const& process_key() const { return process_key_; }
    [[nodiscard]] std::uint64_t process_instance() const { return process_instance_; }

private:
    boost::asio::awaitable<Result<void>> link_entry(RuntimeEvent const& event);
    // Settles the event's run failed when the store takes no more writes; gives the error back.
    boost::asio::awaitable<Result<void>> refused_write(RuntimeEvent const& event, AppError error);
    boost::asio::awaitable<Result<void>> extension_ui_request(RuntimeEvent const& event);
    boost::asio::awaitable<void> add_usage(RuntimeEvent const& event);
    boost::asio::awaitable<void> assistant_message_outcome(RuntimeEvent const& event);
    boost::asio::awaitable<void> final_assistant_message(RuntimeEvent const& event);
    // Counts the event into its run; false when its run is settled or being settled, whose
    // events the page no longer gets. An event of no known run is shown.
    boost::asio::awaitable<bool> count(RuntimeEvent const& event, std::string const& type,
                                       nlohmann::json const& projected);

    RunContext& context_;
    RuntimeProcessKey process_key_;
    std::uint64_t process_instance_;
    std::weak_ptr<void> process_;
    EndRuntimeProcess end_process_;
    EventProjected projected_;
};

// Projects the receiver's events in order until they end (1), logging each failure.
[[nodiscard]] boost::asio::awaitable<void> project_runtime_events(RunEventProjection& projection,
                                                                  ChannelReceiver<RuntimeEvent>& receiver);

} // namespace tarvex::agent_runtime
