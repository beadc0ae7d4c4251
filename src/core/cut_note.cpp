#include "core/cut_note.hpp"

#include <string.h>

#include <algorithm>
#include <charconv>
#include <utility>

namespace tarvex {

namespace {

// Longer than any note the program writes: the search for its end stops there.
constexpr std::size_t max_note_bytes = 1024;
// What may follow a note that ends a string of a JSON text, such as a tool's result written whole
// into the model's text: the string's quote and the short close of the record that holds it
// (","truncated":true}). A note with more after it is text the result quotes.
constexpr std::size_t max_json_close_bytes = 256;

constexpr std::string_view of_part = " of ";
constexpr std::string_view shown_part = " bytes are shown; ";
constexpr std::string_view ran_past_part = "the text ran past ";
constexpr std::string_view not_read_part = " bytes and the rest was not read; ";

// The decimal number at the front of `text`, which it then leaves.
std::optional<std::size_t> take_number(std::string_view& text)
{
    std::size_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data())
        return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

bool take(std::string_view& text, std::string_view part)
{
    if (!text.starts_with(part))
        return false;
    text.remove_prefix(part.size());
    return true;
}

// The note after its opening, and the bytes it takes up to its closing ']'.
std::optional<std::pair<TextCut, std::size_t>> read_note(std::string_view text)
{
    auto const size = text.size();
    TextCut cut;
    auto shown = take_number(text);
    if (!shown)
        return std::nullopt;
    cut.shown = *shown;
    if (take(text, of_part)) {
        cut.whole = take_number(text);
        if (!cut.whole || !take(text, shown_part))
            return std::nullopt;
    } else {
        if (!take(text, shown_part) || !take(text, ran_past_part))
            return std::nullopt;
        auto read = take_number(text);
        if (!read || !take(text, not_read_part))
            return std::nullopt;
        cut.read = *read;
    }
    auto end = text.find(']');
    if (end == std::string_view::npos)
        return std::nullopt;
    cut.step = std::string(text.substr(0, end));
    return std::pair{std::move(cut), size - text.size() + end + 1};
}

// Whether a note that ends before `after` ends the text: nothing follows it, or in a JSON text the
// quote that closes its string and no more than a record's close.
bool ends_text(std::string_view text, std::size_t after)
{
    if (after == text.size())
        return true;
    auto const rest = text.substr(after);
    return rest.size() <= max_json_close_bytes && rest.front() == '"' && (text.front() == '{' || text.front() == '[') &&
           (rest.back() == '}' || rest.back() == ']');
}

} // namespace

std::string cut_note(TextCut const& cut)
{
    std::string note(cut_note_start);
    note += std::to_string(cut.shown);
    if (cut.whole) {
        note += of_part;
        note += std::to_string(*cut.whole);
        note += shown_part;
    } else {
        note += shown_part;
        note += ran_past_part;
        note += std::to_string(cut.read);
        note += not_read_part;
    }
    note += cut.step;
    note += ']';
    return note;
}

std::optional<FoundCutNote> find_cut_note(std::string_view text)
{
    // A note is the last thing a cut writes: only the end of the text is looked at, so a note that
    // a long result quotes in its middle is no note of its own. Openings are looked for by their
    // first byte with memrchr, which other characters ("—", "“") share.
    auto const from = text.size() - std::min(text.size(), max_note_bytes + max_json_close_bytes);
    for (auto end = text.size(); end > from;) {
        auto const* found = static_cast<char const*>(::memrchr(text.data() + from, cut_note_start.front(), end - from));
        if (found == nullptr)
            break;
        auto const at = static_cast<std::size_t>(found - text.data());
        end = at;
        if (!text.substr(at).starts_with(cut_note_start))
            continue;
        auto const body = at + cut_note_start.size();
        auto note = read_note(text.substr(body, max_note_bytes));
        if (note && ends_text(text, body + note->second))
            return FoundCutNote{at, std::move(note->first)};
    }
    return std::nullopt;
}

} // namespace tarvex
