#include "goal/reviews.hpp"

#include <functional>
#include <set>

#include "storage/core_writes.hpp"
#include "storage/storage.hpp"

// (1) Only pending items change. An id that names no pending item fails the whole call, and the
//     job rolls back what it changed before it: a decision is all or nothing.
// (2) An id given twice is decided once; the audit row keeps the list as it was sent.

namespace tarvex::goal {

namespace {

using json = nlohmann::json;

boost::asio::awaitable<DisplayTextResult<void>>
decide(storage::StorageEngine const& storage, std::vector<std::string> ids,
       std::string sql, std::optional<std::string> notes, std::string action,
       json detail)
{
    if (ids.empty())
        co_return DisplayTextResult<void>{};
    std::function<Result<bool>(storage::Connection&)> body =
        [ids, sql = std::move(sql), notes = std::move(notes), action = std::move(action),
         detail = std::move(detail)](storage::Connection& connection) -> Result<bool> {
        std::set<std::string_view> decided;
        for (auto const& id : ids) {
            if (!decided.insert(id).second) // (2)
                continue;
            std::vector<json> params;
            if (notes)
                params.push_back(*notes);
            params.push_back(id);
            auto changed = TRY(connection.execute(sql, params));
            if (changed == 0) // (1)
                return std::unexpected(AppError::other("审核项不存在或已处理: " + id));
        }
        TRY((storage::InsertAuditLog{action, detail}.run(connection)));
        return true;
    };
    auto ran = co_await storage.writer().run_job<bool>(storage::JobTransaction::Immediate, std::move(body));
    if (!ran)
        co_return std::unexpected(format_app_error(ran.error()));
    co_return DisplayTextResult<void>{};
}

json id_list(std::vector<std::string> const& ids)
{
    json list = json::array();
    for (auto const& id : ids)
        list.push_back(id);
    return list;
}

} // namespace

boost::asio::awaitable<DisplayTextResult<void>> approve_review_items(storage::StorageEngine const& storage,
                                                                     std::vector<std::string> ids)
{
    json detail{{"count", ids.size()}, {"ids", id_list(ids)}};
    std::string sql = "UPDATE script_review_queue SET status = 'approved', reviewed_by = 'user', "
                      "reviewed_at = datetime('now'), review_notes = NULL WHERE id = ? AND status = 'pending'";
    std::optional<std::string> notes;
    std::string action = "review.approve";
    co_return co_await decide(storage, std::move(ids), std::move(sql), std::move(notes), std::move(action),
                              std::move(detail));
}

boost::asio::awaitable<DisplayTextResult<void>> reject_review_items(storage::StorageEngine const& storage,
                                                                    std::vector<std::string> ids,
                                                                    std::optional<std::string> reason)
{
    json detail{{"count", ids.size()}, {"ids", id_list(ids)}, {"reason", reason ? json(*reason) : json(nullptr)}};
    std::string sql = "UPDATE script_review_queue SET status = 'rejected', reviewed_by = 'user', "
                      "reviewed_at = datetime('now'), review_notes = ? WHERE id = ? AND status = 'pending'";
    std::optional<std::string> notes = reason.value_or(std::string());
    std::string action = "review.reject";
    co_return co_await decide(storage, std::move(ids), std::move(sql), std::move(notes), std::move(action),
                              std::move(detail));
}

} // namespace tarvex::goal
