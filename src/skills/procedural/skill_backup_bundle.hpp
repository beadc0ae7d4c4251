#pragma once
// The procedural skills part of a memory backup. The memory backup carries it unchanged; the
// records inside its four lists are the skill store's own.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "core/skipped_item.hpp"

namespace tarvex::skills {

inline constexpr std::uint32_t skill_backup_format_version = 1;

struct SkillBackupBundle {
    std::uint32_t format_version = skill_backup_format_version;
    // The store's records in their declared key order, as the export wrote them.
    nlohmann::ordered_json active_skills = nlohmann::ordered_json::array();
    nlohmann::ordered_json candidates = nlohmann::ordered_json::array();
    nlohmann::ordered_json audit_events = nlohmann::ordered_json::array();
    nlohmann::ordered_json tombstones = nlohmann::ordered_json::array();
    // The store's skill folders the export could not read, by folder name, with why; not part of
    // the bundle: whoever writes it names them.
    std::vector<SkippedItem> skipped;

    bool operator==(SkillBackupBundle const&) const = default;
};

// {"formatVersion","activeSkills","candidates","auditEvents","tombstones"} in that order.
[[nodiscard]] nlohmann::ordered_json skill_backup_bundle_json(SkillBackupBundle const& bundle);
// All five keys required, each list an array; unknown keys skipped, a repeated one refused. A member
// reader of the memory backup: its text goes into the backup's failure text.
[[nodiscard]] TextResult<SkillBackupBundle>
read_skill_backup_bundle(nlohmann::json const& value, nlohmann::json::json_pointer const& where,
                         JsonDocument const& document);

} // namespace tarvex::skills
