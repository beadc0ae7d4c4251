#pragma once
// The chat sessions of a workflow and the runs of a workflow on a folder. Every session lookup
// and the insert and link that follow it run under one process-wide lock of the area, so two
// first calls at once find one session instead of making two.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/settings.hpp"
#include "core/async_mutex.hpp"
#include "core/json.hpp"
#include "workflow_designer/workflow_store.hpp"

namespace tarvex::config {
class SettingsStore;
}
namespace tarvex::agent_runtime {
class AgentRuntimeService;
}
namespace tarvex::llm::provider {
struct LlmProviderService;
}
namespace tarvex::project_context {
class LocalProjectPermissionState;
}

namespace tarvex::workflow_designer {

// Managed state: the lock that spans a workflow session's lookup and its creation.
class WorkflowSessionLock {
public:
    explicit WorkflowSessionLock(Runtime& runtime) : mutex_(runtime) {}
    [[nodiscard]] AsyncMutex& mutex() { return mutex_; }

private:
    AsyncMutex mutex_;
};

// The signed-in account's id as stored; none when nobody (or a blank id) is signed in.
[[nodiscard]] std::optional<std::string> workflow_owner_user_id(config::SettingsStore const& settings);

// The owner's most recently updated active session of the workflow, else a new one linked to the
// workflow and its current draft revision. An unknown workflow is refused.
[[nodiscard]] boost::asio::awaitable<WorkflowResult<std::string>>
get_or_create_workflow_chat_session(storage::StorageEngine const& storage, WorkflowSessionLock& lock,
                                    std::string workflow_id, std::optional<std::string> title,
                                    std::optional<std::string> owner);

// The owner's agent session of the workflow in the project, else a new one named after the
// workflow, linked to it and its current draft revision.
[[nodiscard]] boost::asio::awaitable<WorkflowResult<std::string>>
open_workflow_run_session(storage::StorageEngine const& storage, WorkflowSessionLock& lock, std::string workflow_id,
                          std::string project_id, std::string workflow_name, std::optional<std::string> owner);

// {"workflowId","sessionId","projectId","projectName","projectPath"}: the owner's active agent
// session of the workflow in a user folder, else the owner's active source session, else null.
[[nodiscard]] boost::asio::awaitable<WorkflowResult<nlohmann::ordered_json>>
resolve_workflow_continue_session(storage::StorageEngine const& storage, std::string workflow_id,
                                  std::optional<std::string> owner);

// The agent's instructions: the name untrimmed, the description and the draft trimmed and left
// out when blank.
[[nodiscard]] std::string build_workflow_run_prompt(std::string const& name,
                                                    std::optional<std::string> const& description,
                                                    std::optional<std::string> const& draft_document);

struct WorkflowRunServices {
    std::shared_ptr<storage::StorageEngine> storage;
    std::shared_ptr<project_context::LocalProjectPermissionState> permissions;
    std::shared_ptr<agent_runtime::AgentRuntimeService> runtime;
    std::shared_ptr<llm::provider::LlmProviderService> providers;
    std::shared_ptr<WorkflowSessionLock> lock;
};

struct WorkflowRunOptions {
    std::optional<std::string> owner;
    // The user's chosen mode, carried into the bind and the run.
    config::ChatPermissionMode permission_mode = config::ChatPermissionMode::FullAccess;
};

// Opens the folder as the owner's project, finds or makes the workflow's agent session there,
// settles its route, binds it and starts one run; answers
// {"workflowId","projectId","projectName","projectPath","sessionId","executionId"}.
[[nodiscard]] boost::asio::awaitable<WorkflowResult<nlohmann::ordered_json>>
run_workflow_on_files(WorkflowRunServices services, std::string workflow_id, std::string folder_path,
                      WorkflowRunOptions options);

} // namespace tarvex::workflow_designer
