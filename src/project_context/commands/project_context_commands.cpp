/*
 * Answers the client's project and session commands by handing them to the project context
 * functions. A handler takes its arguments and shared state from the command context, awaits the
 * storage-backed work and turns the result into JSON; CO_TRY ends it at the first error. Handlers
 * that act for a user work out the owner afresh on each call instead of keeping it. The table near
 * the end ties command names to handlers and to the way their errors are reported, while
 * add_project_fault builds the more detailed fault of a failed add.
 */
#include "project_context/commands/project_context_commands.hpp"

#include <array>

#include "agent_runtime/agent_runtime_service.hpp"
#include "agent_runtime/run_control.hpp"
#include "chat/session_store.hpp"
#include "config/settings_store.hpp"
#include "core/async.hpp"
#include "core/text.hpp"
#include "project_context/project_permissions.hpp"
#include "project_context/project_service.hpp"
#include "project_context/project_sessions.hpp"
#include "project_context/session_leases.hpp"
#include "project_context/session_release.hpp"
#include "project_context/session_workspaces.hpp"
#include "storage/storage.hpp"

namespace tarvex::project_context::commands {

namespace {

using dispatch::Answer;
using dispatch::CommandContext;
using dispatch::CommandResult;
using dispatch::Outcome;
using project_context::LocalProjectPermissionState;

// The database and the owner of every read and write: the signed-in user, none when signed out.
struct ProjectState {
    std::shared_ptr<storage::StorageEngine> storage;
    // None is a scope of its own, not a wildcard: the project queries then match only rows whose
    // owner is null.
    std::optional<std::string> owner;
};

// The settings are read on each call, so the owner is not cached between commands. Either missing
// state ends the function with its error before any storage work starts.
CommandResult<ProjectState> project_state(CommandContext& context)
{
    auto engine = TRY(context.state<storage::StorageEngine>("storage"));
    auto settings = TRY(context.state<config::SettingsStore>("config"));
    return ProjectState{std::move(engine), chat::current_owner_user_id(settings->read_app_settings().user_id)};
}

// The caller receives its own share of the state, which keeps the object alive while the handler
// is suspended in a co_await.
CommandResult<std::shared_ptr<LocalProjectPermissionState>> permission_state(CommandContext& context)
{
    return context.state<LocalProjectPermissionState>("manager");
}

// The folder is checked before anything is stored, so a path that is missing or is not a directory
// never becomes a project row. The check also enters the root in the permission state.
asio::awaitable<Outcome> handle_add_project(CommandContext& context)
{
    auto path = CO_TRY(context.arg<std::filesystem::path>("path")).string();
    auto permissions = CO_TRY(permission_state(context));
    auto state = CO_TRY(project_state(context));
    auto folder = project_context::validate_project_folder(*permissions, path);
    // The two failures are mapped by hand instead of with CO_TRY, because the step that failed
    // decides the code and operation name of the fault.
    if (!folder)
        co_return std::unexpected(add_project_fault(folder.error(), AddProjectStep::Folder));
    // The store gets the canonical path from the check, not the argument. Two spellings of one
    // folder, such as /a/b and /a/./b, therefore arrive as the same text.
    auto inserted = co_await project_context::insert_project(*state.storage, std::move(state.owner),
                                                             std::move(folder->name), std::move(folder->root_path));
    if (!inserted)
        co_return std::unexpected(add_project_fault(inserted.error(), AddProjectStep::Store));
    co_return project_context::to_json(*inserted);
}

// This is more than a read: list_projects also grants the roots of the projects it returns, which
// is why the permission state is needed here.
asio::awaitable<Outcome> handle_list_projects(CommandContext& context)
{
    auto permissions = CO_TRY(permission_state(context));
    auto state = CO_TRY(project_state(context));
    auto listed = co_await project_context::list_projects(*state.storage, *permissions, std::move(state.owner));
    // Created as an array up front, so an owner without projects gets an empty list and not null.
    auto answer = Answer::array();
    for (auto const& project : CO_TRY(std::move(listed)))
        answer.push_back(project_context::to_json(project));
    co_return answer;
}

// The name goes on as typed; rename_project trims it and refuses a blank one. Success is answered
// with null.
asio::awaitable<Outcome> handle_rename_project(CommandContext& context)
{
    auto project_id = CO_TRY(context.arg<std::string>("projectId"));
    auto name = CO_TRY(context.arg<std::string>("name"));
    auto state = CO_TRY(project_state(context));
    // Storage is passed by reference, so state has to stay in this coroutine's frame until the
    // await is over. Only the owner is moved out of it.
    auto renamed = co_await project_context::rename_project(*state.storage, std::move(state.owner),
                                                            std::move(project_id), std::move(name));
    CO_TRY(std::move(renamed));
    co_return nullptr;
}

// The permission state goes along because deleting the last active project on a root must also
// withdraw that root from the agent tools.
asio::awaitable<Outcome> handle_delete_project(CommandContext& context)
{
    auto project_id = CO_TRY(context.arg<std::string>("projectId"));
    auto permissions = CO_TRY(permission_state(context));
    auto state = CO_TRY(project_state(context));
    auto deleted = co_await project_context::delete_project(*state.storage, *permissions, std::move(state.owner),
                                                            std::move(project_id));
    CO_TRY(std::move(deleted));
    co_return nullptr;
}

asio::awaitable<Outcome> handle_ensure_session_workspace(CommandContext& context)
{
    auto session_id = CO_TRY(context.arg<std::string>("sessionId"));
    auto permissions = CO_TRY(permission_state(context));
    auto state = CO_TRY(project_state(context));
    auto ensured = co_await project_context::ensure_session_workspace(*state.storage, *permissions,
                                                                      std::move(state.owner), std::move(session_id));
    co_return project_context::to_json(CO_TRY(std::move(ensured)));
}

// No owner is involved yet: preparing takes the engine alone, and the owner enters with
// handle_claim_session_lease.
asio::awaitable<Outcome> handle_prepare_session_lease(CommandContext& context)
{
    auto engine = CO_TRY(context.state<storage::StorageEngine>("storage"));
    auto prepared = co_await project_context::prepare_session_lease(*engine);
    co_return project_context::to_json(CO_TRY(std::move(prepared)));
}

// The lease id is required, while a title that is left out goes on as none. No default title is
// filled in here.
asio::awaitable<Outcome> handle_claim_session_lease(CommandContext& context)
{
    auto lease_id = CO_TRY(context.arg<std::string>("leaseId"));
    auto title = CO_TRY(context.optional_arg<std::string>("title"));
    auto permissions = CO_TRY(permission_state(context));
    auto state = CO_TRY(project_state(context));
    auto claimed = co_await project_context::claim_session_lease(*state.storage, *permissions, std::move(state.owner),
                                                                 std::move(lease_id), std::move(title));
    co_return project_context::to_json(CO_TRY(std::move(claimed)));
}

// Takes nothing from the caller, so the owner from the settings is the only thing that selects
// whose workspace is meant.
asio::awaitable<Outcome> handle_prepare_claimed_session_workspace(CommandContext& context)
{
    auto permissions = CO_TRY(permission_state(context));
    auto state = CO_TRY(project_state(context));
    auto prepared = co_await project_context::prepare_claimed_session_workspace(*state.storage, *permissions,
                                                                                std::move(state.owner));
    co_return project_context::to_json(CO_TRY(std::move(prepared)));
}

// Title and adapter kind are optional and are passed on as given; choosing a value for an absent
// one is left to create_project_session.
asio::awaitable<Outcome> handle_create_project_session(CommandContext& context)
{
    auto project_id = CO_TRY(context.arg<std::string>("projectId"));
    auto title = CO_TRY(context.optional_arg<std::string>("title"));
    auto adapter_kind = CO_TRY(context.optional_arg<std::string>("adapterKind"));
    auto state = CO_TRY(project_state(context));
    auto created = co_await project_context::create_project_session(*state.storage, std::move(state.owner),
                                                                    std::move(project_id), std::move(title),
                                                                    std::move(adapter_kind));
    // The result is a value JSON can hold directly, so it is wrapped as it is instead of going
    // through to_json.
    co_return Answer(CO_TRY(std::move(created)));
}

asio::awaitable<Outcome> handle_prepare_project_session(CommandContext& context)
{
    auto project_id = CO_TRY(context.arg<std::string>("projectId"));
    auto state = CO_TRY(project_state(context));
    auto prepared = co_await project_context::prepare_project_session(*state.storage, std::move(state.owner),
                                                                      std::move(project_id));
    co_return project_context::to_json(CO_TRY(std::move(prepared)));
}

asio::awaitable<Outcome> handle_claim_prepared_session(CommandContext& context)
{
    auto session_id = CO_TRY(context.arg<std::string>("sessionId"));
    auto state = CO_TRY(project_state(context));
    auto claimed = co_await project_context::claim_prepared_session(*state.storage, std::move(state.owner),
                                                                    std::move(session_id));
    co_return Answer(CO_TRY(std::move(claimed)));
}

// Gives back a claimed session through release_claimed_session, the same function the start-up
// clean-up in module.cpp uses for leftovers. The answer is the value that function returns, which
// the clean-up tests to count a session as released.
asio::awaitable<Outcome> handle_release_failed_claimed_session(CommandContext& context)
{
    auto session_id = CO_TRY(context.arg<std::string>("sessionId"));
    auto state = CO_TRY(project_state(context));
    // An id sent as " s1 " is released as "s1". This is the only handler here that trims its
    // argument itself. The text is copied into a string of its own, which can then be moved into
    // the call.
    auto id = std::string(trim_unicode_whitespace(session_id));
    auto released = co_await project_context::release_claimed_session(*state.storage, std::move(id),
                                                                      std::move(state.owner));
    co_return Answer(CO_TRY(std::move(released)));
}

// The project is only checked for existence under this owner. The status itself comes from the
// phase of the agent runtime, so two existing projects get the same answer at the same phase.
asio::awaitable<Outcome> handle_project_adapter_status(CommandContext& context)
{
    auto project_id = CO_TRY(context.arg<std::string>("projectId"));
    auto state = CO_TRY(project_state(context));
    auto service = CO_TRY(context.state<agent_runtime::AgentRuntimeService>("runtime"));
    auto looked_up = co_await project_context::get_project_by_id(*state.storage, std::move(state.owner),
                                                                 std::move(project_id));
    // Two outcomes are separated here: CO_TRY passes on a failed lookup, and the optional that
    // remains is empty when the lookup worked but found no project.
    if (!CO_TRY(std::move(looked_up)))
        co_return std::unexpected(AppError::invalid_input("项目不存在"));
    auto runtime = co_await agent_runtime::runtime_state_snapshot(*service);
    // The answer is a list even though it holds a single entry, so callers have to read its first
    // element.
    auto answer = Answer::array();
    answer.push_back(project_context::to_json(project_context::project_adapter_availability(runtime.phase)));
    co_return answer;
}

using dispatch::display_text;
using dispatch::fault_record;
using dispatch::TaskHandler;

// Listing is the one entry that reports with the read mapping; the other entries with a fault
// record use the write mapping.
constexpr auto read_fault = &chat::storage_read_command_error;
constexpr auto write_fault = &chat::storage_write_command_error;

// The span handed out below points into this table, so it needs static storage. A fault_record
// entry carries an operation name and an error mapping, a display_text entry neither. The
// operation recorded for the add command is the same text that add_project_fault uses for its
// Store step, and the two should change together.
constexpr dispatch::CommandEntry entries[] = {
    {"project_context_add_project", TaskHandler{&handle_add_project},
     fault_record("project_context.add_project.storage", write_fault)},
    {"project_context_list_projects", TaskHandler{&handle_list_projects}, fault_record("project_context.list", read_fault)},
    {"project_context_rename_project", TaskHandler{&handle_rename_project},
     fault_record("project_context.rename", write_fault)},
    {"project_context_delete_project", TaskHandler{&handle_delete_project},
     fault_record("project_context.delete", write_fault)},
    {"chat_ensure_session_workspace", TaskHandler{&handle_ensure_session_workspace}, display_text()},
    {"chat_prepare_session_lease", TaskHandler{&handle_prepare_session_lease}, display_text()},
    {"chat_claim_session_lease", TaskHandler{&handle_claim_session_lease}, display_text()},
    {"chat_prepare_claimed_session_workspace", TaskHandler{&handle_prepare_claimed_session_workspace}, display_text()},
    {"chat_create_project_session", TaskHandler{&handle_create_project_session}, display_text()},
    {"chat_prepare_project_session", TaskHandler{&handle_prepare_project_session}, display_text()},
    {"chat_claim_prepared_session", TaskHandler{&handle_claim_prepared_session},
     fault_record("project_context.claim_prepared_session", write_fault)},
    {"chat_release_failed_claimed_session", TaskHandler{&handle_release_failed_claimed_session},
     fault_record("project_context.release_failed_claimed_session", write_fault)},
    {"chat_project_adapter_status", TaskHandler{&handle_project_adapter_status}, display_text()},
};

} // namespace

// The step is looked at first and the error kind second. For example, a folder that does not exist
// fails in the folder check as an I/O error of kind NotFound and becomes File4002 with the label
// "io". A path to a plain file fails there as InvalidInput and becomes File4003 with the label
// "validation".
ClientFaultV1 add_project_fault(AppError const& error, AddProjectStep step)
{
    auto const cause = format_app_error_debug(error);
    auto const sqlite_code = app_error_sqlite_code(error);
    // Adds the same debug text and SQLite code to whichever fault is chosen. It captures by
    // reference, so it must not be kept beyond this function.
    auto const fault = [&](DesktopErrorCode code, std::string_view operation, std::string_view label) {
        return command_fault(code, operation, label, std::nullopt, sqlite_code, cause);
    };
    // Store errors share one code and differ only in the label: a closed write actor and a storage
    // error keep their own kind name, and other kinds are labelled "internal".
    if (step == AddProjectStep::Store) {
        auto kind = error.kind();
        std::string_view label = kind == AppErrorKind::WriteActorClosed || kind == AppErrorKind::Storage
                                     ? app_error_kind_name(kind)
                                     : std::string_view("internal");
        return fault(DesktopErrorCode::Storage4103, "project_context.add_project.storage", label);
    }
    // The cases below belong to the folder check, since the Store step has already returned.
    constexpr std::string_view operation = "project_context.add_project.file";
    switch (error.kind()) {
    case AppErrorKind::Io:
        if (error.io_kind() == IoErrorKind::NotFound)
            return fault(DesktopErrorCode::File4002, operation, "io");
        if (error.io_kind() == IoErrorKind::PermissionDenied)
            return fault(DesktopErrorCode::File4001, operation, "io");
        // The remaining I/O errors share their code with the validation failures below; the label
        // "io" is what tells them apart.
        return fault(DesktopErrorCode::File4003, operation, "io");
    case AppErrorKind::InvalidInput:
    case AppErrorKind::SecurityViolation:
        return fault(DesktopErrorCode::File4003, operation, "validation");
    // Kinds that say nothing about the folder leave the File codes and are reported as an internal
    // error.
    default:
        return fault(DesktopErrorCode::Core9001, operation, "internal");
    }
}

// The span views the static table, so it stays valid for the life of the program.
std::span<dispatch::CommandEntry const> project_context_commands() { return entries; }

} // namespace tarvex::project_context::commands
