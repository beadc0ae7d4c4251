#include "workflow_designer/commands/workflow_designer_commands.hpp"

#include "agent_runtime/agent_runtime_service.hpp"
#include "chat/session_store.hpp"
#include "config/settings_store.hpp"
#include "core/async.hpp"
#include "dispatch/text_outcome.hpp"
#include "llm/provider/service.hpp"
#include "project_context/project_permissions.hpp"
#include "storage/storage.hpp"
#include "workflow_designer/workflow_queries.hpp"
#include "workflow_designer/workflow_sessions.hpp"
#include "workflow_designer/workflow_store.hpp"

namespace tarvex::workflow_designer::commands {

namespace {

using dispatch::Answer;
using dispatch::CommandContext;
using dispatch::CommandError;
using dispatch::Outcome;
using nlohmann::json;
namespace wd = workflow_designer;

dispatch::CommandResult<std::shared_ptr<storage::StorageEngine>> storage_state(CommandContext& context)
{
    return context.state<storage::StorageEngine>("state");
}

dispatch::CommandResult<std::optional<std::string>> owner_of(CommandContext& context)
{
    auto settings = TRY(context.state<config::SettingsStore>("config"));
    return wd::workflow_owner_user_id(*settings);
}

asio::awaitable<Outcome> handle_save_draft(CommandContext& context)
{
    auto workflow_id = CO_TRY(context.arg<std::string>("workflowId"));
    auto document = CO_TRY(context.arg<json>("draftDocument"));
    auto linked = CO_TRY(context.optional_arg<std::string>("linkedChatSessionId"));
    auto engine = CO_TRY(storage_state(context));
    auto owner = CO_TRY(owner_of(context));
    auto saved = co_await wd::save_workflow_draft(*engine, std::move(workflow_id), std::move(document),
                                                  std::move(linked), std::move(owner));
    CO_TRY(dispatch::text_outcome(std::move(saved)));
    co_return nullptr;
}

asio::awaitable<Outcome> handle_create_revision(CommandContext& context)
{
    auto workflow_id = CO_TRY(context.arg<std::string>("workflowId"));
    auto note = CO_TRY(context.optional_arg<std::string>("note"));
    auto source = CO_TRY(context.optional_arg<std::string>("sourceChatSessionId"));
    auto engine = CO_TRY(storage_state(context));
    auto created = co_await wd::create_workflow_revision(*engine, std::move(workflow_id), std::move(note),
                                                         std::move(source));
    co_return wd::to_json(CO_TRY(dispatch::text_outcome(std::move(created))));
}

asio::awaitable<Outcome> handle_publish_revision(CommandContext& context)
{
    auto workflow_id = CO_TRY(context.arg<std::string>("workflowId"));
    auto revision_id = CO_TRY(context.arg<std::string>("revisionId"));
    auto engine = CO_TRY(storage_state(context));
    auto published = co_await wd::publish_workflow_revision(*engine, std::move(workflow_id), std::move(revision_id));
    CO_TRY(dispatch::text_outcome(std::move(published)));
    co_return nullptr;
}

asio::awaitable<Outcome> handle_restore_revision(CommandContext& context)
{
    auto workflow_id = CO_TRY(context.arg<std::string>("workflowId"));
    auto revision_id = CO_TRY(context.arg<std::string>("revisionId"));
    auto engine = CO_TRY(storage_state(context));
    auto restored = co_await wd::restore_workflow_revision(*engine, std::move(workflow_id), std::move(revision_id));
    CO_TRY(dispatch::text_outcome(std::move(restored)));
    co_return nullptr;
}

asio::awaitable<Outcome> handle_create_template(CommandContext& context)
{
    auto name = CO_TRY(context.arg<std::string>("name"));
    auto description = CO_TRY(context.optional_arg<std::string>("description"));
    auto document = CO_TRY(context.optional_arg<json>("draftDocument"));
    auto source = CO_TRY(context.optional_arg<std::string>("sourceChatSessionId"));
    auto engine = CO_TRY(storage_state(context));
    auto owner = CO_TRY(owner_of(context));
    auto created = co_await wd::create_workflow_template(*engine, std::move(name), std::move(description),
                                                         std::move(document), std::move(source), std::move(owner));
    co_return Answer(CO_TRY(dispatch::text_outcome(std::move(created))));
}

asio::awaitable<Outcome> handle_rename(CommandContext& context)
{
    auto workflow_id = CO_TRY(context.arg<std::string>("workflowId"));
    auto name = CO_TRY(context.arg<std::string>("name"));
    auto engine = CO_TRY(storage_state(context));
    auto renamed = co_await wd::rename_workflow(*engine, std::move(workflow_id), std::move(name));
    CO_TRY(dispatch::text_outcome(std::move(renamed)));
    co_return nullptr;
}

asio::awaitable<Outcome> handle_delete(CommandContext& context)
{
    auto workflow_id = CO_TRY(context.arg<std::string>("workflowId"));
    auto engine = CO_TRY(storage_state(context));
    auto deleted = co_await wd::delete_workflow(*engine, std::move(workflow_id));
    CO_TRY(dispatch::text_outcome(std::move(deleted)));
    co_return nullptr;
}

asio::awaitable<Outcome> handle_get_or_create_chat_session(CommandContext& context)
{
    auto workflow_id = CO_TRY(context.arg<std::string>("workflowId"));
    auto title = CO_TRY(context.optional_arg<std::string>("title"));
    auto engine = CO_TRY(storage_state(context));
    auto owner = CO_TRY(owner_of(context));
    auto lock = CO_TRY(context.state<wd::WorkflowSessionLock>("lock"));
    auto session = co_await wd::get_or_create_workflow_chat_session(*engine, *lock, std::move(workflow_id),
                                                                    std::move(title), std::move(owner));
    co_return Answer(CO_TRY(dispatch::text_outcome(std::move(session))));
}

asio::awaitable<Outcome> handle_resolve_continue_session(CommandContext& context)
{
    auto workflow_id = CO_TRY(context.arg<std::string>("workflowId"));
    auto engine = CO_TRY(storage_state(context));
    auto owner = CO_TRY(owner_of(context));
    auto resolved = co_await wd::resolve_workflow_continue_session(*engine, std::move(workflow_id), std::move(owner));
    co_return CO_TRY(dispatch::text_outcome(std::move(resolved)));
}

asio::awaitable<Outcome> handle_list(CommandContext& context)
{
    auto engine = CO_TRY(storage_state(context));
    auto listed = co_await wd::list_workflows(*engine);
    co_return CO_TRY(dispatch::text_outcome(std::move(listed)));
}

asio::awaitable<Outcome> handle_get_detail(CommandContext& context)
{
    auto workflow_id = CO_TRY(context.arg<std::string>("workflowId"));
    auto engine = CO_TRY(storage_state(context));
    auto detail = co_await wd::get_workflow_detail(*engine, std::move(workflow_id));
    co_return CO_TRY(dispatch::text_outcome(std::move(detail)));
}

asio::awaitable<Outcome> handle_run_on_files(CommandContext& context)
{
    auto workflow_id = CO_TRY(context.arg<std::string>("workflowId"));
    auto folder_path = CO_TRY(context.arg<std::filesystem::path>("folderPath")).string();
    wd::WorkflowRunServices services;
    services.storage = CO_TRY(storage_state(context));
    auto settings = CO_TRY(context.state<config::SettingsStore>("config"));
    services.permissions = CO_TRY(context.state<project_context::LocalProjectPermissionState>("manager"));
    services.runtime = CO_TRY(context.state<agent_runtime::AgentRuntimeService>("runtime"));
    services.providers = CO_TRY(context.state<llm::provider::LlmProviderService>("providers"));
    services.lock = CO_TRY(context.state<wd::WorkflowSessionLock>("lock"));
    auto record = settings->read_app_settings();
    wd::WorkflowRunOptions options{chat::current_owner_user_id(record.user_id), record.agent_permission_mode};
    auto ran = co_await wd::run_workflow_on_files(std::move(services), std::move(workflow_id), std::move(folder_path),
                                                  std::move(options));
    co_return CO_TRY(dispatch::text_outcome(std::move(ran)));
}

using dispatch::display_text;
using dispatch::TaskHandler;

constexpr dispatch::CommandEntry entries[] = {
    {"workflow_save_draft", TaskHandler{&handle_save_draft}, display_text()},
    {"workflow_create_revision", TaskHandler{&handle_create_revision}, display_text()},
    {"workflow_publish_revision", TaskHandler{&handle_publish_revision}, display_text()},
    {"workflow_restore_revision", TaskHandler{&handle_restore_revision}, display_text()},
    {"workflow_create_template", TaskHandler{&handle_create_template}, display_text()},
    {"workflow_rename", TaskHandler{&handle_rename}, display_text()},
    {"workflow_delete", TaskHandler{&handle_delete}, display_text()},
    {"workflow_get_or_create_chat_session", TaskHandler{&handle_get_or_create_chat_session}, display_text()},
    {"workflow_resolve_continue_session", TaskHandler{&handle_resolve_continue_session}, display_text()},
    {"workflow_list", TaskHandler{&handle_list}, display_text()},
    {"workflow_get_detail", TaskHandler{&handle_get_detail}, display_text()},
    {"workflow_run_on_files", TaskHandler{&handle_run_on_files}, display_text()},
};

} // namespace

std::span<dispatch::CommandEntry const> workflow_designer_commands() { return entries; }

} // namespace tarvex::workflow_designer::commands
