#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

// Eight bytes of text read as one word, to pass over plain runs without a look at each byte.
// The bytes of the word that equal `byte`, each marked by its high bit. A byte after a marked one
// may be marked wrongly (a borrow runs on), never the first: the lowest mark is always a true one.
constexpr std::uint64_t bytes_equal_to(std::uint64_t word, unsigned char byte)
{
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    auto const differences = word ^ (ones * byte);
    return (differences - ones) & ~differences & highs;
}
// The same for the bytes under `limit` (limit at most 0x80).
constexpr std::uint64_t bytes_under(std::uint64_t word, unsigned char limit)
{
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    return (word - ones * limit) & ~word & highs;
}

// Trims Unicode White_Space (ASCII blanks, NEL, NBSP, the U+2000 block, U+3000 and friends).
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text);
// The pieces of the text between runs of Unicode White_Space, empty pieces dropped.
[[nodiscard]] std::vector<std::string_view> split_unicode_whitespace(std::string_view text);
// Replaces every invalid UTF-8 sequence with U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);
// Whether the text reaches the system whole: a file name, an environment value or a child's
// argument ends at its first NUL there, and the system would act on another text than the one
// checked and shown. Every such text from outside is refused with a NUL where it enters.
[[nodiscard]] bool is_system_text(std::string_view text);
// Whether the text can stand in a request header, as its name or its value: no control byte but
// the tab. A CR or LF would end the header there and start a line of the sender's choosing, and a
// NUL would cut it. Outside texts that become headers are refused with such a byte where they enter.
[[nodiscard]] bool is_header_text(std::string_view text);
// Whether the text can be an environment variable's name: a system text without "=", which would
// end the name there and make the rest the value of another variable ("PATH=DIR:" names PATH).
[[nodiscard]] bool is_environment_name(std::string_view text);
// The number of code points of valid UTF-8 text (continuation bytes are not counted).
[[nodiscard]] std::size_t utf8_char_count(std::string_view utf8);
// The first `chars` code points of valid UTF-8 text (all of it when shorter).
[[nodiscard]] std::string_view utf8_prefix(std::string_view utf8, std::size_t chars);
// The text when it has at most `max_bytes` bytes; else its first bytes up to that many, cut before
// a UTF-8 sequence, followed by "…": a message that quotes its input stays short.
[[nodiscard]] std::string bounded_excerpt(std::string_view text, std::size_t max_bytes);
// The pieces of split_unicode_whitespace joined with one space: inner runs collapsed, ends trimmed.
[[nodiscard]] std::string collapse_unicode_whitespace(std::string_view text);
// The length in bytes of the UTF-8 sequence at `at` (at < text.size()); a malformed byte counts
// as a sequence of its own.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text, std::size_t at);
// One character of the text: its scalar value and length in bytes. A malformed byte reads as a
// character of its own whose value is the byte, with `valid` false.
struct Utf8Char {
    char32_t value;
    std::size_t length;
    bool valid;
};
[[nodiscard]] Utf8Char utf8_char_at(std::string_view text, std::size_t at);
// Unicode White_Space, the set the trimming and splitting above use.
[[nodiscard]] bool is_unicode_whitespace(char32_t c);
// Where the character that ends just before `at` starts (0 < at <= text.size()): continuation
// bytes are stepped over back to their lead.
[[nodiscard]] std::size_t utf8_char_start_before(std::string_view text, std::size_t at);
// The length of the longest prefix of whole UTF-8 sequences: a character cut at the end (as in a
// piece of a stream) is left out, to be completed by what follows.
[[nodiscard]] std::size_t utf8_whole_prefix_length(std::string_view bytes);
// Every character other than an ASCII letter, digit or a byte of also_kept becomes one
// `replacement`, however many bytes it takes.
[[nodiscard]] std::string replace_unkept_chars(std::string_view text, std::string_view also_kept, char replacement);
// A failure code that a helper program reported, fit to pass on: its ASCII letters, digits, "-"
// and "_", at most max_failure_code_chars of them; `fallback` when none is left.
inline constexpr std::size_t max_failure_code_chars = 80;
[[nodiscard]] std::string sanitize_failure_code(std::string_view text, std::string_view fallback);
// The number of Unicode scalar values of the text that are not Unicode White_Space; a malformed
// byte counts as one.
[[nodiscard]] std::size_t count_non_whitespace_chars(std::string_view text);
// Replaces every "%XX" escape (either case) by its byte; every other byte, a lone "%" included,
// stays as it is. The result may not be valid UTF-8.
[[nodiscard]] std::string percent_decode(std::string_view text);
// A form-encoded component: "+" is a space while "%2B" stays a plus, the escapes as above,
// then invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string percent_decode_component(std::string_view text);
// Escapes every byte as "%XX" (upper-case digits) except the unreserved characters (letters,
// digits, "-", ".", "_", "~") and those listed in also_kept.
[[nodiscard]] std::string percent_encode(std::string_view text, std::string_view also_kept = {});
// The text with every `from` (not empty) made `to`, left to right, in one pass: a text of many
// matches costs its length, as a replacement in place does not.
[[nodiscard]] std::string replace_every(std::string_view text, std::string_view from, std::string_view to);
// The text with the ASCII letters A to Z lowered; every other byte stays.
[[nodiscard]] std::string ascii_lowercase(std::string_view text);
// Whether the texts are equal once their ASCII letters are lowered (names of headers, schemes,
// hosts): the same whatever the process's locale, and no other byte is folded.
[[nodiscard]] bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
[[nodiscard]] bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);
// Appends one scalar value (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t c);
// The value of one hexadecimal digit (either case), or -1.
[[nodiscard]] int hex_digit_value(char c);

} // namespace tarvex
