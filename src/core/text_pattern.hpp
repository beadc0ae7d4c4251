#pragma once
// Regular expressions over outside text. RE2 runs in time linear in the text whatever the
// pattern; a backtracking engine retries from every start and takes minutes over a long run of
// letters with no break. Every pattern over text from outside is one of these.
//
// RE2 has neither look-around nor a Unicode \b. A pattern that needs the character on either side
// of what it replaces (a word boundary) reads it as context and names the replaced part
// `(?P<m>...)`, or `m2`, `m3` in alternatives (the first of them that took part is replaced).
// The context is left as it is, and at most one character of it before the replaced part is read
// again by the next search, so that two matches may share the character between them.
//
// RE2's own \s, \d, \w and \b are ASCII-only. Patterns over user text write the Unicode classes
// below inside a bracket expression: `[" TARVEX_RE_WHITE_SPACE "]`, `[^" TARVEX_RE_WORD_CHAR "]`.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Unicode White_Space.
#define TARVEX_RE_WHITE_SPACE "\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}"
// A word character: letters, marks, decimal digits of any script, connectors and the joiners.
#define TARVEX_RE_WORD_CHAR "\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}"

namespace re2 {
class RE2;
}

namespace tarvex {

class TextPattern {
public:
    // A pattern of the program's own: one that does not compile is a defect of its source, and
    // aborts with the pattern's error.
    explicit TextPattern(std::string_view pattern);
    ~TextPattern();
    TextPattern(TextPattern&&) noexcept;
    TextPattern& operator=(TextPattern&&) noexcept;

    [[nodiscard]] bool found_in(std::string_view text) const;

    // The groups of one match: [0] the whole match, then each capturing group (empty with a null
    // data() when it took no part).
    using Groups = std::span<std::string_view const>;
    // Appends what replaces one match.
    using Replacer = std::function<void(std::string& out, Groups groups)>;
    struct Replaced {
        std::string text;
        std::size_t count = 0; // matches replaced
    };
    // Every match from the start, left to right, without overlaps, replaced. Text that is not
    // valid UTF-8 is matched as far as it is (a malformed byte matches no class).
    [[nodiscard]] Replaced replace_all(std::string_view text, Replacer const& replace) const;
    [[nodiscard]] Replaced replace_all(std::string_view text, std::string_view literal) const;

    [[nodiscard]] re2::RE2 const& engine() const { return *engine_; }

private:
    std::unique_ptr<re2::RE2 const> engine_;
    std::vector<int> replaced_groups_; // m, m2, m3 in that order, when named
    int groups_ = 0;
};

} // namespace tarvex
