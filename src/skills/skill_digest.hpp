#pragma once
// The digest of one skill folder's content: what an agent run's resource snapshot feeds for a
// selected skill, and what the official catalogue pins for each skill it installs.

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace tarvex::skills {

inline constexpr std::size_t max_digest_files = 512;
inline constexpr std::uint64_t max_digest_bytes = 20ull * 1024 * 1024;

// SHA-256 over the label, the total size and, per file in path order, its relative path, a
// zero byte, its size and its bytes. Links, special files (a pipe would block the read), a
// 513th file and more than 20 MiB are refused, as is a folder without "SKILL.md".
[[nodiscard]] Result<std::string> digest_selected_skill(std::filesystem::path const& directory);

} // namespace tarvex::skills
