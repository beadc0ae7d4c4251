#pragma once
// Small readers that turn query rows of other areas into their records. Two are lenient and
// never fail; the tombstone reader fails as a whole on the first unreadable column.

#include <span>
#include <vector>

#include "chat/chat_sync_records.hpp"
#include "core/result.hpp"
#include "memory/memory_tombstone.hpp"
#include "scripts/script_review.hpp"

namespace tarvex::storage {
class Row;
}

namespace tarvex::app {

// Rows of "SELECT m.id, m.session_id, m.role, m.content, m.created_at, f.rating AS feedback ...".
[[nodiscard]] std::vector<chat::CloudChatMessage> read_chat_sync_push_messages(std::span<storage::Row const> rows);
// Rows of "SELECT id, status, reviewed_by, review_notes, created_at, reviewed_at, output_data ...".
[[nodiscard]] std::vector<scripts::ScriptReviewRecord> read_script_review_records(std::span<storage::Row const> rows);
// Rows of "SELECT id, content_hash, revision, deleted_at FROM memory_v2_tombstones ...".
[[nodiscard]] Result<std::vector<memory::MemoryTombstone>> read_memory_tombstones(std::span<storage::Row const> rows);

} // namespace tarvex::app
