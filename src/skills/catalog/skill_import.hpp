#pragma once
// A skill folder from anywhere on disk copied into the shared skills directory: copied into a
// staging folder under fixed limits, given fresh metadata (origin external_installed) and renamed
// to the first free folder name at the time of the rename. The source is only read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "skills/procedural/skill_paths.hpp"
#include "skills/skill_dirs.hpp"

namespace tarvex::skills {

inline constexpr std::uint64_t max_imported_skill_files = 512;
inline constexpr std::uint64_t max_imported_skill_bytes = 20'971'520; // 20 MiB
// Folders are no files, but a tree of empty ones costs as much to walk and to make: a bound of
// their own, far above what public skills hold (one of 454 files has 73), and the copy's depth.
inline constexpr std::uint64_t max_imported_skill_folders = 512;

struct SkillCopyCounters {
    std::uint64_t files = 0;   // against max_imported_skill_files
    std::uint64_t folders = 0; // sub-folders, against max_imported_skill_folders
    std::uint64_t bytes = 0;   // saturates
};

// One folder level and, recursively, its sub-folders: each file counts against the file bound
// and each sub-folder against the folder bound before it is copied; links are skipped and not
// counted, regular files copied through their descriptor (at most the size they had when
// listed, in the mode installed_file_mode gives), any other kind of file refused, and the provenance
// file of an official install never copied: only the installer writes it.
[[nodiscard]] Result<void> copy_skill_folder(std::filesystem::path const& source,
                                                                 std::filesystem::path const& destination,
                                                                 SkillCopyCounters& counters);

[[nodiscard]] Result<SkillInfo> import_skill_folder(std::filesystem::path const& source,
                                                                        std::filesystem::path const& skills_root);

} // namespace tarvex::skills
