#include "skills/procedural/skill_paths.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <unicode/uchar.h>

#include "core/archive.hpp"
#include "core/text.hpp"

namespace tarvex::skills {

namespace fs = std::filesystem;

Result<fs::path> validate_skill_relative_path(std::string_view path)
{
    auto const not_relative = [] { return std::unexpected(AppError::security_violation("Skill 文件路径必须是相对路径。")); };
    if (trim_unicode_whitespace(path).empty())
        return not_relative();
    auto const is_separator = [](char c) { return c == '/' || c == '\\'; };
    auto const is_drive = [](std::string_view text) {
        return text.size() >= 2 && text[1] == ':' &&
               ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
    };
    // Absolute: a drive followed by a root, or a network prefix.
    if ((is_drive(path) && path.size() >= 3 && is_separator(path[2])) ||
        (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])))
        return not_relative();

    auto const unsafe = [] { return std::unexpected(AppError::security_violation("Skill 文件路径包含不安全的路径片段。")); };
    auto const segments = split_portable_relative_path(path, LeadingDot::Refuse);
    // A drive names another root wherever it stands, not only first.
    if (!segments || std::ranges::any_of(*segments, is_drive))
        return unsafe();
    if (segments->size() == 1 && segments->front() == "SKILL.md")
        return fs::path(std::string(path));
    if (!segments->empty() && (segments->front() == "references" || segments->front() == "templates" ||
                               segments->front() == "scripts"))
        return fs::path(std::string(path));
    return std::unexpected(AppError::security_violation("Skill 支持文件只能位于 references/、templates/ 或 scripts/。"));
}

Result<std::string> normalize_skill_name(std::string_view name, SkillNameLength length)
{
    auto const is_control = [](char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); };
    auto normalized = collapse_unicode_whitespace(name);
    if (normalized.empty())
        return std::unexpected(AppError::validation("技能名称不能为空。"));
    if (length == SkillNameLength::TemplateLimit && utf8_char_count(normalized) > max_skill_name_chars)
        return std::unexpected(AppError::validation("技能名称不能超过 " + std::to_string(max_skill_name_chars) + " 个字符。"));
    for (std::size_t at = 0; at < normalized.size();) {
        auto const c = utf8_char_at(normalized, at);
        at += c.length;
        if (is_control(c.value))
            return std::unexpected(AppError::validation("技能名称不能包含控制字符。"));
    }
    return normalized;
}

Result<std::string> derive_skill_folder_name(std::string_view name)
{
    auto const trimmed = trim_unicode_whitespace(name);
    if (trimmed.empty() || utf8_char_count(trimmed) > 80)
        return std::unexpected(AppError::validation("Skill 名称不能为空且不得超过 80 个字符。"));
    std::string folder;
    for (char const c : trimmed) {
        if (c >= 'A' && c <= 'Z')
            folder.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            folder.push_back(c);
        else if ((c == ' ' || c == '-' || c == '_') && !folder.empty() && folder.back() != '-')
            folder.push_back('-');
        // Every other byte (punctuation, other white space, any part of a non-ASCII character)
        // is dropped.
    }
    while (!folder.empty() && folder.back() == '-')
        folder.pop_back();
    if (folder.empty())
        return std::unexpected(AppError::validation("Skill 名称无法生成安全目录名。"));
    return folder;
}

namespace {

bool alphabetic_or_numeric(char32_t c)
{
    auto const code = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC))
        return true;
    auto const type = u_charType(code);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

} // namespace

std::string sanitize_skill_folder_name(std::string_view name)
{
    auto const trimmed = trim_unicode_whitespace(name);
    std::string out;
    bool separated = false;
    for (std::size_t at = 0; at < trimmed.size();) {
        auto const c = utf8_char_at(trimmed, at);
        auto const bytes = trimmed.substr(at, c.length);
        at += c.length;
        if (c.value < 0x80 && std::isalnum(static_cast<unsigned char>(c.value))) {
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c.value))));
            separated = false;
        } else if (c.value == U' ' || c.value == U'-' || c.value == U'_' || is_unicode_whitespace(c.value)) {
            if (!separated)
                out.push_back('-');
            separated = true;
        } else if (c.valid && alphabetic_or_numeric(c.value)) {
            out += bytes;
            separated = false;
        }
    }
    std::string_view kept = out;
    while (kept.starts_with('-'))
        kept.remove_prefix(1);
    while (kept.ends_with('-'))
        kept.remove_suffix(1);
    if (kept.empty())
        return "skill";
    return std::string(utf8_prefix(kept, max_sanitized_folder_chars));
}

namespace {

// An output of the sanitizer. A name cut at the length limit may end in the hyphen that stood
// before the cut; every other output is its own sanitized form.
bool is_sanitized_folder_name(std::string_view name)
{
    auto body = name;
    if (body.ends_with('-') && utf8_char_count(body) == max_sanitized_folder_chars)
        body.remove_suffix(1);
    return !body.empty() && sanitize_skill_folder_name(body) == body;
}

} // namespace

bool is_skill_folder_name_of_ours(std::string_view name)
{
    if (auto derived = derive_skill_folder_name(name); derived && *derived == name)
        return true;
    if (name.empty() || !is_valid_utf8(name))
        return false;
    if (is_sanitized_folder_name(name))
        return true;
    // A folder import numbers a name that is taken, "-1" to "-999" after the sanitized base,
    // which may then pass the length limit.
    auto const hyphen = name.rfind('-');
    if (hyphen == std::string_view::npos || hyphen == 0)
        return false;
    auto const number = name.substr(hyphen + 1);
    unsigned suffix = 0;
    auto const [end, failed] = std::from_chars(number.data(), number.data() + number.size(), suffix);
    if (failed != std::errc() || end != number.data() + number.size() || number.starts_with('0') || suffix == 0 ||
        suffix > max_import_suffix)
        return false;
    return is_sanitized_folder_name(name.substr(0, hyphen));
}

} // namespace tarvex::skills
