/*
 * Implements the chat session, history, attachment and export commands and exposes them as one
 * table of names and coroutine handlers. The session and history handlers read any arguments
 * first, then fetch storage and settings through a shared helper, take the user id from the
 * settings as owner, and await a chat function. Failures return early as error outcomes, while
 * successes become JSON. Attachment checks and exports need no storage; they push their blocking
 * work through the app's runtime. Locals captured by reference there live in the coroutine frame,
 * so each such call must be awaited before they go out of scope.
 */
#include "commands/chat/chat_commands.hpp"

#include <array>

#include "chat/attachments.hpp"
#include "chat/export_files.hpp"
#include "chat/history.hpp"
#include "chat/session_store.hpp"
#include "config/settings_store.hpp"
#include "core/async.hpp"
#include "core/text.hpp"
#include "platform/dialogs.hpp"
#include "storage/storage.hpp"

namespace tarvex {

namespace commands {
struct ExportSaveRequest {
    std::string filename;
    std::string bytes_base64;
};
struct ExportSaveFiles {
    std::vector<ExportSaveRequest> files;
};
} // namespace commands

// Lets an argument of type ExportSaveFiles be parsed from a JSON array. Parsing stops at the first
// bad entry, so the caller gets either the whole list or one error. An empty array is accepted
// here and turned down later by the export handler.
template <>
struct JsonRead<commands::ExportSaveFiles> {
    static std::expected<commands::ExportSaveFiles, std::string> read(json const& value)
    {
        if (!value.is_array())
            return std::unexpected(invalid_type_text(value, "a sequence"));
        commands::ExportSaveFiles files;
        for (auto const& entry : value) {
            if (!entry.is_object())
                return std::unexpected(invalid_type_text(entry, "struct ExportSaveRequest"));
            commands::ExportSaveRequest request;
            // Looks up both required keys with one body, writing through the paired pointer into
            // the request. For {"filename": "a.md"} the first pass fills filename and the second
            // returns "missing field `bytesBase64`". Keys other than these two are ignored.
            for (auto [key, target] : {std::pair{"filename", &request.filename},
                                       std::pair{"bytesBase64", &request.bytes_base64}}) {
                auto found = entry.find(key);
                if (found == entry.end())
                    return std::unexpected(std::string("missing field `") + key + "`");
                auto text = read_json<std::string>(*found);
                if (!text)
                    return std::unexpected(std::move(text).error());
                *target = std::move(*text);
            }
            files.files.push_back(std::move(request));
        }
        return files;
    }
};

namespace commands {

namespace {

using app::CommandContext;
using app::CommandOutcome;
using app::fault_outcome;
using nlohmann::ordered_json;

// Counted in code points, not bytes. The rename error message spells out 80 as text, so change
// both together.
constexpr std::size_t max_session_title_chars = 80;

// The managed states every session command takes, in parameter order.
struct SessionState {
    // Shared ownership keeps both objects alive while a handler that holds this struct is
    // suspended at a co_await.
    std::shared_ptr<storage::StorageEngine> storage;
    std::shared_ptr<config::SettingsStore> config;
};

// Each TRY leaves the function with the error if its lookup fails, and storage is looked up first.
// Callers can forward the error unchanged as their outcome.
std::expected<SessionState, ordered_json> session_state(CommandContext& context)
{
    auto engine = TRY(context.state<storage::StorageEngine>("storage"));
    auto settings = TRY(context.state<config::SettingsStore>("config"));
    return SessionState{std::move(engine), std::move(settings)};
}

// Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. "会话" is six
// bytes but counts as 2. A letter followed by a separate combining accent counts as 2 as well, and
// malformed input is not detected.
std::size_t count_chars(std::string_view utf8)
{
    std::size_t count = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80)
            ++count;
    return count;
}

ordered_json summaries_json(std::vector<chat::ChatSessionSummary> const& sessions)
{
    // Starting from an explicit array makes an empty list come out as [] rather than null.
    auto array = ordered_json::array();
    for (auto const& session : sessions)
        array.push_back(chat::to_json(session));
    return array;
}

asio::awaitable<CommandOutcome> handle_chat_create_session(CommandContext& context)
{
    // There are two layers here: the outer one fails on an argument error, the inner one is empty
    // when no title is given. An absent title is therefore not an error and is passed on as an
    // empty optional.
    auto title = context.optional_arg<std::string>("title");
    if (!title)
        co_return std::unexpected(std::move(title).error());
    auto state = session_state(context);
    if (!state)
        co_return std::unexpected(std::move(state).error());
    auto owner = state->config->read_app_settings().user_id;
    // Arguments are built before the co_await: g++ 12 destroys braced temporaries inside it twice.
    chat::NewChatSession session{"agent", std::move(owner), std::move(*title), {}, {}};
    auto created = co_await chat::create_chat_session(state->storage->writer(), std::move(session));
    if (!created)
        co_return fault_outcome(chat::storage_write_command_error("chat.session.create", created.error()));
    // The reply carries just the new session's id, not the whole record.
    co_return ordered_json(created->id);
}

asio::awaitable<CommandOutcome> handle_chat_list_sessions(CommandContext& context)
{
    auto query = context.optional_arg<std::string>("query");
    if (!query)
        co_return std::unexpected(std::move(query).error());
    auto state = session_state(context);
    if (!state)
        co_return std::unexpected(std::move(state).error());
    auto owner = state->config->read_app_settings().user_id;
    // Stays empty when the query is missing or only whitespace, so a blank search box lists
    // without a text filter. A query of "  plan " filters on "plan".
    std::optional<std::string> filter;
    if (*query) {
        auto trimmed = trim_unicode_whitespace(**query);
        if (!trimmed.empty())
            filter = std::string(trimmed);
    }
    // The third field, which the project listing fills with its project id, is left empty here.
    chat::SessionQuery request{"active", std::move(owner), {}, std::move(filter)};
    auto listed = co_await chat::query_chat_sessions(*state->storage, std::move(request));
    if (!listed)
        co_return fault_outcome(chat::storage_read_command_error("chat.session.list", listed.error()));
    co_return summaries_json(*listed);
}

asio::awaitable<CommandOutcome> handle_chat_list_archived_sessions(CommandContext& context)
{
    auto state = session_state(context);
    if (!state)
        co_return std::unexpected(std::move(state).error());
    auto owner = state->config->read_app_settings().user_id;
    auto listed = co_await chat::list_chat_sessions(*state->storage, "archived", std::move(owner));
    if (!listed)
        co_return fault_outcome(chat::storage_read_command_error("chat.session.list_archived", listed.error()));
    co_return summaries_json(*listed);
}

asio::awaitable<CommandOutcome> handle_chat_list_project_sessions(CommandContext& context)
{
    auto project_id = context.arg<std::string>("projectId");
    if (!project_id)
        co_return std::unexpected(std::move(project_id).error());
    auto state = session_state(context);
    if (!state)
        co_return std::unexpected(std::move(state).error());
    // A missing or blank user id becomes no owner before the query is built. The helper returns by
    // value, so passing it a member of the temporary settings object leaves nothing dangling.
    auto owner = current_owner_user_id(state->config->read_app_settings().user_id);
    chat::SessionQuery request{"active", std::move(owner), std::move(*project_id), {}};
    auto listed = co_await chat::query_chat_sessions(*state->storage, std::move(request));
    // This handler reports a failed query as formatted text, not through fault_outcome as the
    // other session handlers do, so callers must handle that form.
    if (!listed)
        co_return app::text_outcome(format_app_error(listed.error()));
    co_return summaries_json(*listed);
}

asio::awaitable<CommandOutcome> handle_chat_rename_session(CommandContext& context)
{
    auto session_id = context.arg<std::string>("sessionId");
    if (!session_id)
        co_return std::unexpected(std::move(session_id).error());
    auto title = context.arg<std::string>("title");
    if (!title)
        co_return std::unexpected(std::move(title).error());
    auto state = session_state(context);
    if (!state)
        co_return std::unexpected(std::move(state).error());
    // One name for all three failure paths below, so validation and storage errors are reported
    // under the same operation.
    constexpr std::string_view operation = "chat.session.rename";
    auto owner = state->config->read_app_settings().user_id;
    // Trimming comes before both checks: a title of spaces counts as empty, and 80 characters with
    // spaces around them still fit. The trimmed text is also what gets stored.
    auto trimmed = std::string(trim_unicode_whitespace(*title));
    if (trimmed.empty())
        co_return fault_outcome(chat::storage_write_command_error(operation, AppError::other("会话名称不能为空")));
    // Exactly 80 passes and 81 fails. A title of 80 Chinese characters at three bytes each is 240
    // bytes long and is still accepted.
    if (count_chars(trimmed) > max_session_title_chars)
        co_return fault_outcome(
            chat::storage_write_command_error(operation, AppError::other("会话名称不能超过 80 个字符")));
    auto renamed = co_await chat::rename_chat_session(state->storage->writer(), std::move(*session_id),
                                                      std::move(trimmed), std::move(owner));
    if (!renamed)
        co_return fault_outcome(chat::storage_write_command_error(operation, renamed.error()));
    // Success has no data to return, so the outcome is JSON null.
    co_return nullptr;
}

// Shared body of archive and restore, which differ only in the update value and the operation name
// used in errors. The context is held by reference and the name as a view, so both must outlive
// the suspension; the two callers await at once and pass string literals.
asio::awaitable<CommandOutcome> set_status(CommandContext& context, chat::SessionUpdate update,
                                           std::string_view operation)
{
    auto session_id = context.arg<std::string>("sessionId");
    if (!session_id)
        co_return std::unexpected(std::move(session_id).error());
    auto state = session_state(context);
    if (!state)
        co_return std::unexpected(std::move(state).error());
    auto owner = state->config->read_app_settings().user_id;
    auto done = co_await chat::set_chat_session_status(state->storage->writer(), std::move(*session_id), update,
                                                       std::move(owner));
    if (!done)
        co_return fault_outcome(chat::storage_write_command_error(operation, done.error()));
    co_return nullptr;
}

asio::awaitable<CommandOutcome> handle_chat_archive_session(CommandContext& context)
{
    auto outcome = co_await set_status(context, chat::SessionUpdate::Archive, "chat.session.archive");
    co_return outcome;
}

asio::awaitable<CommandOutcome> handle_chat_restore_session(CommandContext& context)
{
    auto outcome = co_await set_status(context, chat::SessionUpdate::Restore, "chat.session.restore");
    co_return outcome;
}

asio::awaitable<CommandOutcome> handle_chat_load_history(CommandContext& context)
{
    auto session_id = context.arg<std::string>("sessionId");
    if (!session_id)
        co_return std::unexpected(std::move(session_id).error());
    // The limit is required, and its value, zero included, goes to the history loader as given.
    auto limit = context.arg<std::uint32_t>("limit");
    if (!limit)
        co_return std::unexpected(std::move(limit).error());
    auto state = session_state(context);
    if (!state)
        co_return std::unexpected(std::move(state).error());
    auto owner = state->config->read_app_settings().user_id;
    auto loaded = co_await chat::load_chat_history(*state->storage, std::move(*session_id), std::move(owner), *limit);
    if (!loaded)
        co_return fault_outcome(chat::storage_read_command_error("chat.history.load", loaded.error()));
    co_return chat::to_json(*loaded);
}

asio::awaitable<CommandOutcome> handle_chat_preflight_attachments(CommandContext& context)
{
    auto paths = context.arg<std::vector<std::string>>("paths");
    if (!paths)
        co_return std::unexpected(std::move(paths).error());
    auto items = ordered_json::array();
    for (std::size_t i = 0; i < paths->size(); ++i) {
        auto const& path = (*paths)[i];
        // Paths are checked one after another, so results keep the input order and an empty list
        // yields []. The path is captured by reference, which holds because paths is not changed
        // and the call is awaited before the next iteration.
        auto item = co_await run_blocking(context.app().runtime(),
                                          [&path, i] { return chat::preflight_attachment(path, i); });
        items.push_back(chat::to_json(item));
    }
    co_return items;
}

// Works in three phases: validate and decode every file, ask for every destination, then write. A
// bad name or bad base64 in the last file thus ends the command before any dialog opens. The
// result is true once written, false if a dialog yields no path, and a fault otherwise.
asio::awaitable<CommandOutcome> handle_export_save_files(CommandContext& context)
{
    auto request = context.arg<ExportSaveFiles>("files");
    if (!request)
        co_return std::unexpected(std::move(request).error());
    auto invalid = [](chat::ExportFailure::Kind kind) {
        return fault_outcome(chat::export_failure_to_command_error(chat::ExportFailure{kind}));
    };
    // Without this check an empty list would skip both loops and go straight to the write step
    // with no targets.
    if (request->files.empty())
        co_return invalid(chat::ExportFailure::Kind::InvalidRequest);

    std::vector<chat::ExportTarget> targets;
    for (auto const& file : request->files) {
        // The name is checked before it is used for the dialog's default path and filter. A bad
        // name reports InvalidFile, whereas undecodable content reports InvalidRequest.
        if (!chat::is_valid_export_name(file.filename))
            co_return invalid(chat::ExportFailure::Kind::InvalidFile);
        auto bytes = chat::decode_export_base64(file.bytes_base64);
        if (!bytes)
            co_return invalid(chat::ExportFailure::Kind::InvalidRequest);
        // The path stays empty until the dialog loop fills it. That loop pairs targets[i] with
        // request->files[i], so exactly one target must be added per file, in order.
        targets.push_back({{}, std::move(*bytes)});
    }

    // One dialog at a time, each answered before the next opens; nothing is written until all are.
    for (std::size_t i = 0; i < targets.size(); ++i) {
        auto const& name = request->files[i].filename;
        auto extension = chat::export_extension(name);
        // Upper-cased copy used as the filter's label, while the filter pattern keeps the original
        // extension. Only a to z change: "md" becomes "MD", with 'm' giving 109 - 97 + 65 = 77,
        // which is 'M'; digits stay as they are.
        auto display = extension;
        for (auto& c : display)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        platform::FileDialog dialog;
        dialog.default_path = std::filesystem::path(name);
        dialog.filters.push_back({display, {extension}});
        auto& dialogs = context.app().dialogs();
        auto chosen = co_await run_blocking(context.app().runtime(), [&dialogs, &dialog] { return dialogs.save(dialog); });
        // No chosen path ends the whole export with false rather than a fault. If the second of
        // three dialogs is dismissed, the first file is not written either.
        if (!chosen)
            co_return ordered_json(false);
        // The user can pick a different name or place in the dialog, so the chosen path is checked
        // against the requested name before it is kept.
        if (!chat::is_safe_export_target(*chosen, name))
            co_return invalid(chat::ExportFailure::Kind::InvalidFile);
        targets[i].path = std::move(*chosen);
    }

    // The test is the reverse of the other handlers' results: a value here means failure, and an
    // empty result means success.
    auto failure = co_await run_blocking(context.app().runtime(), [&targets] { return chat::write_export_files(targets); });
    if (failure)
        co_return fault_outcome(chat::export_failure_to_command_error(*failure));
    co_return ordered_json(true);
}

} // namespace

// Decides whether a user id counts as an owner. Whitespace is trimmed only for the test, so "  "
// gives nullopt, but " u1 " comes back with its spaces intact.
std::optional<std::string> current_owner_user_id(std::optional<std::string> const& user_id)
{
    if (!user_id || trim_unicode_whitespace(*user_id).empty())
        return std::nullopt;
    return user_id;
}

std::span<app::CommandEntry const> chat_commands()
{
    // Static storage keeps the returned span valid after the call. The array size is written by
    // hand, so a new command needs both a row and a higher count; too many rows will not compile.
    static std::array<app::CommandEntry, 10> const table = {{
        {"chat_create_session", app::TaskHandler{&handle_chat_create_session}},
        {"chat_list_sessions", app::TaskHandler{&handle_chat_list_sessions}},
        {"chat_list_archived_sessions", app::TaskHandler{&handle_chat_list_archived_sessions}},
        {"chat_list_project_sessions", app::TaskHandler{&handle_chat_list_project_sessions}},
        {"chat_rename_session", app::TaskHandler{&handle_chat_rename_session}},
        {"chat_archive_session", app::TaskHandler{&handle_chat_archive_session}},
        {"chat_restore_session", app::TaskHandler{&handle_chat_restore_session}},
        {"chat_load_history", app::TaskHandler{&handle_chat_load_history}},
        {"chat_preflight_attachments", app::TaskHandler{&handle_chat_preflight_attachments}},
        {"export_save_files", app::TaskHandler{&handle_export_save_files}},
    }};
    return table;
}

} // namespace commands
} // namespace tarvex
