#pragma once
// The digest of one skill folder's content: what an agent run's resource snapshot feeds for a
// selected skill, and what the official catalogue pins for each skill it installs.

#include "core/result.hpp"
#include "skills/procedural/skill_tree.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace tarvex::skills {

// The limits of the walk the digest reads a folder by (walk_skill_folder).
inline constexpr std::size_t max_digest_files = max_skill_files;
inline constexpr std::uint64_t max_digest_bytes = max_skill_tree_bytes;

// SHA-256 over the label, the total size and, per file in path order, its relative path, a
// zero byte, its size and its bytes, the folder read as a run reads it: links followed, each
// folder once, what no run reads (a FIFO, socket or device, a link to nothing) passed over. A
// folder met twice, a 513th file and more than 20 MiB are refused, as is a folder without "SKILL.md".
[[nodiscard]] Result<std::string> digest_selected_skill(std::filesystem::path const& directory);

} // namespace tarvex::skills
