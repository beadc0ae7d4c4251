#include "commands/chat/chat_sync_commands.hpp"

#include <array>

#include "auth/cloud_session.hpp"
#include "chat/chat_sync.hpp"
#include "storage/storage.hpp"

namespace tarvex::commands {

namespace {

namespace asio = boost::asio;
using app::CommandContext;
using app::CommandOutcome;
using nlohmann::ordered_json;

// The session that carries the token; it exists once the settings store is registered.
std::expected<std::shared_ptr<auth::CloudSession>, ordered_json> cloud_session(CommandContext& context)
{
    auto session = auth::cloud_session_for(context.app());
    if (!session)
        return std::unexpected(ordered_json(app::unregistered_state_text("cfg", context.command())));
    return session;
}

asio::awaitable<CommandOutcome> handle_chat_sync_snapshot(CommandContext& context)
{
    auto session = cloud_session(context);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    auto engine = context.state<storage::StorageEngine>("storage");
    if (!engine)
        co_return std::unexpected(std::move(engine).error());
    auto synced = co_await chat::sync_chat_snapshot(**session, **engine, chat::PushWatermarks::process());
    co_return chat::to_json(synced);
}

asio::awaitable<CommandOutcome> handle_chat_sync_load_history(CommandContext& context)
{
    auto session_id = context.arg<std::string>("sessionId");
    if (!session_id)
        co_return std::unexpected(std::move(session_id).error());
    auto session = cloud_session(context);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    auto loaded = co_await chat::load_cloud_session_history(**session, std::move(*session_id));
    if (!loaded)
        co_return app::text_outcome(chat::chat_sync_failure_text(loaded.error()));
    auto messages = ordered_json::array();
    for (auto const& message : *loaded)
        messages.push_back(chat::to_json(message));
    co_return messages;
}

asio::awaitable<CommandOutcome> handle_chat_sync_archive_session(CommandContext& context)
{
    auto session_id = context.arg<std::string>("sessionId");
    if (!session_id)
        co_return std::unexpected(std::move(session_id).error());
    auto session = cloud_session(context);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    std::string method = "DELETE";
    std::optional<nlohmann::json> no_body;
    auto archived = co_await chat::send_chat_sync_session_request(**session, std::move(method), std::move(*session_id),
                                                                  std::move(no_body));
    if (!archived)
        co_return app::text_outcome(chat::chat_sync_failure_text(archived.error()));
    co_return nullptr;
}

asio::awaitable<CommandOutcome> handle_chat_sync_rename_session(CommandContext& context)
{
    auto session_id = context.arg<std::string>("sessionId");
    if (!session_id)
        co_return std::unexpected(std::move(session_id).error());
    auto title = context.arg<std::string>("title");
    if (!title)
        co_return std::unexpected(std::move(title).error());
    auto session = cloud_session(context);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    std::string method = "PATCH";
    std::optional<nlohmann::json> body = nlohmann::json::object();
    (*body)["title"] = std::move(*title);
    auto renamed = co_await chat::send_chat_sync_session_request(**session, std::move(method), std::move(*session_id),
                                                                 std::move(body));
    if (!renamed)
        co_return app::text_outcome(chat::chat_sync_failure_text(renamed.error()));
    co_return nullptr;
}

} // namespace

std::span<app::CommandEntry const> chat_sync_commands()
{
    static std::array<app::CommandEntry, 4> const table = {{
        {"chat_sync_snapshot", app::TaskHandler{&handle_chat_sync_snapshot}},
        {"chat_sync_load_history", app::TaskHandler{&handle_chat_sync_load_history}},
        {"chat_sync_archive_session", app::TaskHandler{&handle_chat_sync_archive_session}},
        {"chat_sync_rename_session", app::TaskHandler{&handle_chat_sync_rename_session}},
    }};
    return table;
}

} // namespace tarvex::commands
