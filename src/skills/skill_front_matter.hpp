#pragma once
// The front matter of "SKILL.md", read and written in one place: discovery, the skill store and
// the authoring commands must agree on every name, so the reader undoes exactly the escapes the
// writer makes.

#include <optional>
#include <string>
#include <string_view>

namespace tarvex::skills {

struct SkillFrontMatter {
    std::optional<std::string> name;        // a non-empty "name" value, the last one given
    std::optional<std::string> description; // likewise for "description"
    std::string_view body;                  // after the closing fence; the whole text without one
};

// Reads text whose line ends are already LF. A block opens with "---\n" at the very start and
// closes at the first "\n---"; each of its lines splits at the first colon. Values are trimmed;
// a quoted scalar as quote_front_matter_value writes it is decoded, a block scalar ("|" or ">",
// with its indentation and chomping indicators) takes the further-indented lines below it as YAML
// reads them, and anything else loses its leading and trailing quotes and apostrophes. The body
// loses the fence's dashes and the line feeds and carriage returns after them.
[[nodiscard]] SkillFrontMatter read_skill_front_matter(std::string_view text);

// One trimmed value as read_skill_front_matter takes it.
[[nodiscard]] std::string front_matter_value(std::string_view trimmed);

// A double-quoted scalar: "\\" and "\"" escaped, tab, CR, LF and NUL as \t \r \n \0, and every
// other character that does not print (general categories Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs other
// than the ASCII space) or that extends a grapheme as \u{hex}. The text must be valid UTF-8.
[[nodiscard]] std::string quote_front_matter_value(std::string_view text);

} // namespace tarvex::skills
