#pragma once
// The profile in the layout of the outside agent Hermes: USER.md and MEMORY.md, one "- " line per
// active entry, and a skills folder. Export writes it, import reads it back as pending candidates.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/skipped_item.hpp"
#include "memory/memory_core.hpp"

namespace tarvex::memory {

struct HermesExportResult {
    std::uint32_t format_version = 1;
    std::string profile_id;
    std::string user_md;
    std::string memory_md;
    std::uint64_t skills_count = 0;
    std::string exported_at;
    // The listed skills the export left out, each with why; answered as "skippedSkills" after the
    // documented keys, and only when there is one, so an export that wrote every skill answers as
    // it always did.
    std::vector<SkippedItem> skipped_skills;
};
[[nodiscard]] nlohmann::ordered_json hermes_export_result_json(HermesExportResult const& result);

// "- " + content per entry, joined by "\n", no line feed after the last.
[[nodiscard]] std::string hermes_memory_text(std::vector<MemoryEntry> const& entries, MemoryKind kind);
struct HermesMemoryLine {
    std::size_t number = 0; // 1 for the file's first line
    std::string text;
};
// The entry texts of a Hermes memory file: one per non-blank line, trimmed, with one leading "- "
// taken off.
[[nodiscard]] std::vector<HermesMemoryLine> hermes_memory_lines(std::string_view text);

[[nodiscard]] boost::asio::awaitable<Result<HermesExportResult>>
export_hermes_memory(MemoryCore const& core, std::string account_id, std::string profile_id, std::filesystem::path path);

struct HermesImportResult {
    std::vector<MemoryEntry> entries; // those that stand for the imported lines
    // The skill folders the import left out, each with why, named as the export names those it
    // left out.
    std::vector<SkippedItem> skipped_skills;
};
// The entries, as the import always answered; when it left a skill folder out, the object
// {"entries": [...], "skippedSkills": [...]} instead, since a list has no place for the names.
[[nodiscard]] nlohmann::ordered_json hermes_import_result_json(HermesImportResult const& result);

// Every line of USER.md, then of MEMORY.md, as a pending candidate, and every skill folder as a
// skill candidate.
[[nodiscard]] boost::asio::awaitable<Result<HermesImportResult>>
import_hermes_memory(MemoryCore const& core, std::string account_id, std::string profile_id, std::filesystem::path path);

} // namespace tarvex::memory
