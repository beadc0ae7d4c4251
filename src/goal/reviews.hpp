#pragma once
// The user's decisions on queued script outputs (`script_review_queue`). A decision over a list
// of items is one job: every item must still be pending, or nothing is written; the list's
// audit row commits with the items.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "goal/text_result.hpp"

namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::goal {

[[nodiscard]] boost::asio::awaitable<DisplayTextResult<void>>
approve_review_items(storage::StorageEngine const& storage, std::vector<std::string> ids);
[[nodiscard]] boost::asio::awaitable<DisplayTextResult<void>>
reject_review_items(storage::StorageEngine const& storage, std::vector<std::string> ids,
                    std::optional<std::string> reason);

} // namespace tarvex::goal
