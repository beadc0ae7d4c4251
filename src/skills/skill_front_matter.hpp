#pragma once
// The front matter of "SKILL.md", read and written in one place: discovery, the skill store and
// the authoring commands must agree on every name, so the reader undoes exactly the escapes the
// writer makes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::skills {

// Whether the runtime offers a skill to its model: "disable-model-invocation: true" keeps it
// for the user's own calls.
enum class ModelInvocation : std::uint8_t { Allowed, Disabled };

struct SkillFrontMatter {
    std::optional<std::string> name;        // a non-empty "name" value, the last one given
    std::optional<std::string> description; // likewise for "description"
    // Disabled when "disable-model-invocation" is YAML's truth value true (a plain true, True or
    // TRUE, a comment after it allowed; through an anchor's alias, or tagged "!!bool"); a quoted
    // "true" is text and disables nothing. Where the program cannot tell how the runtime reads
    // the key (a tag its reader drops, a merge, an alias of nothing, a key given twice over, a
    // line it cannot read as an entry that names the key), the skill is kept from the model: a
    // doubt lands on the side the user chose by naming the key.
    ModelInvocation model_invocation = ModelInvocation::Allowed;
    std::string_view body;                  // after the closing fence; the whole text without one
};

// Reads text whose line ends are already LF. A block opens with "---" at the very start, any blanks
// (and a comment after them) and a line feed, and closes at the first "\n---" after it. Its
// indentation, that of its first line of text, is taken off every line, as YAML reads a block
// indented as a whole. A block that opens with "{" is one flow mapping, read for its keys' plain
// and quoted values. Otherwise its entries are the lines with text in their first column, each with
// the indented, blank and comment lines below it; only such a line's "name", "description" and
// "disable-model-invocation" (a plain key up to its first colon, a quoted one with its escapes
// undone, or an alias read as the text its anchor named; a later non-empty one winning) name,
// describe and keep the skill, so the keys of a nested mapping or list, and every other key, never
// do. A value is read as YAML reads a scalar: its anchor and tag taken off, an alias read as the
// value its anchor named above, plain, single- or double-quoted over several lines folded (YAML's
// escapes, a surrogate pair of "\u" escapes as one character, and the writer's "\u{hex}" undone; a
// lone surrogate names no character), a block scalar ("|" or ">", with its indentation and
// chomping indicators) as its lines give it, and a list or mapping as no text. As flat front
// matter always read them, a colon inside a plain value is text, the key's own line reads to its
// end (a "#" there is no comment), a plain value on its key's line alone is trimmed (its quote
// marks kept), and one that opens a quote but is no well-formed quoted scalar is trimmed and loses
// its outer quote marks. The body loses the fence's dashes and the line feeds and carriage returns
// after them.
[[nodiscard]] SkillFrontMatter read_skill_front_matter(std::string_view text);

// A double-quoted scalar: "\\" and "\"" escaped, tab, CR, LF and NUL as \t \r \n \0, and every
// other character that does not print (general categories Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs other
// than the ASCII space) or that extends a grapheme as \u{hex}. The text must be valid UTF-8.
[[nodiscard]] std::string quote_front_matter_value(std::string_view text);

} // namespace tarvex::skills
