#include "chat/commands/chat_sync_commands.hpp"

#include "auth/cloud_session.hpp"
#include "chat/chat_sync.hpp"
#include "storage/storage.hpp"

namespace tarvex::chat::commands {

namespace {

namespace asio = boost::asio;
using dispatch::Answer;
using dispatch::CommandContext;
using dispatch::Outcome;

// The session that carries the token; it exists once the settings store is registered.
dispatch::CommandResult<std::shared_ptr<auth::CloudSession>> cloud_session(CommandContext& context)
{
    auto session = auth::cloud_session_for(context.app());
    if (!session)
        return std::unexpected(context.unregistered("cfg"));
    return session;
}

asio::awaitable<Outcome> handle_chat_sync_snapshot(CommandContext& context)
{
    auto session = CO_TRY(cloud_session(context));
    auto engine = CO_TRY(context.state<storage::StorageEngine>("storage"));
    auto synced = co_await chat::sync_chat_snapshot(*session, *engine, chat::PushWatermarks::process());
    co_return chat::to_json(synced);
}

asio::awaitable<Outcome> handle_chat_sync_load_history(CommandContext& context)
{
    auto session_id = CO_TRY(context.arg<std::string>("sessionId"));
    auto session = CO_TRY(cloud_session(context));
    auto loaded = co_await chat::load_cloud_session_history(*session, std::move(session_id));
    auto messages = Answer::array();
    for (auto const& message : CO_TRY(std::move(loaded)))
        messages.push_back(chat::to_json(message));
    co_return messages;
}

asio::awaitable<Outcome> handle_chat_sync_archive_session(CommandContext& context)
{
    auto session_id = CO_TRY(context.arg<std::string>("sessionId"));
    auto session = CO_TRY(cloud_session(context));
    auto archived = co_await chat::archive_cloud_session(*session, std::move(session_id));
    CO_TRY(std::move(archived));
    co_return nullptr;
}

asio::awaitable<Outcome> handle_chat_sync_rename_session(CommandContext& context)
{
    auto session_id = CO_TRY(context.arg<std::string>("sessionId"));
    auto title = CO_TRY(context.arg<std::string>("title"));
    auto session = CO_TRY(cloud_session(context));
    auto renamed = co_await chat::rename_cloud_session(*session, std::move(session_id), std::move(title));
    CO_TRY(std::move(renamed));
    co_return nullptr;
}

using dispatch::TaskHandler;

std::string sync_failure_text(AppError const& failure) { return chat::chat_sync_failure_text(failure); }

// The cloud sync answers its failures as plain text, never as a fault record.
constexpr auto as_text = dispatch::display_text(&sync_failure_text);

constexpr dispatch::CommandEntry entries[] = {
    {"chat_sync_snapshot", TaskHandler{&handle_chat_sync_snapshot}, as_text},
    {"chat_sync_load_history", TaskHandler{&handle_chat_sync_load_history}, as_text},
    {"chat_sync_archive_session", TaskHandler{&handle_chat_sync_archive_session}, as_text},
    {"chat_sync_rename_session", TaskHandler{&handle_chat_sync_rename_session}, as_text},
};

} // namespace

std::span<dispatch::CommandEntry const> chat_sync_commands() { return entries; }

} // namespace tarvex::chat::commands
