#pragma once
// One-off (cowork) chat sessions: the flag on the session row, and the closing that records the
// outcome the user chose and what it does to the selected user nodes.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/time_text.hpp"
#include "goal/text_result.hpp"

namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::goal {

enum class EphemeralOutcome : std::uint8_t { Kept90d, Archived, SelectiveKept, Discarded };

[[nodiscard]] std::string_view ephemeral_outcome_word(EphemeralOutcome outcome);
// The reader's unknown-variant text, quoted whole in the command's invalid-argument answer.
[[nodiscard]] TextResult<EphemeralOutcome> read_ephemeral_outcome(std::string_view word);

// How long a node kept by a closing lives: 90 days of 86,400 seconds.
inline constexpr std::chrono::seconds kept_node_lifetime{7'776'000};

// "Ephemeral session " and the first 8 characters of the id.
[[nodiscard]] std::string ephemeral_archive_title(std::string_view session_id);

// Both refuse a session that does not exist or belongs to another owner (`owner`: the current
// one, none when nobody is signed in) with "会话 {id} 不存在", writing nothing.
[[nodiscard]] boost::asio::awaitable<DisplayTextResult<void>>
mark_session_ephemeral(storage::StorageEngine const& storage, std::string session_id, bool is_ephemeral,
                       std::optional<std::string> owner, UtcTime now);
// One job: the session check, the node checks ("节点 {id} 不存在"), the session columns, the
// node updates or the archive row, and the audit row commit together or not at all.
[[nodiscard]] boost::asio::awaitable<DisplayTextResult<void>>
finalize_ephemeral_session(storage::StorageEngine const& storage, std::string session_id, EphemeralOutcome outcome,
                           std::vector<std::string> selected_node_ids, std::optional<std::string> owner, UtcTime now);

} // namespace tarvex::goal
