#pragma once
// The user's up or down rating of assistant replies, at most one per message, tied to the
// owner of the message's session.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::goal {

// "up" or "down" after trimming; absent, null or blank withdraws the rating (none); anything
// else is refused.
[[nodiscard]] Result<std::optional<std::string>> normalize_feedback_rating(std::optional<std::string> const& rating);

// Sets or withdraws the rating of an assistant message in a session of `owner` (none: nobody
// signed in, only sessions without an owner). The write and its audit row are one job.
[[nodiscard]] boost::asio::awaitable<Result<void>> set_message_feedback(storage::StorageEngine const& storage,
                                                                        std::string message_id,
                                                                        std::optional<std::string> rating,
                                                                        std::optional<std::string> owner);

} // namespace tarvex::goal
