#pragma once
// Messages the user adds to a run: a steering or follow-up message, which reopens a settled run
// first, and the abort of the runtime's pending automatic retry.
//
// (1) A reopening holds the chat session's run lock (as a run start does) and, inside it, the
//     run table's write lock from the lookup through the write of its rows and the update of
//     the record; nothing is sent to the runtime while either is held.

#include "agent_runtime/process_key.hpp"
#include "core/result.hpp"
#include "storage/job_transaction.hpp"
#include "storage/write_command.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace tarvex::storage {
class Connection;
}

namespace tarvex::agent_runtime {

class AgentRuntimeService;

enum class QueuedMessageKind { Steer, FollowUp };

// The chat rows of a queued message: the user row, the empty assistant row (both carrying the
// run's metadata and agent session), and the session's fresh message count, in this order.
[[nodiscard]] std::vector<storage::SqlStatement> insert_queued_message(std::string const& execution_id,
                                                                      std::string const& chat_session_id,
                                                                      std::string const& agent_session_id,
                                                                      std::string const& message,
                                                                      std::string const& user_message_id,
                                                                      std::string const& assistant_message_id);

// The rows of a reopened run, all or none: its chat rows, its run row back to 'running' and its
// agent session back to 'busy', as at the start of a run; the next settlement closes both.
struct ReopenRunRecords {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::Immediate;
    std::vector<storage::SqlStatement> chat_rows;
    std::string execution_id;
    std::string agent_session_id;
    [[nodiscard]] Result<void> run(storage::Connection& connection) const;
};

// A message to a queued, running or cancelling run is only sent. A settled run is reopened
// first (1): refused with agentAlreadyRunning while another run of its session is active.
[[nodiscard]] boost::asio::awaitable<Result<void>> queue_run_message(AgentRuntimeService& service,
                                                                    std::string execution_id, std::string message,
                                                                    QueuedMessageKind kind);

// "abort_retry" to the run's process, whatever the run's status.
[[nodiscard]] boost::asio::awaitable<Result<void>> abort_run_retry(AgentRuntimeService& service,
                                                                  std::string execution_id);

} // namespace tarvex::agent_runtime
