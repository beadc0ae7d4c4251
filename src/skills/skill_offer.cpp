#include "skills/skill_offer.hpp"

#include "core/json.hpp"
#include "core/text.hpp"
#include "skills/skill_front_matter.hpp"

#include <algorithm>
#include <set>

namespace tarvex::skills {
namespace {

bool key_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A value YAML reads as plain text on its line, whatever the reader's strictness: no indicator
// first, no mapping or comment mark inside, no tab.
bool plain_value(std::string_view value)
{
    if (value.empty())
        return true;
    if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(value.front()) != std::string_view::npos)
        return false;
    return value.find('\t') == std::string_view::npos && value.find(": ") == std::string_view::npos &&
           value.find(" #") == std::string_view::npos && !value.ends_with(':');
}

// A plain value that YAML's core schema reads as text, not as a number, a truth value or null.
bool plain_text(std::string_view value)
{
    static constexpr std::string_view others[] = {"null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE"};
    if (value.empty() || std::ranges::find(others, value) != std::end(others))
        return false;
    auto const first = value.front();
    return !(first >= '0' && first <= '9') && first != '+' && first != '.' && first != '~';
}

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

std::string json_string(std::string_view text)
{
    // ASCII only: a YAML reader then meets no line separator or mark inside the quotes.
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

} // namespace

bool runtime_takes_skill(std::string_view description) { return !trim_unicode_whitespace(description).empty(); }

std::optional<std::string_view> skill_not_offered_reason(std::string_view description, ModelInvocation model_invocation)
{
    if (!runtime_takes_skill(description))
        return not_offered_without_description;
    if (model_invocation == ModelInvocation::Disabled)
        return not_offered_model_invocation_disabled;
    return std::nullopt;
}

std::optional<std::string> skill_not_offered_reason(SkillInfo const& info)
{
    if (info.not_staged)
        return std::string(not_offered_not_staged_prefix) + *info.not_staged;
    auto const reason = skill_not_offered_reason(info.description, info.model_invocation);
    if (!reason)
        return std::nullopt;
    return std::string(*reason);
}

bool runtime_reads_skill_plainly(std::string_view skill_md, DiscoveredSkill const& skill, std::string_view folder_name)
{
    if (!is_valid_utf8(skill_md) || skill_md.starts_with("\xEF\xBB\xBF"))
        return false;
    auto const text = replace_every(skill_md, "\r\n", "\n");
    std::string_view rest = text;
    if (!rest.starts_with("---\n"))
        return false;
    rest.remove_prefix(4);
    auto const close = ("\n" + std::string(rest)).find("\n---");
    if (close == std::string::npos)
        return false;
    auto block = rest.substr(0, close == 0 ? 0 : close - 1);

    std::set<std::string_view> keys;
    std::optional<std::string_view> name, description;
    auto model_invocation = ModelInvocation::Allowed;
    while (!block.empty()) {
        auto const end = block.find('\n');
        auto line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
        if (trim_blanks(line).empty() || line.starts_with('#'))
            continue;
        auto const colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos ||
            !std::ranges::all_of(line.substr(0, colon), key_character))
            return false;
        auto const key = line.substr(0, colon);
        auto after = line.substr(colon + 1);
        if (!after.empty() && after.front() != ' ')
            return false;
        auto const value = trim_blanks(after);
        if (!plain_value(value) || !keys.insert(key).second)
            return false;
        if (key == "name")
            name = value;
        else if (key == "description")
            description = value;
        else if (key == "disable-model-invocation" && (value == "true" || value == "True" || value == "TRUE"))
            model_invocation = ModelInvocation::Disabled;
    }
    if (model_invocation != skill.model_invocation)
        return false;
    // The runtime names a skill without a name by the folder it is handed.
    auto const runtime_name = name && !name->empty() ? *name : folder_name;
    if (name && !plain_text(*name))
        return false;
    return description && plain_text(*description) && *description == skill.description && runtime_name == skill.name;
}

std::string offered_skill_md(std::string_view skill_md, DiscoveredSkill const& skill)
{
    auto const text = skill_md_text(skill_md);
    auto const front_matter = read_skill_front_matter(text);
    auto const kept = skill.model_invocation == ModelInvocation::Disabled ? "disable-model-invocation: true\n" : "";
    return "---\nname: " + json_string(skill.name) + "\ndescription: " + json_string(skill.description) + "\n" + kept +
           "---\n" + std::string(front_matter.body);
}

} // namespace tarvex::skills
