#include "goal/message_feedback.hpp"

#include <functional>

#include "core/text.hpp"
#include "storage/core_writes.hpp"
#include "storage/storage.hpp"

namespace tarvex::goal {

namespace {

using json = nlohmann::json;

struct RatedMessage {
    std::string message_id;
    std::string session_id;
};

} // namespace

Result<std::optional<std::string>> normalize_feedback_rating(std::optional<std::string> const& rating)
{
    if (!rating)
        return std::nullopt;
    auto text = std::string(trim_unicode_whitespace(*rating));
    if (text.empty())
        return std::nullopt;
    if (text != "up" && text != "down")
        return std::unexpected(AppError::invalid_input("rating 只能是 up 或 down"));
    return text;
}

boost::asio::awaitable<Result<void>> set_message_feedback(storage::StorageEngine const& storage, std::string message_id,
                                                          std::optional<std::string> rating,
                                                          std::optional<std::string> owner)
{
    auto id = std::string(trim_unicode_whitespace(message_id));
    if (id.empty())
        co_return std::unexpected(AppError::invalid_input("messageId 不能为空"));
    auto normalized = normalize_feedback_rating(rating);
    if (!normalized)
        co_return std::unexpected(std::move(normalized).error());
    std::function<Result<std::optional<RatedMessage>>(storage::Connection&)> lookup =
        [id, owner = std::move(owner)](storage::Connection& connection) -> Result<std::optional<RatedMessage>> {
        json const scope = owner ? json(*owner) : json(nullptr);
        std::vector<json> params{id, scope, scope};
        auto row = TRY(connection.query_row(
            "SELECT m.id, m.session_id FROM chat_messages m JOIN chat_sessions s ON s.id = m.session_id WHERE m.id = ? "
            "AND m.role = 'assistant' AND ((? IS NULL AND s.owner_user_id IS NULL) OR s.owner_user_id = ?)",
            params));
        if (!row)
            return std::nullopt;
        return RatedMessage{TRY(row->text("id")), TRY(row->text("session_id"))};
    };
    auto found = co_await storage.read<std::optional<RatedMessage>>(std::move(lookup));
    auto message = CO_TRY(std::move(found));
    if (!message)
        co_return std::unexpected(AppError::invalid_input("消息不存在或不可评价"));
    json detail{{"message_id", message->message_id},
                {"session_id", message->session_id},
                {"rating", *normalized ? json(**normalized) : json(nullptr)}};
    std::function<Result<bool>(storage::Connection&)> body =
        [message = std::move(*message), rating = std::move(*normalized),
         detail = std::move(detail)](storage::Connection& connection) -> Result<bool> {
        if (rating) {
            std::vector<json> params{message.message_id, message.session_id, *rating};
            TRY(connection.execute("INSERT INTO chat_message_feedback (message_id, session_id, rating, surface, "
                                   "created_at, updated_at) VALUES (?, ?, ?, 'desktop', datetime('now'), "
                                   "datetime('now')) ON CONFLICT(message_id) DO UPDATE SET rating = excluded.rating, "
                                   "surface = excluded.surface, updated_at = datetime('now')",
                                   params));
        } else {
            std::vector<json> params{message.message_id};
            TRY(connection.execute("DELETE FROM chat_message_feedback WHERE message_id = ?", params));
        }
        TRY((storage::InsertAuditLog{"chat.message_feedback", detail}.run(connection)));
        return true;
    };
    auto ran = co_await storage.writer().run_job<bool>(storage::JobTransaction::Immediate, std::move(body));
    CO_TRY(std::move(ran));
    co_return Result<void>{};
}

} // namespace tarvex::goal
