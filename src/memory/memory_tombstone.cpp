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

} // namespace tarvex::memory
