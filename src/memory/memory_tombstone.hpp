#pragma once

#include <cstdint>
#include <string>

namespace tarvex::memory {

// The content hash of a memory entry removed for good, so a restored backup does not bring it back.
struct MemoryTombstone {
    std::string id;
    std::string content_hash;
    std::int64_t revision = 0;
    std::string deleted_at;
};

} // namespace tarvex::memory
