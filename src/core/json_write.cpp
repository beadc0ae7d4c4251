#include "core/json_write.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/text.hpp"

namespace tarvex {
namespace {

template <class Json>
void write_without_recursion(Json const& root, std::string& out)
{
    // One serializer for every scalar and member name: it writes straight into `out`. Text that
    // is not UTF-8 (a stored row, a line of a child) costs its own invalid bytes, each written as
    // U+FFFD, never the whole value.
    nlohmann::detail::serializer<Json> scalars(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                               nlohmann::json::error_handler_t::replace);
    struct Open {
        typename Json::const_iterator next;
        typename Json::const_iterator end;
        bool object;
        bool first;
    };
    std::vector<Open> open;
    auto write = [&](Json const& value) {
        if (!value.is_structured()) {
            scalars.dump(value, false, false, 0);
            return;
        }
        out.push_back(value.is_object() ? '{' : '[');
        open.push_back({value.cbegin(), value.cend(), value.is_object(), true});
    };
    write(root);
    while (!open.empty()) {
        auto& top = open.back();
        if (top.next == top.end) {
            out.push_back(top.object ? '}' : ']');
            open.pop_back();
            continue;
        }
        if (!top.first)
            out.push_back(',');
        top.first = false;
        if (top.object) {
            scalars.dump(Json(top.next.key()), false, false, 0);
            out.push_back(':');
        }
        // Moved on before the write, which may open a level and so move `top`.
        auto const& value = *top.next;
        ++top.next;
        write(value);
    }
}

} // namespace

std::string write_json_text(nlohmann::json const& value)
{
    std::string out;
    write_without_recursion(value, out);
    return out;
}

std::string write_json_text(nlohmann::ordered_json const& value)
{
    std::string out;
    write_without_recursion(value, out);
    return out;
}

void append_json_text(std::string& out, nlohmann::json const& value) { write_without_recursion(value, out); }

WrittenChar written_json_char(std::string_view text, std::size_t at)
{
    auto const byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x20 && byte < 0x80)
        return {1, byte == '"' || byte == '\\' ? std::size_t{2} : std::size_t{1}};
    auto const c = utf8_char_at(text, at);
    if (!c.valid)
        return {c.length, 3};
    if (c.length > 1)
        return {c.length, c.length};
    switch (c.value) {
    case '\b': case '\f': case '\n': case '\r': case '\t': return {1, 2};
    default: return {1, c.value < 0x20 ? std::size_t{6} : std::size_t{1}};
    }
}

std::size_t written_json_string_bytes(std::string_view text)
{
    // Counted eight bytes at a time: a word of printable ASCII costs its bytes and one more for
    // each quote and backslash. At the first control character or byte from 0x80 of a word, that
    // character is counted on its own (it may reach into the next word).
    static_assert(std::endian::native == std::endian::little, "the first byte of a word is its lowest");
    constexpr std::uint64_t ones = 0x0101010101010101, highs = ones * 0x80, lows = ones * 0x7F;
    // The high bit of each byte of `word` that is 0, exactly: no borrow reaches the next byte.
    auto zero_bytes = [](std::uint64_t word) { return ~(((word & lows) + lows) | word | lows); };
    // How many bytes have their high bit set, in a word with no other bit set: without a call
    // where the target has no instruction for it.
    auto count = [](std::uint64_t marks) { return static_cast<std::size_t>(((marks >> 7) * ones) >> 56); };
    std::size_t written = 2 + text.size();
    std::size_t at = 0;
    while (at + 8 <= text.size()) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, 8);
        // Below 0x20 or from 0x80: the seven low bits plus 0x60 stay below 0x80 only below 0x20.
        auto const other = (~(((word & lows) + ones * 0x60) | word) | word) & highs;
        auto const escaped = zero_bytes(word ^ (ones * '"')) | zero_bytes(word ^ (ones * '\\'));
        if (other == 0) {
            written += count(escaped);
            at += 8;
            continue;
        }
        auto const clean = static_cast<std::size_t>(std::countr_zero(other)) / 8;
        written += count(escaped & ((std::uint64_t{1} << (clean * 8)) - 1));
        auto const c = written_json_char(text, at + clean);
        written += c.written - c.length;
        at += clean + c.length;
    }
    while (at < text.size()) {
        auto const byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte < 0x80) {
            written += byte == '"' || byte == '\\' ? 1 : 0;
            ++at;
            continue;
        }
        auto const c = written_json_char(text, at);
        written += c.written - c.length;
        at += c.length;
    }
    return written;
}

} // namespace tarvex
