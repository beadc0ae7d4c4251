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

} // namespace tarvex::memory
