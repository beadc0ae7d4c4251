/*
 * Stores the reason a user gives about a claim, after checking it against a fixed list.
 */
#include "true_sources/feedback.hpp"

#include "core/ids.hpp"
#include "storage/storage.hpp"
#include "true_sources/vocabulary.hpp"

namespace tarvex::true_sources {

boost::asio::awaitable<Result<void>> record_true_source_feedback(storage::StorageEngine const& storage,
                                                                 std::string claim_id, std::string reason)
{
    // The check must run while reason still holds its text, which is moved into the statement
    // below.
    auto allowed = require_allowed_value(reason, feedback_reasons, "reason");
    if (!allowed)
        co_return std::unexpected(std::move(allowed).error());
    std::vector<storage::SqlStatement> statements;
    // Values bind by position and must follow the order of the column list.
    statements.push_back({"INSERT INTO true_source_feedback (id, claim_id, reason) VALUES (?, ?, ?)",
                          {new_uuid_v4(), std::move(claim_id), std::move(reason)}});
    auto written = co_await storage.writer().exec_transaction(std::move(statements));
    co_return written;
}

} // namespace tarvex::true_sources
