#pragma once
// Read-only search of one account's and profile's chat history, without a model: browse the
// latest sessions, full-text search of message contents, the first and last messages of one
// session, and a window around one message. The front-end command and the agent's tool share it.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "memory/memory_records.hpp"

namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::memory {

inline constexpr std::size_t max_session_search_query_bytes = 500;
inline constexpr std::int64_t default_session_search_limit = 20;
inline constexpr std::int64_t max_session_search_limit = 100;
inline constexpr std::int64_t default_scroll_window = 5;
inline constexpr std::int64_t max_scroll_window = 50;
// The first-and-last mode reads this many messages from each end of a session.
inline constexpr std::int64_t session_edge_messages = 3;

enum class SessionSearchMode : std::uint8_t { Browse, Search, FirstAndLast, Scroll };

// The first rule that applies: an anchor message scrolls, a non-blank query searches, a session
// reads its ends, anything else browses.
[[nodiscard]] SessionSearchMode session_search_mode(SessionSearchRequest const& request);

// The request's accountId and profileId are the caller's to set; they are normalised here. A
// profile whose memory or session search is switched off gives an empty list.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<SessionSearchHit>>>
run_session_search(storage::StorageEngine const& storage, SessionSearchRequest request);

} // namespace tarvex::memory
