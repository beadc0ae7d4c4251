#pragma once
// The backup document of one memory profile (settings, entries, journey, tombstones and the
// skills bundle), its writer and its strict reader, and the two operations that create a backup
// file and restore one into the active profile.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/skipped_item.hpp"
#include "memory/memory_core.hpp"
#include "memory/memory_journey.hpp"
#include "memory/memory_settings.hpp"
#include "memory/memory_tombstone.hpp"
#include "memory/memory_writes.hpp"
#include "skills/procedural/skill_backup_bundle.hpp"

namespace tarvex::memory {

inline constexpr std::uint32_t memory_backup_format_version = 1;
// A backup file larger than this is refused before it is parsed, and a backup that would be larger
// is not written. A backup holds every entry of the profile: 10,000 entries of the longest text
// allowed (10,000 code points, up to 30 KB in UTF-8) fit.
inline constexpr std::size_t max_memory_backup_bytes = 512u << 20;
inline constexpr std::string_view memory_backup_too_large = "记忆备份超过 512 MiB，未写入";
// Restored entries reach the store in batches of at most its batch limit.
inline constexpr std::size_t memory_restore_batch_size = max_memory_batch_items;

struct MemoryBackup {
    std::uint32_t format_version = memory_backup_format_version;
    std::string profile_id;
    MemorySettings settings;
    std::vector<MemoryEntry> entries;
    std::vector<MemoryJourneyEvent> journey;
    std::vector<MemoryTombstone> tombstones;
    skills::SkillBackupBundle skills;
    std::string created_at;
};

// Pretty JSON, two blanks per level, keys in the document's order, non-ASCII text unescaped.
[[nodiscard]] std::string write_memory_backup(MemoryBackup const& backup);
// The whole document or a serialization error naming the first problem; nothing is stripped
// first (a byte-order mark fails), and nothing but white space may follow the object.
[[nodiscard]] Result<MemoryBackup> parse_memory_backup(std::string_view bytes);

// Writes the backup of the account's profile to `path` (replaced whole or left as it was) and
// records "memory.v2.backup_created". A document larger than `max_bytes` (the command passes
// max_memory_backup_bytes) is refused with nothing written.
[[nodiscard]] boost::asio::awaitable<Result<void>> create_memory_backup(MemoryCore const& core, std::string account_id,
                                                                       std::string profile_id,
                                                                       std::filesystem::path path,
                                                                       std::size_t max_bytes);

// Merges the backup at `path` into the account's profile: its tombstones, its entries that the
// profile neither holds nor has tombstoned (as pending candidates), its settings. Gives how many
// entries (and skills) were restored.
[[nodiscard]] boost::asio::awaitable<Result<std::uint64_t>>
restore_memory_backup(MemoryCore const& core, std::filesystem::path path, std::optional<std::string> account_id,
                      std::optional<std::string> profile_id);

// One add item of an import, and the name the import gives it should it be left out.
struct ImportedMemoryItem {
    NewMemoryEntry entry;
    std::string name;
};
struct ImportedMemory {
    std::vector<MemoryEntry> entries;
    // The items whose text the store's content scan refused, each left out alone.
    std::vector<SkippedItem> skipped;
};
// Sends the items to the store's batch operation in consecutive batches of at most 100, each after
// the one before has returned; the entries of every batch in item order. A batch the content scan
// refuses goes again without the items it refuses; any other failure ends the run, and earlier
// batches stay committed.
[[nodiscard]] boost::asio::awaitable<Result<ImportedMemory>>
apply_memory_batches(MemoryCore const& core, std::vector<ImportedMemoryItem> items);

// Keeps the first of the add items that share a kind and content hash: the store's uniqueness
// would otherwise fail the whole batch holding both.
[[nodiscard]] std::vector<ImportedMemoryItem> without_repeated_texts(std::vector<ImportedMemoryItem> items);

} // namespace tarvex::memory
