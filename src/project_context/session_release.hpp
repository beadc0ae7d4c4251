#pragma once
// Releasing a claimed chat session whose start never completed: the session row goes, and
// with it the project and workspace folder that were prepared for it alone.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "project_context/session_workspaces.hpp"

namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::project_context {

// True when the session row is gone afterwards. Acts only while the session is still 'claimed'
// by exactly this owner (none matches only none) and has no message and no agent run.
[[nodiscard]] boost::asio::awaitable<Result<bool>>
release_claimed_session(storage::StorageEngine const& storage, std::string session_id,
                        std::optional<std::string> owner_user_id);

} // namespace tarvex::project_context
