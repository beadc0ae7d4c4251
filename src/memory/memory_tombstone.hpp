#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "memory/memory_entry.hpp"

namespace tarvex::storage {
class Row;
}

namespace tarvex::memory {

// The content hash of a memory entry removed for good, so a restored backup does not bring it back.
struct MemoryTombstone {
    std::string id;
    std::string content_hash;
    std::int64_t revision = 0;
    std::string deleted_at;
};

// Rows of "SELECT id, content_hash, revision, deleted_at FROM memory_v2_tombstones ...". Fails as
// a whole on the first unreadable column: a partial list would let a removed entry come back.
[[nodiscard]] Result<std::vector<MemoryTombstone>> read_memory_tombstones(std::span<storage::Row const> rows);

// The tombstone of an entry as stored just before its row is removed: its id, scope, the hash of
// its stored text computed anew and its revision plus one. An earlier tombstone of the id is
// replaced. Runs in the transaction that removes the row, before the removal.
[[nodiscard]] WriteStatement upsert_memory_tombstone(MemoryEntry const& entry);

// {"id","contentHash","revision","deletedAt"}, the form a backup carries; all four are required
// when it is read.
[[nodiscard]] nlohmann::ordered_json memory_tombstone_json(MemoryTombstone const& tombstone);
// A member reader of the backup: its text goes into the backup's failure text.
[[nodiscard]] TextResult<MemoryTombstone> read_memory_tombstone(json const& value, json::json_pointer const& where,
                                                                JsonDocument const& document);

} // namespace tarvex::memory
