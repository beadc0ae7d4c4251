#include "contracts/generative_ui/read_tree.hpp"

#include <optional>

#include "core/json_read.hpp"

namespace tarvex::contracts::generative_ui {
namespace {

// "line L column C" of the character the parser had just read when it stopped (`position` counts
// it): lines and columns counted from 1, columns in bytes.
std::string position_text(std::string_view text, std::size_t position)
{
    auto const at = std::min(position == 0 ? 0 : position - 1, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at; ++i)
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    return " at line " + std::to_string(line) + " column " + std::to_string(at - line_start + 1);
}

// The offset just past the bracket that opens level `level`, strings skipped; the text is known
// to reach that level.
std::size_t offset_of_level(std::string_view text, std::size_t level)
{
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const ch = text[i];
        if (in_string) {
            if (ch == '\\')
                ++i;
            else if (ch == '"')
                in_string = false;
        } else if (ch == '"') {
            in_string = true;
        } else if (ch == '[' || ch == '{') {
            if (++depth == level)
                return i + 1;
        } else if (ch == ']' || ch == '}') {
            --depth;
        }
    }
    return text.size();
}

// Builds the tree from the parser's events without recursion. Containers are filled in place:
// nothing is appended to a container's parent while it is open, so the pointers stay valid.
class TreeBuilder {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    explicit TreeBuilder(std::string_view text) : text_(text) {}

    UiReadValue root;
    std::optional<std::string> failure;

    bool null() { return place(UiReadValue{}); }
    bool boolean(bool value)
    {
        UiReadValue v;
        v.kind = UiReadValue::Kind::Boolean;
        v.boolean = value;
        return place(std::move(v));
    }
    bool number_integer(number_integer_t value)
    {
        // The parser reports "-0" as a signed zero: it reads as the integer 0.
        if (value >= 0)
            return number_unsigned(static_cast<number_unsigned_t>(value));
        UiReadValue v;
        v.kind = UiReadValue::Kind::Signed;
        v.signed_number = value;
        return place(std::move(v));
    }
    bool number_unsigned(number_unsigned_t value)
    {
        UiReadValue v;
        v.kind = UiReadValue::Kind::Unsigned;
        v.unsigned_number = value;
        return place(std::move(v));
    }
    bool number_float(number_float_t value, string_t const&)
    {
        UiReadValue v;
        v.kind = UiReadValue::Kind::Float;
        v.float_number = value;
        return place(std::move(v));
    }
    bool string(string_t& value)
    {
        UiReadValue v;
        v.kind = UiReadValue::Kind::String;
        v.text = std::move(value);
        return place(std::move(v));
    }
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) { return open(UiReadValue::Kind::Object); }
    bool start_array(std::size_t) { return open(UiReadValue::Kind::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t& name)
    {
        open_.back()->members.push_back(UiReadMember{std::move(name), UiReadValue{}});
        return true;
    }
    bool parse_error(std::size_t position, std::string const&, nlohmann::detail::exception const& error)
    {
        if (done_) {
            failure = "trailing characters" + position_text(text_, position);
            return false;
        }
        // The parser's own words, without its "[json.exception...] parse error at ...: " lead.
        std::string_view message = error.what();
        if (auto column = message.find("column "); column != std::string_view::npos)
            if (auto colon = message.find(": ", column); colon != std::string_view::npos)
                message.remove_prefix(colon + 2);
        failure = std::string(message) + position_text(text_, position);
        return false;
    }

private:
    UiReadValue* slot()
    {
        if (open_.empty())
            return &root;
        auto* top = open_.back();
        if (top->kind == UiReadValue::Kind::Array)
            return &top->items.emplace_back();
        return &top->members.back().value;
    }
    bool place(UiReadValue value)
    {
        *slot() = std::move(value);
        done_ = open_.empty();
        return true;
    }
    bool open(UiReadValue::Kind kind)
    {
        if (open_.size() >= ui_text_depth_limit) {
            failure = "recursion limit exceeded" + position_text(text_, offset_of_level(text_, open_.size() + 1));
            return false;
        }
        auto* value = slot();
        value->kind = kind;
        open_.push_back(value);
        return true;
    }
    bool close()
    {
        open_.pop_back();
        done_ = open_.empty();
        return true;
    }

    std::string_view text_;
    std::vector<UiReadValue*> open_;
    bool done_ = false;
};

bool convert(nlohmann::json const& value, UiReadValue& out, std::size_t depth)
{
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
    case Type::null:
    case Type::discarded:
    case Type::binary: out.kind = UiReadValue::Kind::Null; return true;
    case Type::boolean:
        out.kind = UiReadValue::Kind::Boolean;
        out.boolean = value.get<bool>();
        return true;
    case Type::number_unsigned:
        out.kind = UiReadValue::Kind::Unsigned;
        out.unsigned_number = value.get<std::uint64_t>();
        return true;
    case Type::number_integer: {
        auto const number = value.get<std::int64_t>();
        if (number >= 0) {
            out.kind = UiReadValue::Kind::Unsigned;
            out.unsigned_number = static_cast<std::uint64_t>(number);
        } else {
            out.kind = UiReadValue::Kind::Signed;
            out.signed_number = number;
        }
        return true;
    }
    case Type::number_float:
        out.kind = UiReadValue::Kind::Float;
        out.float_number = value.get<double>();
        return true;
    case Type::string:
        out.kind = UiReadValue::Kind::String;
        out.text = value.get<std::string>();
        return true;
    case Type::array:
    case Type::object: break;
    }
    // A parsed value nests no deeper than the shell's parse limit; anything deeper was not made
    // by it and is refused before the walk can go deep.
    if (depth >= json_depth_limit)
        return false;
    if (value.is_array()) {
        out.kind = UiReadValue::Kind::Array;
        out.items.resize(value.size());
        std::size_t i = 0;
        for (auto const& item : value)
            if (!convert(item, out.items[i++], depth + 1))
                return false;
        return true;
    }
    out.kind = UiReadValue::Kind::Object;
    out.members.reserve(value.size());
    for (auto const& [name, member] : value.items()) {
        out.members.push_back(UiReadMember{name, UiReadValue{}});
        if (!convert(member, out.members.back().value, depth + 1))
            return false;
    }
    return true;
}

} // namespace

TextResult<UiReadValue> parse_ui_read_tree(std::string_view text)
{
    // Only whitespace may stand before the value; the parser would skip a byte-order mark.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected("expected value" + position_text(text, 1));
    TreeBuilder builder(text);
    bool parsed = false;
    try {
        parsed = sax_parse_json_text(text, builder);
    } catch (std::exception const& error) {
        return std::unexpected(std::string(error.what()));
    }
    if (!parsed)
        return std::unexpected(builder.failure.value_or("malformed JSON"));
    return std::move(builder.root);
}

TextResult<UiReadValue> make_ui_read_tree(nlohmann::json const& value)
{
    UiReadValue tree;
    if (!convert(value, tree, 0))
        return std::unexpected(std::string("recursion limit exceeded"));
    return tree;
}

nlohmann::json ui_read_tree_to_json(UiReadValue const& value)
{
    switch (value.kind) {
    case UiReadValue::Kind::Null: return nullptr;
    case UiReadValue::Kind::Boolean: return value.boolean;
    case UiReadValue::Kind::Unsigned: return value.unsigned_number;
    case UiReadValue::Kind::Signed: return value.signed_number;
    case UiReadValue::Kind::Float: return value.float_number;
    case UiReadValue::Kind::String: return value.text;
    case UiReadValue::Kind::Array: {
        auto array = nlohmann::json::array();
        for (auto const& item : value.items)
            array.push_back(ui_read_tree_to_json(item));
        return array;
    }
    case UiReadValue::Kind::Object: {
        auto object = nlohmann::json::object();
        for (auto const& [name, member] : value.members)
            object[name] = ui_read_tree_to_json(member);
        return object;
    }
    }
    return nullptr;
}

} // namespace tarvex::contracts::generative_ui
