#pragma once
// What a run is offered of a skill: the runtime reads each SKILL.md again with a strict YAML
// reader, passes over a skill without a description and keeps one with
// "disable-model-invocation: true" from its model, so the program decides here which skills
// can be offered, which the runtime would read as the program does, and writes the SKILL.md of a
// copy that carries every key the runtime acts on as the program read it.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "skills/skill_dirs.hpp"

namespace tarvex::skills {

// Whether the runtime takes the skill at all: it passes over one without a description, so no
// folder a run is handed holds one.
[[nodiscard]] bool runtime_takes_skill(std::string_view description);

// Why the run's model is not offered a skill, as the listings show it beside the skill; none
// when it is offered.
inline constexpr std::string_view not_offered_without_description = "SKILL.md 缺少 description，Agent 运行不会获得此 Skill";
inline constexpr std::string_view not_offered_model_invocation_disabled =
    "SKILL.md 设置了 disable-model-invocation，Agent 运行不会把此 Skill 提供给模型";
[[nodiscard]] std::optional<std::string_view> skill_not_offered_reason(std::string_view description,
                                                                      ModelInvocation model_invocation);
// The same for a skill of the user's listing, whose folder the staging may leave out of every run
// (SkillInfo::not_staged): that reason first, as the staging meets it first.
inline constexpr std::string_view not_offered_not_staged_prefix = "Agent 运行无法读取此 Skill 目录，不会获得此 Skill：";
[[nodiscard]] std::optional<std::string> skill_not_offered_reason(SkillInfo const& info);
// Sets a listed skill's "offered" (a truth value) and "notOfferedReason" (the reason, or null).
template <class Json> void add_offer_fields(Json& listed, std::optional<std::string_view> reason)
{
    listed["offered"] = !reason;
    listed["notOfferedReason"] = reason ? Json(std::string(*reason)) : Json();
}
template <class Json> void add_offer_fields(Json& listed, std::string_view description, ModelInvocation model_invocation)
{
    add_offer_fields(listed, skill_not_offered_reason(description, model_invocation));
}

// Whether a strict YAML reader of the runtime, given `skill_md` (the file's bytes) in the folder
// named `folder_name`, certainly reads the name, description and model invocation the program
// read: UTF-8 without a mark, a front matter of single-line plain entries with distinct keys, and
// plain text (no number, truth value or null) for the name and description. Anything else is a
// doubt, and a doubt is answered no.
[[nodiscard]] bool runtime_reads_skill_plainly(std::string_view skill_md, DiscoveredSkill const& skill,
                                               std::string_view folder_name);

// The SKILL.md of a copy offered in the skill's place: a front matter of the name and description
// as JSON strings (each also a YAML double-quoted scalar) and "disable-model-invocation: true"
// for a skill kept from the model, then the body as the program read it from `skill_md`.
[[nodiscard]] std::string offered_skill_md(std::string_view skill_md, DiscoveredSkill const& skill);

} // namespace tarvex::skills
