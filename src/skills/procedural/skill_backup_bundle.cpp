#include "skills/procedural/skill_backup_bundle.hpp"

namespace tarvex::skills {

namespace {

// A member reader: its text goes into the bundle's failure text.
TextResult<nlohmann::ordered_json> read_array(nlohmann::json const& value,
                                              nlohmann::json::json_pointer const&, JsonDocument const&)
{
    if (!value.is_array())
        return std::unexpected(invalid_type_text(value, "a sequence"));
    return nlohmann::ordered_json(value);
}

} // namespace

nlohmann::ordered_json skill_backup_bundle_json(SkillBackupBundle const& bundle)
{
    nlohmann::ordered_json out;
    out["formatVersion"] = bundle.format_version;
    out["activeSkills"] = bundle.active_skills;
    out["candidates"] = bundle.candidates;
    out["auditEvents"] = bundle.audit_events;
    out["tombstones"] = bundle.tombstones;
    return out;
}

TextResult<SkillBackupBundle> read_skill_backup_bundle(nlohmann::json const& value,
                                                       nlohmann::json::json_pointer const& where,
                                                       JsonDocument const& document)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct SkillBackupBundle"));
    JsonRecordReader reader(value, where, document,
                            {.record = "SkillBackupBundle", .order = JsonRecordRules::Order::FirstFaultInFieldOrder});
    SkillBackupBundle bundle;
    bundle.format_version = reader.required<std::uint32_t>("formatVersion", exact_member<std::uint32_t>);
    bundle.active_skills = reader.required<nlohmann::ordered_json>("activeSkills", read_array);
    bundle.candidates = reader.required<nlohmann::ordered_json>("candidates", read_array);
    bundle.audit_events = reader.required<nlohmann::ordered_json>("auditEvents", read_array);
    bundle.tombstones = reader.required<nlohmann::ordered_json>("tombstones", read_array);
    return reader.finish(std::move(bundle));
}

} // namespace tarvex::skills
