/*
 * Reads, checks and rewrites byte strings, mostly as UTF-8. decode judges whether a sequence is
 * well formed; trimming, splitting, validation, lossy repair and character counting without blanks
 * build on it and handle its 0 as a malformed byte in their own way. utf8_char_count, utf8_prefix
 * and bounded_excerpt look only at continuation bits and so rely on valid input. The functions
 * share no mutable state and need no order of calls. Those that return string views point into the
 * caller's text, which must outlive the result.
 */
#include "core/text.hpp"
#include "core/number_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <cstdint>

namespace tarvex {

namespace {

bool is_white_space(char32_t c)
{
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        // The run U+2000 to U+200A is tested as a range; U+200B, the zero width space, falls
        // outside it and counts as text.
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Decodes one well-formed UTF-8 sequence at text[at]; returns its length, or 0 when malformed.
std::size_t decode(std::string_view text, std::size_t at, char32_t& out)
{
    // The cast matters: where char is signed, bytes from 0x80 up would be negative and miss the
    // range tests below.
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    std::uint8_t lead = byte(at);
    std::size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        out = lead;
        return 1;
    }
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, and leads above 0xF4 only values
    // past U+10FFFF, so both fall through to the refusal.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // is malformed instead of read past it.
    if (at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        std::uint8_t next = byte(at + i);
        if ((next & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC,
        // the euro sign.
        value = (value << 6) | (next & 0x3F);
    }
    // The lead ranges still let some bad values through: E0 80 80 gives 0 in three bytes, ED A0 80
    // gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000. On a refusal `out` is left
    // untouched.
    bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    if (overlong || surrogate || value > 0x10FFFF)
        return 0;
    out = value;
    return length;
}

} // namespace

std::optional<std::uint64_t> parse_plus_decimal(std::string_view text, std::uint64_t limit)
{
    // One plus is dropped, so "+7" reads as 7, while "++7" fails at the second plus. A lone "+" is
    // empty by now and refused like an empty text.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (limit - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string_view trim_unicode_whitespace(std::string_view text)
{
    // Ends that are plain ASCII and no space, the common case, are settled without decoding.
    auto plain = [](char c) {
        auto byte = static_cast<std::uint8_t>(c);
        return byte < 0x80 && byte != 0x20 && (byte < 0x09 || byte > 0x0D);
    };
    // Only the two ends matter here, since whitespace inside the text is kept anyway.
    if (!text.empty() && plain(text.front()) && plain(text.back()))
        return text;
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c = 0;
        auto length = decode(text, begin, c);
        // A malformed byte is no whitespace, so it ends the trimming and stays in the result.
        if (length == 0 || !is_white_space(c))
            break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // UTF-8 cannot be decoded backwards, so the last character's start is found first. For a
        // trailing U+3000 (E3 80 80) `start` steps back two bytes to E3.
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80)
            --start;
        char32_t c = 0;
        auto length = decode(text, start, c);
        // The decoded length must reach exactly to `end`. With a stray continuation byte after a
        // blank (20 80), decoding at the blank gives 1 where 2 is needed, and trimming stops.
        if (length != end - start || !is_white_space(c))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text)
{
    std::vector<std::string_view> pieces;
    std::size_t piece_begin = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t c = 0;
        auto length = decode(text, at, c);
        if (length == 0) { // an invalid byte is part of a piece
            ++at;
            continue;
        }
        if (is_white_space(c)) {
            // Equal positions mean a leading blank or a second blank in a row, which would give an
            // empty piece.
            if (at > piece_begin)
                pieces.push_back(text.substr(piece_begin, at - piece_begin));
            piece_begin = at + length;
        }
        at += length;
    }
    // The last piece has no whitespace after it to close it, so it is added here.
    if (text.size() > piece_begin)
        pieces.push_back(text.substr(piece_begin));
    return pieces;
}

bool is_system_text(std::string_view text) { return text.find('\0') == std::string_view::npos; }

bool is_header_text(std::string_view text)
{
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Without the cast a signed char from 0x80 up would be negative and count as a control
        // byte; such bytes are accepted.
        auto const byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

bool is_environment_name(std::string_view text)
{
    return !text.empty() && is_system_text(text) && text.find('=') == std::string_view::npos;
}

bool is_valid_utf8(std::string_view bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        // Plain ASCII, the common case, is passed over eight bytes at a time.
        if (at + 8 <= bytes.size()) {
            std::uint64_t word = 0;
            // memcpy reads the word at any alignment. The test asks only whether some byte has its
            // high bit set, so byte order makes no difference.
            std::memcpy(&word, bytes.data() + at, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                at += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            ++at;
            continue;
        }
        char32_t c = 0;
        auto length = decode(bytes, at, c);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

// Callers test for a negative result before they combine digits, as -1 marks a character that is
// no hex digit.
int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percent_encode(std::string_view text, std::string_view also_kept)
{
    constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // An unsigned value is needed for the digit lookup: a negative char shifted right would
        // index before the table. The byte 0x3A gives digits 3 and A, so "%3A".
        auto byte = static_cast<unsigned char>(c);
        bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                    byte == '-' || byte == '.' || byte == '_' || byte == '~' ||
                    also_kept.find(c) != std::string_view::npos;
        if (keep) {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
        }
    }
    return out;
}

std::string percent_decode(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Both digits must lie within the text. In "50%2" the escape is incomplete, so the "%" is
        // copied as it stands.
        if (text[at] == '%' && at + 2 < text.size()) {
            int high = hex_digit_value(text[at + 1]);
            int low = hex_digit_value(text[at + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                // Together with the loop's own step this passes the three bytes of the escape. The
                // decoded byte is not looked at again, so "%2541" gives "%41" and not "A".
                at += 2;
                continue;
            }
        }
        decoded.push_back(text[at]);
    }
    return decoded;
}

std::string percent_decode_component(std::string_view text)
{
    std::string spaced(text);
    // This must come before the decoding, or a plus that was escaped would become a space too:
    // "a+b%2Bc" gives "a b+c".
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return utf8_lossy(percent_decode(spaced));
}

std::string utf8_lossy(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        char32_t c = 0;
        auto length = decode(bytes, at, c);
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            // Only one byte is passed, so decoding resumes at the next one and a valid character
            // after a bad byte survives. A cut-off E2 82 gives two replacement characters.
            at += 1;
            continue;
        }
        text.append(bytes.substr(at, length));
        at += length;
    }
    return text;
}

std::size_t utf8_char_count(std::string_view utf8)
{
    std::size_t count = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80)
            ++count;
    return count;
}

std::string collapse_unicode_whitespace(std::string_view text)
{
    std::string collapsed;
    for (auto piece : split_unicode_whitespace(text)) {
        if (!collapsed.empty())
            collapsed += ' ';
        collapsed += piece;
    }
    return collapsed;
}

std::string_view utf8_prefix(std::string_view utf8, std::size_t chars)
{
    std::size_t seen = 0;
    // `seen` grows only at bytes that start a character, as the first test skips the rest. With
    // `chars` 2, "aéb" is cut at index 3, where the third character starts, giving "aé".
    for (std::size_t at = 0; at < utf8.size(); ++at)
        if ((static_cast<unsigned char>(utf8[at]) & 0xC0) != 0x80 && seen++ == chars)
            return utf8.substr(0, at);
    return utf8;
}

std::string bounded_excerpt(std::string_view text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return std::string(text);
    std::size_t cut = max_bytes;
    // text[cut] is the first byte left out; while it is a continuation byte, the cut would split a
    // character. The index is in range because the text is longer than max_bytes. The "…" comes on
    // top, so the result can exceed max_bytes by its three bytes.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(text.substr(0, cut)) + "…";
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t at)
{
    char32_t ignored = 0;
    auto length = decode(text, at, ignored);
    // Length 1 for a malformed byte guarantees that loops stepping by this result move forward.
    return length == 0 ? 1 : length;
}

std::size_t count_non_whitespace_chars(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size();) {
        char32_t c = 0;
        auto length = decode(text, at, c);
        if (length == 0 || !is_white_space(c))
            ++count;
        at += length == 0 ? 1 : length;
    }
    return count;
}

Utf8Char utf8_char_at(std::string_view text, std::size_t at)
{
    char32_t c = 0;
    if (auto length = decode(text, at, c); length != 0)
        return {c, length, true};
    return {static_cast<std::uint8_t>(text[at]), 1, false};
}

bool is_unicode_whitespace(char32_t c) { return is_white_space(c); }

std::size_t utf8_char_start_before(std::string_view text, std::size_t at)
{
    // `at` must not be 0, as the subtraction would wrap to a huge index. In malformed text the
    // walk can end at index 0 on a continuation byte.
    std::size_t start = at - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80)
        --start;
    return start;
}

std::size_t utf8_whole_prefix_length(std::string_view bytes)
{
    auto size = bytes.size();
    // Three bytes back are enough: a longer sequence has four bytes, and if its lead is the fourth
    // from the end it is complete.
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, size); ++back) {
        auto c = static_cast<std::uint8_t>(bytes[size - back]);
        if ((c & 0xC0) == 0x80)
            continue; // a continuation byte: look further back for its lead
        std::size_t wanted = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // For "a" followed by E2 82 the lead is found at `back` 2 but wants 3 bytes, so the result
        // is 1 and both bytes wait for the rest. A complete last character gives the full size.
        return wanted > back ? size - back : size;
    }
    return size;
}

std::string replace_unkept_chars(std::string_view text, std::string_view also_kept, char replacement)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto length = utf8_sequence_length(text, at);
        char c = text[at];
        // A multi-byte character fails on its length, so its lead byte is not looked up in
        // also_kept and "é" becomes a single replacement.
        bool kept = length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                    also_kept.find(c) != std::string_view::npos);
        out.push_back(kept ? c : replacement);
        at += length;
    }
    return out;
}

std::string sanitize_failure_code(std::string_view text, std::string_view fallback)
{
    std::string kept;
    for (char c : text) {
        // The limit counts the characters kept, not those read, so dropped ones do not use it up.
        if (kept.size() == max_failure_code_chars)
            break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
            kept.push_back(c);
    }
    return kept.empty() ? std::string(fallback) : kept;
}

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

std::string replace_every(std::string_view text, std::string_view from, std::string_view to)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    // An empty `from` would match at every position without moving on, so the loop is skipped and
    // the text returned unchanged. The search resumes behind each match in the source, so inserted
    // text is not searched: "aaa" with "aa" made "b" gives "ba".
    for (auto found = text.find(from); !from.empty() && found != std::string_view::npos; found = text.find(from, at)) {
        out.append(text, at, found - at);
        out.append(to);
        at = found + from.size();
    }
    out.append(text, at, std::string_view::npos);
    return out;
}

std::string ascii_lowercase(std::string_view text)
{
    std::string lowered(text);
    for (char& c : lowered)
        c = ascii_lower(c);
    return lowered;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal takes no end for `b` and would read past a
    // shorter one.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

void append_utf8(std::string& out, char32_t c)
{
    // The branches follow the largest value that fits 1, 2, 3 or 4 bytes. 0x20AC takes the third:
    // 0xE0 | 0x2, 0x80 | 0x02 and 0x80 | 0x2C, so E2 82 AC, the reverse of decode.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace tarvex
