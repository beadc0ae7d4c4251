#pragma once
// A memory entry: one remembered text of one account's memory profile, its row form, its JSON
// form, the scope rules and the content hash that defines duplicates.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "storage/write_command.hpp"

namespace tarvex::storage {
class Row;
}

namespace tarvex::memory {

using json = nlohmann::json;
// One SQL write with its positional parameters; built here, run by the write actor.
using WriteStatement = storage::SqlStatement;

inline constexpr std::string_view local_account_id = "__local__";
inline constexpr std::string_view default_profile_id = "default";

enum class MemoryKind : std::uint8_t { User, Memory };
enum class MemoryStatus : std::uint8_t { Pending, Active, Disabled, Rejected, Archived, Deleted };

[[nodiscard]] std::string_view memory_kind_text(MemoryKind kind);
[[nodiscard]] std::string_view memory_status_text(MemoryStatus status);
// Exact and case-sensitive; anything else is an internal error naming the text as given.
[[nodiscard]] Result<MemoryKind> parse_memory_kind(std::string_view text);
[[nodiscard]] Result<MemoryStatus> parse_memory_status(std::string_view text);

struct MemoryEntry {
    std::string id;
    std::optional<std::string> account_id;
    std::string profile_id;
    std::string surface;
    std::optional<std::string> project_id;
    std::optional<std::string> workspace_id;
    MemoryKind kind = MemoryKind::Memory;
    MemoryStatus status = MemoryStatus::Pending;
    std::string content;
    std::int64_t confidence = 80;
    std::string provenance;
    std::optional<std::string> source_session_id;
    std::optional<std::string> source_message_id;
    std::int64_t revision = 1;
    std::string scan_status;
    std::vector<std::string> scan_reasons;
    std::optional<std::string> approved_at;
    std::optional<std::string> deleted_at;
    std::string created_at;
    std::string updated_at;

    bool operator==(MemoryEntry const&) const = default;
};

// The trimmed id, or "__local__" / "default" when absent or blank.
[[nodiscard]] std::string account_id_or_local(std::optional<std::string_view> account_id);
[[nodiscard]] std::string profile_id_or_default(std::optional<std::string_view> profile_id);
// Lower-case hex SHA-256 of the text trimmed of Unicode white space; nothing else normalised.
[[nodiscard]] std::string memory_content_hash(std::string_view content);
// The stored account of an entry, "__local__" standing in for none.
[[nodiscard]] std::string entry_account_or_local(MemoryEntry const& entry);

// A row carrying every column of memory_v2_entries by name.
[[nodiscard]] Result<MemoryEntry> decode_memory_entry_row(storage::Row const& row);
[[nodiscard]] Result<std::vector<MemoryEntry>> decode_memory_entry_rows(std::vector<storage::Row> const& rows);

// The insert of a new active entry made by a merge or compaction of the memory tool. A user
// entry is never tied to a project.
struct NewToolEntry {
    std::string id;
    std::string account_id;
    std::string profile_id;
    std::string session_id;
    std::string surface;
    std::optional<std::string> project_id;
    MemoryKind kind = MemoryKind::Memory;
    std::string content;
    std::int64_t confidence = 90;
    std::string provenance;
    std::string scan_status;
    std::vector<std::string> scan_reasons;
};
[[nodiscard]] WriteStatement insert_memory_entry(NewToolEntry const& entry);

[[nodiscard]] std::int64_t clamp_confidence(std::int64_t confidence);

// All twenty keys in field order; optional values as null.
[[nodiscard]] nlohmann::ordered_json memory_entry_json(MemoryEntry const& entry);
[[nodiscard]] nlohmann::ordered_json memory_entries_json(std::vector<MemoryEntry> const& entries);
// One entry from a JSON object: keys in any order, unknown keys skipped, a repeated key refused.
// A member reader of the backup: its text goes into the backup's failure text.
[[nodiscard]] TextResult<MemoryEntry> read_memory_entry(json const& value, json::json_pointer const& where,
                                                        JsonDocument const& document);

} // namespace tarvex::memory

namespace tarvex {
// Request records read kinds and statuses this way: one of the texts, or an object whose only key
// is one of them with a null value. The failure is a text that the record's reader quotes whole.
template <>
struct JsonRead<memory::MemoryKind> {
    static TextResult<memory::MemoryKind> read(json const& value);
};
template <>
struct JsonRead<memory::MemoryStatus> {
    static TextResult<memory::MemoryStatus> read(json const& value);
};
} // namespace tarvex
