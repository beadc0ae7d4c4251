#pragma once
// Skills the user writes: a SKILL.md from a template or from the user's own instructions in the
// profile's skills folder. Their folder names come from sanitize_skill_folder_name.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "skills/procedural/skill_paths.hpp"
#include "skills/skill_dirs.hpp"

namespace tarvex::skills {

inline constexpr std::size_t max_skill_description_chars = 240;
inline constexpr std::size_t max_skill_instructions_chars = 8000;

// Trimmed, cut to `max_chars` characters, then CR LF and lone CR made LF.
[[nodiscard]] std::string clean_skill_text(std::string_view text, std::size_t max_chars);

// The SKILL.md of a new skill: quoted name and description, then the instructions or the
// generic body.
[[nodiscard]] std::string build_authored_skill_md(std::string_view name, std::string_view description,
                                                  std::string_view instructions);

// Creates "<skills_dir>/<folder>" with SKILL.md and the store's metadata (origin user_created).
// The folder is written beside the target under a staging name and renamed into place, so a
// failed creation leaves nothing that would block the next attempt.
[[nodiscard]] Result<SkillInfo> create_skill_from_template(std::filesystem::path const& skills_dir,
                                                                               std::string_view name,
                                                                               std::string_view description,
                                                                               std::string_view instructions);

} // namespace tarvex::skills
