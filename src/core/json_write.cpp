#include "core/json_write.hpp"

#include <vector>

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

} // namespace tarvex
