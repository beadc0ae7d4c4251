#include "chat/commands/chat_commands.hpp"

#include <array>

#include "chat/attachments.hpp"
#include "chat/export_files.hpp"
#include "chat/history.hpp"
#include "chat/session_store.hpp"
#include "config/settings_store.hpp"
#include "core/async.hpp"
#include "storage/storage.hpp"

namespace tarvex {

namespace chat::commands {
struct ExportSaveFiles {
    std::vector<chat::ExportRequest> files;
};
} // namespace chat::commands

// The failure is a text: the argument reader quotes it whole in its invalid-args text.
template <>
struct JsonRead<chat::commands::ExportSaveFiles> {
    static TextResult<chat::commands::ExportSaveFiles> read(json const& value)
    {
        if (!value.is_array())
            return std::unexpected(invalid_type_text(value, "a sequence"));
        chat::commands::ExportSaveFiles files;
        for (auto const& entry : value) {
            if (!entry.is_object())
                return std::unexpected(invalid_type_text(entry, "struct ExportSaveRequest"));
            JsonRecordReader reader(
                entry, {.order = JsonRecordRules::Order::FirstFaultInFieldOrder, .member_text = member_reason_only});
            chat::ExportRequest request;
            request.filename = reader.required<std::string>("filename", json_member_reader<std::string>());
            request.bytes_base64 = reader.required<std::string>("bytesBase64", json_member_reader<std::string>());
            if (auto failure = reader.error())
                return std::unexpected(std::move(*failure));
            files.files.push_back(std::move(request));
        }
        return files;
    }
};

namespace chat::commands {

namespace {

using dispatch::Answer;
using dispatch::CommandContext;
using dispatch::Outcome;

// The managed states every session command takes, in parameter order, and the signed-in user.
struct SessionState {
    std::shared_ptr<storage::StorageEngine> storage;
    std::optional<std::string> owner;
};

dispatch::CommandResult<SessionState> session_state(CommandContext& context)
{
    auto engine = TRY(context.state<storage::StorageEngine>("storage"));
    auto settings = TRY(context.state<config::SettingsStore>("config"));
    return SessionState{std::move(engine), settings->read_app_settings().user_id};
}

Answer summaries_json(std::vector<chat::ChatSessionSummary> const& sessions)
{
    auto array = Answer::array();
    for (auto const& session : sessions)
        array.push_back(chat::to_json(session));
    return array;
}

asio::awaitable<Outcome> handle_chat_create_session(CommandContext& context)
{
    auto title = CO_TRY(context.optional_arg<std::string>("title"));
    auto state = CO_TRY(session_state(context));
    // Arguments are built before the co_await: g++ 12 destroys braced temporaries inside it twice.
    chat::NewChatSession session{"agent", std::move(state.owner), std::move(title), {}, {}};
    auto created = co_await chat::create_chat_session(state.storage->writer(), std::move(session));
    co_return Answer(CO_TRY(created).id);
}

asio::awaitable<Outcome> handle_chat_list_sessions(CommandContext& context)
{
    auto query = CO_TRY(context.optional_arg<std::string>("query"));
    auto state = CO_TRY(session_state(context));
    chat::SessionQuery request{"active", std::move(state.owner), {}, chat::session_title_filter(query)};
    auto listed = co_await chat::query_chat_sessions(*state.storage, std::move(request));
    co_return summaries_json(CO_TRY(listed));
}

asio::awaitable<Outcome> handle_chat_list_archived_sessions(CommandContext& context)
{
    auto state = CO_TRY(session_state(context));
    auto listed = co_await chat::list_chat_sessions(*state.storage, "archived", std::move(state.owner));
    co_return summaries_json(CO_TRY(listed));
}

asio::awaitable<Outcome> handle_chat_list_project_sessions(CommandContext& context)
{
    auto project_id = CO_TRY(context.arg<std::string>("projectId"));
    auto state = CO_TRY(session_state(context));
    chat::SessionQuery request{"active", chat::current_owner_user_id(state.owner), std::move(project_id), {}};
    auto listed = co_await chat::query_chat_sessions(*state.storage, std::move(request));
    co_return summaries_json(CO_TRY(listed));
}

asio::awaitable<Outcome> handle_chat_rename_session(CommandContext& context)
{
    auto session_id = CO_TRY(context.arg<std::string>("sessionId"));
    auto title = CO_TRY(context.arg<std::string>("title"));
    auto state = CO_TRY(session_state(context));
    auto renamed = co_await chat::rename_chat_session(state.storage->writer(), std::move(session_id), std::move(title),
                                                      std::move(state.owner));
    CO_TRY(renamed);
    co_return nullptr;
}

asio::awaitable<Outcome> set_status(CommandContext& context, chat::SessionUpdate update)
{
    auto session_id = CO_TRY(context.arg<std::string>("sessionId"));
    auto state = CO_TRY(session_state(context));
    auto done = co_await chat::set_chat_session_status(state.storage->writer(), std::move(session_id), update,
                                                       std::move(state.owner));
    CO_TRY(done);
    co_return nullptr;
}

asio::awaitable<Outcome> handle_chat_archive_session(CommandContext& context)
{
    auto outcome = co_await set_status(context, chat::SessionUpdate::Archive);
    co_return outcome;
}

asio::awaitable<Outcome> handle_chat_restore_session(CommandContext& context)
{
    auto outcome = co_await set_status(context, chat::SessionUpdate::Restore);
    co_return outcome;
}

asio::awaitable<Outcome> handle_chat_load_history(CommandContext& context)
{
    auto session_id = CO_TRY(context.arg<std::string>("sessionId"));
    auto limit = CO_TRY(context.arg<std::uint32_t>("limit"));
    auto state = CO_TRY(session_state(context));
    auto loaded = co_await chat::load_chat_history(*state.storage, std::move(session_id), std::move(state.owner), limit);
    co_return chat::to_json(CO_TRY(loaded));
}

asio::awaitable<Outcome> handle_chat_preflight_attachments(CommandContext& context)
{
    auto paths = CO_TRY(context.arg<std::vector<std::string>>("paths"));
    auto items = co_await chat::preflight_attachments(context.app().runtime(), std::move(paths));
    auto answer = Answer::array();
    for (auto const& item : items)
        answer.push_back(chat::to_json(item));
    co_return answer;
}

asio::awaitable<Outcome> handle_export_save_files(CommandContext& context)
{
    auto request = CO_TRY(context.arg<ExportSaveFiles>("files"));
    auto saved = co_await chat::save_export_files(context.app().runtime(), context.app().dialogs(),
                                                  std::move(request.files));
    if (!saved)
        co_return std::unexpected(chat::export_failure_to_command_error(saved.error()));
    co_return Answer(*saved);
}

using dispatch::fault_record;
using dispatch::TaskHandler;

constexpr auto read_fault = &chat::storage_read_command_error;
constexpr auto write_fault = &chat::storage_write_command_error;

constexpr dispatch::CommandEntry entries[] = {
    {"chat_create_session", TaskHandler{&handle_chat_create_session}, fault_record("chat.session.create", write_fault)},
    {"chat_list_sessions", TaskHandler{&handle_chat_list_sessions}, fault_record("chat.session.list", read_fault)},
    {"chat_list_archived_sessions", TaskHandler{&handle_chat_list_archived_sessions},
     fault_record("chat.session.list_archived", read_fault)},
    {"chat_list_project_sessions", TaskHandler{&handle_chat_list_project_sessions}, dispatch::display_text()},
    {"chat_rename_session", TaskHandler{&handle_chat_rename_session}, fault_record("chat.session.rename", write_fault)},
    {"chat_archive_session", TaskHandler{&handle_chat_archive_session}, fault_record("chat.session.archive", write_fault)},
    {"chat_restore_session", TaskHandler{&handle_chat_restore_session}, fault_record("chat.session.restore", write_fault)},
    {"chat_load_history", TaskHandler{&handle_chat_load_history}, fault_record("chat.history.load", read_fault)},
    {"chat_preflight_attachments", TaskHandler{&handle_chat_preflight_attachments}, {}},
    {"export_save_files", TaskHandler{&handle_export_save_files}, {}},
};

} // namespace

std::span<dispatch::CommandEntry const> chat_commands() { return entries; }

} // namespace chat::commands
} // namespace tarvex
