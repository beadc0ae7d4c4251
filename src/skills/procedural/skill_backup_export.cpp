#include "skills/procedural/skill_backup_export.hpp"

#include "core/ordered_json.hpp"
#include "core/text.hpp"
#include "skills/procedural/skill_records.hpp"

namespace tarvex::skills {

Result<SkillBackupBundle> export_skills_backup(ProceduralSkillStore const& store)
{
    SkillBackupBundle bundle;
    ProceduralSkillStore own = store;
    own.roots = {store.skills_dir};
    auto active = scan_active_skills(own, SkillTreeReading::Store);
    if (!active)
        return std::unexpected(std::move(active).error());
    bundle.skipped = std::move(active->skipped);
    for (auto const& skill : active->skills) {
        auto const folder = skill.folder.filename().string();
        if (!is_valid_utf8(folder))
            return std::unexpected(AppError::validation("Skill 目录名必须是 UTF-8。"));
        nlohmann::ordered_json entry;
        entry["folder"] = folder;
        entry["origin"] = skill_origin_text(read_skill_metadata(skill.folder, skill.tree).origin);
        auto& files = entry["files"] = nlohmann::ordered_json::object();
        for (auto const& [path, text] : skill.tree) // a map: each path once
            append_new_member(files, path, text);
        bundle.active_skills.push_back(std::move(entry));
    }
    auto candidates = load_skill_candidates(store.review_dir, UnreadableRecord::Fail);
    if (!candidates)
        return std::unexpected(std::move(candidates).error());
    for (auto const& candidate : *candidates)
        bundle.candidates.push_back(skill_candidate_json(candidate));
    auto events = list_skill_audit_events(store, UnreadableRecord::Fail);
    if (!events)
        return std::unexpected(std::move(events).error());
    for (auto const& event : *events)
        bundle.audit_events.push_back(skill_audit_event_json(event));
    auto tombstones = load_skill_tombstones(store.review_dir);
    if (!tombstones)
        return std::unexpected(std::move(tombstones).error());
    for (auto const& tombstone : *tombstones)
        bundle.tombstones.push_back(skill_tombstone_json(tombstone));
    return bundle;
}

} // namespace tarvex::skills
