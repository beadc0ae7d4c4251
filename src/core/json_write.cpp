#include "core/json_write.hpp"

#include <vector>

#include "core/text.hpp"

namespace tarvex {
namespace {

template <class Json>
std::string write_without_recursion(Json const& root)
{
    std::string out;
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
    return out;
}

} // namespace

std::string write_json_text(nlohmann::json const& value) { return write_without_recursion(value); }

std::string write_json_text(nlohmann::ordered_json const& value) { return write_without_recursion(value); }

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
    std::size_t written = 2;
    for (std::size_t at = 0; at < text.size();) {
        // Most text is printable ASCII: counted here without a call per character.
        auto const byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte < 0x80) {
            written += byte == '"' || byte == '\\' ? 2 : 1;
            ++at;
            continue;
        }
        auto const c = written_json_char(text, at);
        written += c.written;
        at += c.length;
    }
    return written;
}

} // namespace tarvex
