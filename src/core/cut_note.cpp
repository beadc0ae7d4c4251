#include "core/cut_note.hpp"

#include <string.h>

#include <charconv>

namespace tarvex {

namespace {

// Longer than any note the program writes: the search for its end stops there.
constexpr std::size_t max_note_bytes = 1024;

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

std::optional<TextCut> read_note(std::string_view text)
{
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
    return cut;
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
    // A note is the last thing a cut writes: only the last opening can be one. Looked for by its
    // first byte with memrchr: every long text of a large result is searched.
    std::size_t at = std::string_view::npos;
    for (auto end = text.size(); end > 0;) {
        auto const* found = static_cast<char const*>(::memrchr(text.data(), cut_note_start.front(), end));
        if (found == nullptr)
            break;
        auto const position = static_cast<std::size_t>(found - text.data());
        if (text.substr(position).starts_with(cut_note_start)) {
            at = position;
            break;
        }
        end = position;
    }
    if (at == std::string_view::npos)
        return std::nullopt;
    auto cut = read_note(text.substr(at + cut_note_start.size(), max_note_bytes));
    if (!cut)
        return std::nullopt;
    return FoundCutNote{at, std::move(*cut)};
}

} // namespace tarvex
