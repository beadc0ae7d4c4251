#pragma once
// The note a cut text ends with. A text may be cut twice on its way to the model (a tool's bound,
// then the reply's), and the model must read one note that is true of both: how much it is
// shown, how much was produced (or that more was not read), and a step a tool offers for the
// rest. Whoever cuts writes the note at the end of what it keeps; a later cut finds the note that
// ends the text, keeps what stands before it and writes one note in its place from both. A note
// anywhere else (a long result that quotes an earlier one) is text, not a note of this text.
//
// The note holds no character that JSON escapes, so it reads the same inside a JSON text that
// holds the cut text (a tool's result written whole into the model's text), where it ends the
// string and only the quote and the close of the record around it follow.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

struct TextCut {
    std::size_t shown = 0;            // bytes kept before the note
    std::optional<std::size_t> whole; // bytes the text had; none: reading stopped, more was produced
    std::size_t read = 0;             // with `whole` none: the bytes read before reading stopped
    std::string step;                 // what a tool offers for the rest; holds no ']'
};

// How every note begins: "…[truncated: the first ".
inline constexpr std::string_view cut_note_start = "\xE2\x80\xA6[truncated: the first ";

// "…[truncated: the first S of W bytes are shown; STEP]", or with `whole` none "…[truncated: the
// first S bytes are shown; the text ran past R bytes and the rest was not read; STEP]".
[[nodiscard]] std::string cut_note(TextCut const& cut);

// The note that ends `text`, where it begins and what it says: the text's last bytes, or in a
// JSON text (one that begins with '{' or '[') followed only by its string's quote and the close of
// the record, 256 bytes at most. None when no note ends it.
struct FoundCutNote {
    std::size_t at;
    TextCut cut;
};
[[nodiscard]] std::optional<FoundCutNote> find_cut_note(std::string_view text);

} // namespace tarvex
