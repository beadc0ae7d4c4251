#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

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

} // namespace tarvex::memory
