#include "core/ordered_json.hpp"

#include "core/text.hpp"

#include <unordered_map>
#include <vector>

namespace tarvex {

namespace {

using Members = ordered_json::object_t::Container;

Members& members_of(ordered_json& object) { return object.get_ref<ordered_json::object_t&>(); }

// Builds the value from the parser's events without recursion. Containers stay where they are
// put while they are open: nothing is added to their parent until they close, so the pointers
// into it hold.
class OrderedBuilder {
public:
    using number_integer_t = ordered_json::number_integer_t;
    using number_unsigned_t = ordered_json::number_unsigned_t;
    using number_float_t = ordered_json::number_float_t;
    using string_t = ordered_json::string_t;
    using binary_t = ordered_json::binary_t;

    explicit OrderedBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

    ordered_json root;
    std::optional<JsonParseFailure> failure;

    bool null() { return place(ordered_json(nullptr)); }
    bool boolean(bool value) { return place(ordered_json(value)); }
    bool number_integer(number_integer_t value) { return place(ordered_json(value)); }
    bool number_unsigned(number_unsigned_t value) { return place(ordered_json(value)); }
    bool number_float(number_float_t value, string_t const&) { return place(ordered_json(value)); }
    bool string(string_t& value) { return place(ordered_json(std::move(value))); }
    bool binary(binary_t&)
    {
        failure = JsonParseFailure{JsonParseFailureKind::Malformed, "binary values are not JSON"};
        return false;
    }
    bool start_object(std::size_t) { return open(ordered_json::object()); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(ordered_json::array()); }
    bool end_array() { return close(); }

    bool key(string_t& name)
    {
        auto& frame = frames_.back();
        auto& members = members_of(*frame.value);
        auto const [at, added] = frame.places.try_emplace(name, members.size());
        if (added)
            members.emplace_back(std::move(name), nullptr);
        frame.element = &members[at->second].second;
        return true;
    }

    bool parse_error(std::size_t position, std::string const& token, nlohmann::detail::exception const& error)
    {
        failure = json_parse_error_failure(position, token, error);
        return false;
    }

private:
    struct Frame {
        ordered_json* value;
        std::unordered_map<std::string, std::size_t> places = {}; // objects: each key's member
        ordered_json* element = nullptr;                          // objects: where the member goes
    };

    ordered_json* slot(ordered_json value)
    {
        if (frames_.empty()) {
            root = std::move(value);
            return &root;
        }
        auto& top = frames_.back();
        if (top.value->is_array()) {
            top.value->push_back(std::move(value));
            return &top.value->back();
        }
        *top.element = std::move(value);
        return top.element;
    }
    bool place(ordered_json value)
    {
        slot(std::move(value));
        return true;
    }
    bool open(ordered_json container)
    {
        if (frames_.size() >= max_depth_) {
            failure = JsonParseFailure{JsonParseFailureKind::TooDeep, nesting_limit_text(max_depth_)};
            return false;
        }
        frames_.push_back(Frame{slot(std::move(container))});
        return true;
    }
    bool close()
    {
        frames_.pop_back();
        return true;
    }

    std::size_t max_depth_;
    std::vector<Frame> frames_;
};

} // namespace

std::expected<ordered_json, JsonParseFailure> parse_ordered_json_text(std::string_view text, JsonParseOptions options)
{
    std::string replaced;
    if (options.lone_surrogates == LoneSurrogates::Replace) {
        replaced = replace_lone_surrogate_escapes(text);
        text = replaced;
    }
    OrderedBuilder builder(options.max_depth);
    bool parsed = false;
    try {
        parsed = sax_parse_json_text(text, builder);
    } catch (std::exception const& error) {
        return std::unexpected(JsonParseFailure{JsonParseFailureKind::Malformed, malformed_json_text(error.what())});
    }
    if (!parsed) {
        if (builder.failure)
            return std::unexpected(std::move(*builder.failure));
        return std::unexpected(JsonParseFailure{JsonParseFailureKind::Malformed, "malformed JSON"});
    }
    return std::move(builder.root);
}

void append_new_member(ordered_json& object, std::string key, ordered_json value)
{
    if (!object.is_object())
        object = ordered_json::object();
    members_of(object).emplace_back(std::move(key), std::move(value));
}

} // namespace tarvex
