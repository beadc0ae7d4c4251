#pragma once
// The paths a skill may hold, the one rule for a skill's name, and the folder names the program
// gives skills.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tarvex::skills {

// SKILL.md, or a path under references/, templates/ or scripts/; both "/" and "\" separate.
[[nodiscard]] Result<std::filesystem::path> validate_skill_relative_path(std::string_view path);

inline constexpr std::size_t max_skill_name_chars = 80;
// Whether a name is held to the 80 characters a template's name may hold. A folder import and an
// official install take the name a skill's own front matter gives, however long.
enum class SkillNameLength : std::uint8_t { TemplateLimit, Any };
// The one rule for a skill's name wherever one enters (created from a template, imported,
// installed, proposed by an agent, imported from a Hermes folder, restored from a backup): runs
// of white space become one blank, and what is left holds at least one character, no control
// character and, as `length` says, at most 80 characters. The normalised name, or the refusal the
// user reads.
[[nodiscard]] Result<std::string> normalize_skill_name(std::string_view name,
                                                       SkillNameLength length = SkillNameLength::TemplateLimit);

// The folder name of a skill name: lower-case ASCII letters, digits and single hyphens.
[[nodiscard]] Result<std::string> derive_skill_folder_name(std::string_view name);

inline constexpr std::size_t max_sanitized_folder_chars = 64;
// The folder name of a skill the user writes or imports: ASCII letters lowered, other letters
// and digits of any script kept, runs of separators (white space, "-", "_") one "-", everything
// else dropped; "skill" when nothing is left; at most 64 characters. The name must be valid UTF-8.
[[nodiscard]] std::string sanitize_skill_folder_name(std::string_view name);
// A folder import that finds its sanitized name taken tries name-1 up to this number.
inline constexpr unsigned max_import_suffix = 999;
// Whether the program can have named a skill folder so: derive_skill_folder_name gives it back
// unchanged, or sanitize_skill_folder_name can produce it, alone or with the number a folder
// import adds to a taken name. The one rule for a skill folder's name that comes from outside
// (a Hermes folder, a backup) and for what an export writes. Such a name is one path component
// that never begins with "." and holds no separator, NUL or control character.
[[nodiscard]] bool is_skill_folder_name_of_ours(std::string_view name);

} // namespace tarvex::skills
