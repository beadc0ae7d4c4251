#pragma once
// Run control on the agent runtime service: starting a run for a prompt in a bound chat session,
// cancelling it, answering the runtime's extension-UI requests, the event consumer of each
// runtime process, the run watchdog, the runtime state and the shutdown at exit.
//
// (1) A start holds the chat session's run lock (the binding's) from the active-run check until
//     the prompt was accepted or the run settled.
// (2) A cancel holds the same lock from marking the run "cancelling" until it is settled, so a
//     start that arrives meanwhile waits and then finds the run final; so does an unbind for
//     the runs of its session.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/run_records.hpp"
#include "agent_runtime/provider_auth.hpp"
#include "agent_runtime/run_trust.hpp"
#include "agent_runtime/supervisor.hpp"
#include "config/settings.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "llm/provider/route.hpp"
#include "storage/job_transaction.hpp"

namespace tarvex::agent_runtime {

class AgentRuntimeService;
struct RunContext;

struct AgentFileReference {
    std::string path;
    std::string filename;
    std::string mime_type;
};

struct AgentRunRequest {
    std::string session_id;
    std::string prompt;
    llm::provider::ModelRoute model_route;
    std::vector<std::string> preferred_plugin_ids;
    config::ChatPermissionMode permission_mode = config::ChatPermissionMode::FullAccess;
    std::string client_user_message_id;
    std::string client_assistant_message_id;
    std::optional<std::string> thinking_level;
    std::vector<AgentFileReference> file_references;
};


inline constexpr std::chrono::seconds prompt_timeout{20};

// {"agentExecutionId", "runtime": "pi", "runtimeVersion"} as compact text: the metadata of every
// chat row a run writes.
[[nodiscard]] std::string run_metadata_text(std::string const& execution_id);
// "off", "minimal", "low", "medium", "high", "xhigh", "max" exactly; "disabled" is "off".
[[nodiscard]] Result<std::string> parse_thinking_level(std::string_view level);
// The prompt, then "\n\nAttached local files:\n" and "- name: path (type)\n" per reference, line
// breaks in names and types made spaces; every path must be absolute.
[[nodiscard]] Result<std::string> append_attached_files(std::string const& prompt,
                                                        std::vector<AgentFileReference> const& references);

// The rows of a starting run: its two chat messages, its run row, the busy agent session and
// the active chat session, all or none. An assistant message id that already holds an answer is
// refused before anything is written.
struct StartRunRecords {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::Immediate;
    std::string execution_id;
    std::string chat_session_id;
    std::string agent_session_id;
    std::string user_message_id;
    std::string assistant_message_id;
    std::string prompt;
    std::string metadata_json;
    std::string provider_id;
    std::optional<std::string> account_id;
    std::string model_id;
    std::string snapshot_hash;
    [[nodiscard]] Result<void> run(storage::Connection& connection) const;
};

// Starts a run and returns its summary as inserted; a run that fails after its rows exist is
// settled as failed first.
[[nodiscard]] boost::asio::awaitable<Result<AgentRunSummary>> start_run(AgentRuntimeService& service,
                                                                        AgentRunRequest request);
// The summary of a "queued" or "running" run of the chat session.
[[nodiscard]] boost::asio::awaitable<std::optional<AgentRunSummary>>
find_active_run(AgentRuntimeService& service, std::string chat_session_id);
// Marks the run, asks the runtime to abort and settles it "cancelled"; a run that is not queued
// or running is answered unchanged. Also the abort of a run for the IM bridge.
[[nodiscard]] boost::asio::awaitable<Result<AgentRunSummary>> cancel_run(AgentRuntimeService& service,
                                                                         std::string execution_id);
[[nodiscard]] inline boost::asio::awaitable<Result<AgentRunSummary>> abort_agent_run(AgentRuntimeService& service,
                                                                                     std::string execution_id)
{
    return cancel_run(service, std::move(execution_id));
}

// Sends the answer to the runtime process instance that asked.
[[nodiscard]] boost::asio::awaitable<Result<void>> respond_extension_ui(AgentRuntimeService& service,
                                                                        ExtensionUiResponse response);
// Ends every extension-UI request of the chat session that still waits, the host's project-trust
// prompts included: each is forgotten and answered cancelled, without value or confirmation, so
// that the prompt waiting for it ends as cancelled. Gives the number answered.
[[nodiscard]] boost::asio::awaitable<std::size_t> cancel_session_extension_ui_requests(AgentRuntimeService& service,
                                                                                      std::string chat_session_id);

// The watchdog task: a tick every 5 seconds, the first at once, until the service is gone.
void start_run_watchdog(std::weak_ptr<AgentRuntimeService> service);
// One tick of that watchdog on the service's runs (run_watchdog_tick): each turn it stops is
// taken whole by the projection before its run settles (stop_run_turn).
[[nodiscard]] boost::asio::awaitable<void> run_watchdog_pass(AgentRuntimeService& service);

// The runtime state reply: the stored phase ("ready" reads "running" while runs are active),
// the count of "queued" or "running" runs and the last error code.
[[nodiscard]] boost::asio::awaitable<AgentRuntimeState> runtime_state_snapshot(AgentRuntimeService& service);

// An answer to a provider sign-in prompt, delivered to the helper run that waits for it (logged
// when received and when forwarded).
[[nodiscard]] boost::asio::awaitable<Result<void>> respond_provider_auth(ProviderAuthService& auth,
                                                                         ExtensionUiResponse response);

// Aborts busy processes, ends every tree, empties the process table, the launch locks and, on
// success, the control channels.
[[nodiscard]] boost::asio::awaitable<Result<void>> shutdown_agent_runtime(AgentRuntimeService& service);

} // namespace tarvex::agent_runtime

namespace tarvex {

// Keyed form; every key of the record known, any other key refused; null refused but for
// thinkingLevel; defaults for preferredPluginIds, permissionMode and fileReferences.
// JsonRead's failure is the reader's text, quoted whole in the command's invalid-argument answer.
template <>
struct JsonRead<agent_runtime::AgentRunRequest> {
    static TextResult<agent_runtime::AgentRunRequest> read(json const& value);
};

template <>
struct JsonRead<agent_runtime::AgentFileReference> {
    static TextResult<agent_runtime::AgentFileReference> read(json const& value);
};

template <>
struct JsonRead<agent_runtime::ExtensionUiResponse> {
    static TextResult<agent_runtime::ExtensionUiResponse> read(json const& value);
};

} // namespace tarvex
