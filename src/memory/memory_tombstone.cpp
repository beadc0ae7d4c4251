#include "memory/memory_tombstone.hpp"

#include "storage/sqlite.hpp"

namespace tarvex::memory {

Result<std::vector<MemoryTombstone>> read_memory_tombstones(std::span<storage::Row const> rows)
{
    return storage::map_rows(rows, [](storage::Row const& row) -> Result<MemoryTombstone> {
        return MemoryTombstone{TRY(row.text("id")), TRY(row.text("content_hash")), TRY(row.integer("revision")),
                               TRY(row.text("deleted_at"))};
    });
}

WriteStatement upsert_memory_tombstone(MemoryEntry const& entry)
{
    return WriteStatement{"INSERT OR REPLACE INTO memory_v2_tombstones (id, profile_id, account_id, content_hash, "
                          "revision) VALUES (?, ?, ?, ?, ?)",
                          {entry.id, entry.profile_id, entry.account_id ? json(*entry.account_id) : json(nullptr),
                           memory_content_hash(entry.content), entry.revision + 1}};
}

nlohmann::ordered_json memory_tombstone_json(MemoryTombstone const& tombstone)
{
    nlohmann::ordered_json out;
    out["id"] = tombstone.id;
    out["contentHash"] = tombstone.content_hash;
    out["revision"] = tombstone.revision;
    out["deletedAt"] = tombstone.deleted_at;
    return out;
}

TextResult<MemoryTombstone> read_memory_tombstone(json const& value, json::json_pointer const& where,
                                                  JsonDocument const& document)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct MemoryTombstone"));
    JsonRecordReader reader(value, where, document,
                            {.record = "MemoryTombstone", .order = JsonRecordRules::Order::FirstFaultInWrittenOrder});
    MemoryTombstone tombstone;
    tombstone.id = reader.required<std::string>("id", exact_member<std::string>);
    tombstone.content_hash = reader.required<std::string>("contentHash", exact_member<std::string>);
    tombstone.revision = reader.required<std::int64_t>("revision", exact_member<std::int64_t>);
    tombstone.deleted_at = reader.required<std::string>("deletedAt", exact_member<std::string>);
    return reader.finish(std::move(tombstone));
}

} // namespace tarvex::memory
