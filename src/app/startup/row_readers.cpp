#include "app/startup/row_readers.hpp"

#include "storage/sqlite.hpp"

namespace tarvex::app {

std::vector<chat::CloudChatMessage> read_chat_sync_push_messages(std::span<storage::Row const> rows)
{
    // The push itself reads its rows with the chat area's reader; this is the same mapping.
    return chat::read_chat_sync_push_messages(rows);
}

std::vector<scripts::ScriptReviewRecord> read_script_review_records(std::span<storage::Row const> rows)
{
    std::vector<scripts::ScriptReviewRecord> records;
    records.reserve(rows.size());
    for (auto const& row : rows) {
        scripts::ScriptReviewRecord record;
        record.id = row.text_or_empty("id");
        record.status = row.text_or_empty("status");
        record.reviewed_by = row.text_if_present("reviewed_by");
        record.review_notes = row.text_if_present("review_notes");
        record.created_at = row.text_or_empty("created_at");
        record.reviewed_at = row.text_if_present("reviewed_at");
        record.output_data = row.text_or_empty("output_data");
        records.push_back(std::move(record));
    }
    return records;
}

Result<std::vector<memory::MemoryTombstone>> read_memory_tombstones(std::span<storage::Row const> rows)
{
    std::vector<memory::MemoryTombstone> tombstones;
    tombstones.reserve(rows.size());
    for (auto const& row : rows) {
        memory::MemoryTombstone tombstone;
        tombstone.id = TRY(row.text("id"));
        tombstone.content_hash = TRY(row.text("content_hash"));
        tombstone.revision = TRY(row.integer("revision"));
        tombstone.deleted_at = TRY(row.text("deleted_at"));
        tombstones.push_back(std::move(tombstone));
    }
    return tombstones;
}

} // namespace tarvex::app
