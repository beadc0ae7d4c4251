#include "memory/memory_tombstone.hpp"

#include "storage/sqlite.hpp"

namespace tarvex::memory {

Result<std::vector<MemoryTombstone>> read_memory_tombstones(std::span<storage::Row const> rows)
{
    std::vector<MemoryTombstone> tombstones;
    tombstones.reserve(rows.size());
    for (auto const& row : rows) {
        MemoryTombstone tombstone;
        tombstone.id = TRY(row.text("id"));
        tombstone.content_hash = TRY(row.text("content_hash"));
        tombstone.revision = TRY(row.integer("revision"));
        tombstone.deleted_at = TRY(row.text("deleted_at"));
        tombstones.push_back(std::move(tombstone));
    }
    return tombstones;
}

} // namespace tarvex::memory
