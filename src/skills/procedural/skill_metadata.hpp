#pragma once
// A skill's origin, the revision of its tree and the per-skill metadata file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/time_text.hpp"
#include "skills/procedural/skill_tree.hpp"

namespace tarvex::skills {

enum class SkillOrigin : std::uint8_t { Official, UserCreated, AgentCreated, ExternalInstalled };
[[nodiscard]] std::string_view skill_origin_text(SkillOrigin origin);
[[nodiscard]] std::optional<SkillOrigin> parse_skill_origin(std::string_view text);

struct SkillMetadata {
    SkillOrigin origin = SkillOrigin::UserCreated;
    std::string revision;
    std::int64_t created_at_ms = 0;
    std::int64_t updated_at_ms = 0;

    bool operator==(SkillMetadata const&) const = default;
};

inline constexpr std::string_view skill_metadata_file_name = ".tarvex-skill.json";

// Milliseconds since the Unix epoch (core's unix_millis_now, or a test's fixed clock).
using SkillClock = std::int64_t (*)();

// SHA-256 over key, 0x00, text, 0xFF of every entry in key order; 64 lower-case hex digits.
[[nodiscard]] std::string skill_tree_revision(SkillFileTree const& tree);

// The record as written: four members, two-space indent, no line break after the brace.
[[nodiscard]] std::string skill_metadata_text(SkillMetadata const& metadata);
// The stored record, or none when it does not decode by the record rules.
[[nodiscard]] std::optional<SkillMetadata> parse_skill_metadata(std::string_view bytes);
// Never fails: an unreadable file gives origin user_created, the tree's revision and times 0.
[[nodiscard]] SkillMetadata read_skill_metadata(std::filesystem::path const& folder, SkillFileTree const& tree);
[[nodiscard]] Result<void> write_skill_metadata(std::filesystem::path const& folder, SkillOrigin origin,
                                                SkillClock clock = unix_millis_now);

} // namespace tarvex::skills
