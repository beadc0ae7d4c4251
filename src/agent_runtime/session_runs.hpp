#pragma once
// What the binding and run control both do with a bound session's runs: the run context over the
// service's tables, the event consumer of each runtime process the binding starts, and what an
// unbind does to its session's runs. The binding starts processes and run control starts runs on
// them; both sit above this.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/process_key.hpp"
#include "core/result.hpp"

namespace tarvex::agent_runtime {

class AgentRuntimeService;
class RuntimeProcess;
struct RunContext;

// The run context of the service's tables.
[[nodiscard]] RunContext run_context(AgentRuntimeService& service);

// Subscribes to the events of the process registered under the key and starts their consumer: it
// projects each event in order until the events end, tells the process how far it got (a cancel
// waits for it, await_events_projected), then settles every run the process's end leaves open.
// Fails only when no process is registered under the key.
[[nodiscard]] Result<void> start_runtime_event_consumer(AgentRuntimeService& service, RuntimeProcessKey const& key);

// The stop reason of the runs a process's end leaves open: "forced_termination" when an abort
// the runtime did not honour ended its tree, else "unexpected_exit".
[[nodiscard]] std::string process_end_stop_reason(RuntimeProcess const& process);

// Asks the key's process to stop its turn (request_runtime_abort within abort_budget), then waits
// until its event consumer has taken what the process wrote up to the turn's end, or up to its
// own end (await_events_projected), however long that takes: a run settled after this keeps every
// delta the page got. True when the turn stopped on request, false when the tree had to be ended.
[[nodiscard]] boost::asio::awaitable<Result<bool>> stop_run_turn(AgentRuntimeService& service, RuntimeProcessKey key,
                                                                 std::string request_id);

// For an unbind: marks the chat session's "queued" or "running" runs "cancelling", so that
// whoever settles them, the unbind or the end of the process it stops, stores them cancelled as a
// Stop; gives their ids.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<std::string>>>
mark_session_runs_cancelling(AgentRuntimeService& service, std::string chat_session_id);
// Settles each run "cancelled" with the stop reason "aborted", as an answered cancel does; the
// first failure is returned after all of them.
[[nodiscard]] boost::asio::awaitable<Result<void>> settle_cancelled_runs(AgentRuntimeService& service,
                                                                         std::vector<std::string> execution_ids);

} // namespace tarvex::agent_runtime
