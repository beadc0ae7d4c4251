// Reading a few paths of JSON text without building the document: one pass over plain texts
// that checks the whole grammar, and the parser's events for anything unusual.

#include "core/json_read.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/text.hpp"

namespace tarvex {

namespace {

// The bytes of eight (loaded little-endian) that are a quote, a backslash, a control character or
// 0x80 and over, each marked by its high bit; the lowest mark is always a true one.
constexpr std::uint64_t unplain_bytes(std::uint64_t word)
{
    return bytes_equal_to(word, '"') | bytes_equal_to(word, '\\') | bytes_under(word, 0x20) |
           (word & 0x8080808080808080ull);
}

// The first byte from `at` that ends a run of plain string bytes (a quote, a backslash, a control
// character or 0x80 and over), or the text's end.
std::size_t plain_run_end(std::string_view text, std::size_t at)
{
    // Eight at a time, straight to the word that holds the end.
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + at, 8);
        auto const marks = unplain_bytes(word);
        if (marks == 0)
            continue;
        if constexpr (std::endian::native == std::endian::little)
            return at + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
        break;
    }
    for (; at < text.size(); ++at) {
        auto const c = static_cast<unsigned char>(text[at]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
            break;
    }
    return at;
}

// read_json_paths without the parser: one pass that validates the whole text as the parser does
// and decodes only what a path reaches. It accepts nothing the parser would refuse; a value at a
// path's end that it cannot build exactly as the parser does (a number with an exponent or many
// digits) makes it give up, and the parser then decides. It walks the set's tree of steps: a
// value no path reaches is only checked, a value at a path's end is built as it is read, or, for
// find_json_paths, only checked and its place kept.
class PlainPathScanner {
public:
    using Node = JsonPathSet::Node;

    PlainPathScanner(std::string_view text, JsonPathSet const& paths, std::span<std::optional<json>> out,
                     std::size_t max_depth)
        : text_(text), nodes_(paths.nodes()), out_(out), max_depth_(max_depth)
    {
    }
    // The values at the paths' ends are checked and their text kept where it stands, not built.
    PlainPathScanner(std::string_view text, JsonPathSet const& paths, std::span<std::string_view> spans,
                     std::size_t max_depth)
        : text_(text), nodes_(paths.nodes()), spans_(spans), max_depth_(max_depth)
    {
    }

    // The whole value, built as the parser builds it.
    PlainPathScanner(std::string_view text, std::size_t max_depth)
        : text_(text), nodes_(no_nodes()), max_depth_(max_depth)
    {
    }

    // False: the text is left to the parser.
    // The parser's rules for the text around the value: a leading byte-order mark is passed over,
    // and only white space follows the value.
    bool run()
    {
        if (text_.starts_with("\xEF\xBB\xBF"))
            at_ = 3;
        skip_space();
        if (!follow(0, &nodes_.front()))
            return false;
        skip_space();
        return at_ == text_.size();
    }

    // The whole text's value; false: the text is left to the parser.
    bool run(json& whole)
    {
        if (text_.starts_with("\xEF\xBB\xBF"))
            at_ = 3;
        skip_space();
        if (!build(0, whole))
            return false;
        skip_space();
        return at_ == text_.size();
    }

private:
    static std::vector<Node> const& no_nodes()
    {
        static std::vector<Node> const none;
        return none;
    }

    template <class F>
    static void for_each(std::uint64_t mask, F f)
    {
        for (; mask != 0; mask &= mask - 1)
            f(static_cast<std::size_t>(std::countr_zero(mask)));
    }

    bool more() const { return at_ < text_.size(); }
    char peek() const { return text_[at_]; }
    void skip_space()
    {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++at_;
    }
    // The next structural character after white space, or 0 at the end.
    char next_mark()
    {
        skip_space();
        return more() ? peek() : '\0';
    }

    // The value at the parser's place, inside `depth` containers, reached by `node` (none: no
    // path goes through it).
    bool follow(std::size_t depth, Node const* node)
    {
        if (node == nullptr)
            return skip(depth);
        if (node->ends != 0 && !spans_.empty()) {
            auto const start = at_;
            if (!skip(depth))
                return false;
            auto const span = std::string_view(text_.data() + start, at_ - start);
            for_each(node->ends, [&](std::size_t p) { spans_[p] = span; });
            written_ |= node->ends;
            return true;
        }
        if (node->ends != 0) {
            json value;
            if (!build(depth, value))
                return false;
            auto last = std::bit_width(node->ends) - 1;
            for_each(node->ends & ~(std::uint64_t{1} << last), [&](std::size_t p) { out_[p] = value; });
            out_[last] = std::move(value);
            written_ |= node->ends;
            return true;
        }
        if (!more())
            return false;
        switch (peek()) {
        case '{':
            return members(depth, [&](std::string_view key) {
                auto const* child = child_named(*node, key);
                // A member named again replaces what its first writing held.
                if (child != nullptr && (child->reached & written_) != 0) {
                    for_each(child->reached & written_, [&](std::size_t p) { forget(p); });
                    written_ &= ~child->reached;
                }
                return follow(depth + 1, child);
            });
        case '[':
            return elements(depth, [&](std::size_t position) { return follow(depth + 1, child_at(*node, position)); });
        default: return skip(depth);
        }
    }

    void forget(std::size_t path)
    {
        if (spans_.empty())
            out_[path].reset();
        else
            spans_[path] = {};
    }

    // Names are short: a plain loop compares them sooner than a call would.
    static bool same_name(std::string_view a, std::string_view b)
    {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i])
                return false;
        return true;
    }

    Node const* child_named(Node const& node, std::string_view key) const
    {
        for (auto i = node.first_child; i < node.first_child + node.child_count; ++i) {
            auto const& name = nodes_[i].key;
            if (!nodes_[i].is_index && same_name(name, key))
                return &nodes_[i];
        }
        return nullptr;
    }
    Node const* child_at(Node const& node, std::size_t position) const
    {
        for (auto i = node.first_child; i < node.first_child + node.child_count; ++i)
            if (nodes_[i].is_index && nodes_[i].index == position)
                return &nodes_[i];
        return nullptr;
    }

    // A value no path reaches: checked, never built.
    bool skip(std::size_t depth)
    {
        if (!more())
            return false;
        switch (peek()) {
        case '{': return members(depth, [&](std::string_view) { return skip(depth + 1); });
        case '[': return elements(depth, [&](std::size_t) { return skip(depth + 1); });
        case '"': return string(nullptr);
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: return number(nullptr);
        }
    }

    // A value at a path's end, built as the parser would build it.
    bool build(std::size_t depth, json& into)
    {
        if (!more())
            return false;
        switch (peek()) {
        case '{': {
            into = json::object();
            auto& object = into.get_ref<json::object_t&>();
            return members(depth, [&](std::string_view key) {
                // Taken before the value: a name read inside it may reuse the buffer.
                std::string name(key);
                json member;
                if (!build(depth + 1, member))
                    return false;
                object.insert_or_assign(std::move(name), std::move(member)); // the last one stands
                return true;
            });
        }
        case '[': {
            into = json::array();
            auto& array = into.get_ref<json::array_t&>();
            return elements(depth, [&](std::size_t) { return build(depth + 1, array.emplace_back()); });
        }
        case '"':
            into = json::string_t();
            return string(&into.get_ref<json::string_t&>());
        case 't': into = true; return literal("true");
        case 'f': into = false; return literal("false");
        case 'n': into = nullptr; return literal("null");
        default: return number(&into);
        }
    }

    // The members of the object at the parser's place, each value read by read_member(name)
    // where it stands. The name may live in a buffer that the next name read reuses.
    template <class ReadMember>
    bool members(std::size_t depth, ReadMember read_member)
    {
        if (depth >= max_depth_)
            return false;
        ++at_;
        if (next_mark() == '}') {
            ++at_;
            return true;
        }
        while (true) {
            if (next_mark() != '"')
                return false;
            std::string_view key;
            if (!key_text(key))
                return false;
            if (next_mark() != ':')
                return false;
            ++at_;
            skip_space();
            if (!read_member(key))
                return false;
            auto const mark = next_mark();
            ++at_;
            if (mark == '}')
                return true;
            if (mark != ',')
                return false;
        }
    }

    // The elements of the array at the parser's place, each read by read_element(position).
    template <class ReadElement>
    bool elements(std::size_t depth, ReadElement read_element)
    {
        if (depth >= max_depth_)
            return false;
        ++at_;
        if (next_mark() == ']') {
            ++at_;
            return true;
        }
        for (std::size_t position = 0;; ++position) {
            skip_space();
            if (!read_element(position))
                return false;
            auto const mark = next_mark();
            ++at_;
            if (mark == ']')
                return true;
            if (mark != ',')
                return false;
        }
    }

    bool literal(std::string_view word)
    {
        if (text_.substr(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }

    // Integers and plain decimals of up to 18 digits: every one of them is read exactly as the
    // parser reads it.
    bool number(json* into)
    {
        auto const begin = at_;
        bool negative = false;
        if (more() && peek() == '-') {
            negative = true;
            ++at_;
        }
        auto digits = [&] {
            std::size_t count = 0;
            while (more() && peek() >= '0' && peek() <= '9') {
                ++at_;
                ++count;
            }
            return count;
        };
        auto const whole_start = at_;
        auto whole = digits();
        if (whole == 0 || (whole > 1 && text_[whole_start] == '0'))
            return false;
        std::size_t fraction = 0;
        bool is_float = false;
        if (more() && peek() == '.') {
            ++at_;
            is_float = true;
            fraction = digits();
            if (fraction == 0)
                return false;
        }
        bool exponent = false;
        if (more() && (peek() == 'e' || peek() == 'E')) {
            // Read exactly only by the parser; passed over here.
            if (into != nullptr)
                return false;
            exponent = true;
            ++at_;
            if (more() && (peek() == '+' || peek() == '-'))
                ++at_;
            if (digits() == 0)
                return false;
        }
        if (into == nullptr) {
            // The parser refuses a number whose value overflows a double.
            if (!exponent && whole + fraction <= 18)
                return true;
            return std::isfinite(std::strtod(std::string(text_.substr(begin, at_ - begin)).c_str(), nullptr));
        }
        if (whole + fraction > 18)
            return false;
        auto const number_text = text_.substr(begin, at_ - begin);
        if (is_float) {
            *into = std::strtod(std::string(number_text).c_str(), nullptr);
            return true;
        }
        // At most 18 digits: every such integer fits both forms exactly.
        if (negative) {
            json::number_integer_t value = 0;
            std::from_chars(number_text.data(), number_text.data() + number_text.size(), value);
            *into = value;
        } else {
            json::number_unsigned_t value = 0;
            std::from_chars(number_text.data(), number_text.data() + number_text.size(), value);
            *into = value;
        }
        return true;
    }

    std::optional<std::uint32_t> hex4()
    {
        if (at_ + 4 > text_.size())
            return std::nullopt;
        std::uint32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            auto digit = hex_digit_value(text_[at_++]);
            if (digit < 0)
                return std::nullopt;
            unit = unit * 16 + static_cast<std::uint32_t>(digit);
        }
        return unit;
    }

    // A member's name: where it stands when it has no escape, else decoded into key_.
    bool key_text(std::string_view& key)
    {
        auto const start = at_;
        // Most names are one plain run up to their closing quote.
        if (auto const end = plain_run_end(text_, start + 1); end < text_.size() && text_[end] == '"') {
            key = std::string_view(text_.data() + start + 1, end - start - 1);
            at_ = end + 1;
            return true;
        }
        escaped_ = false;
        if (!string(nullptr))
            return false;
        if (!escaped_) {
            key = std::string_view(text_.data() + start + 1, at_ - start - 2);
            return true;
        }
        at_ = start;
        key_.clear();
        if (!string(&key_))
            return false;
        key = key_;
        return true;
    }

    // A string at the parser's place, decoded into `out` when given.
    bool string(std::string* out)
    {
        ++at_;
        auto const string_start = at_;
        auto run_start = at_;
        bool high_bytes = false;
        auto flush = [&] {
            if (out)
                out->append(text_.data() + run_start, at_ - run_start);
        };
        while (true) {
            // Runs of plain characters are passed over without a look at each by the cases below.
            at_ = plain_run_end(text_, at_);
            if (!more())
                return false;
            auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                flush();
                ++at_;
                break;
            }
            if (c < 0x20)
                return false;
            if (c >= 0x80) {
                high_bytes = true;
                ++at_;
                continue;
            }
            escaped_ = true;
            flush();
            ++at_;
            if (!more())
                return false;
            auto escape = peek();
            ++at_;
            char plain = 0;
            switch (escape) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                auto unit = hex4();
                if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF))
                    return false;
                std::uint32_t code = *unit;
                if (*unit >= 0xD800 && *unit <= 0xDBFF) {
                    if (text_.substr(at_, 2) != "\\u")
                        return false;
                    at_ += 2;
                    auto low = hex4();
                    if (!low || *low < 0xDC00 || *low > 0xDFFF)
                        return false;
                    code = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
                }
                if (out)
                    append_utf8(*out, code);
                break;
            }
            default:
                return false;
            }
            if (plain != 0 && out)
                *out += plain;
            run_start = at_;
        }
        // Escapes are ASCII, so the raw text is valid UTF-8 exactly when the string is.
        return !high_bytes || is_valid_utf8(text_.substr(string_start, at_ - 1 - string_start));
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::vector<Node> const& nodes_;
    std::span<std::optional<json>> out_;
    std::span<std::string_view> spans_;
    std::size_t max_depth_;
    std::string key_;
    bool escaped_ = false;      // the last string read held an escape
    std::uint64_t written_ = 0; // the paths whose value is set
};

// Follows the parser's events along the paths asked for and builds only the values found at
// their ends. A frame stands for each open container; its mask holds the paths that every step
// so far has followed.
class PathReader {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    PathReader(std::span<JsonPath const> paths, std::span<std::optional<json>> out, std::size_t max_depth)
        : paths_(paths), out_(out), max_depth_(max_depth)
    {
    }

    std::optional<JsonParseFailure> failure;

    bool null() { return scalar([] { return json(nullptr); }); }
    bool boolean(bool value) { return scalar([&] { return json(value); }); }
    bool number_integer(number_integer_t value) { return scalar([&] { return json(value); }); }
    bool number_unsigned(number_unsigned_t value) { return scalar([&] { return json(value); }); }
    bool number_float(number_float_t value, string_t const&) { return scalar([&] { return json(value); }); }
    bool string(string_t& value) { return scalar([&] { return json(std::move(value)); }); }
    bool binary(binary_t&)
    {
        failure = JsonParseFailure{JsonParseFailureKind::Malformed, "binary values are not JSON"};
        return false;
    }
    bool start_object(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(true); }
    bool end_array() { return close(); }

    bool key(string_t& name)
    {
        auto& top = frames_.back();
        if (top.built) {
            top.element = &(*top.built)[name];
            return true;
        }
        auto const step = frames_.size() - 1;
        top.member = 0;
        for_each(top.mask, [&](std::size_t p) {
            auto const& at = paths_[p][step];
            if (!at.is_index && at.key == name)
                top.member |= bit(p);
        });
        // A member written again replaces what its first writing held.
        for_each(top.member, [&](std::size_t p) { out_[p].reset(); });
        return true;
    }

    bool parse_error(std::size_t position, std::string const& token, nlohmann::detail::exception const& error)
    {
        failure = json_parse_error_failure(position, token, error);
        return false;
    }

private:
    struct Frame {
        bool array = false;
        std::uint64_t mask = 0;      // paths followed to this container
        std::size_t next_index = 0;  // arrays: the position of the next element
        std::uint64_t member = 0;    // objects: the paths the member being read follows
        json* built = nullptr;       // inside a value being kept: the container itself
        json* element = nullptr;     // ... and, in an object, where its member goes
    };

    static std::uint64_t bit(std::size_t p) { return std::uint64_t{1} << p; }
    template <class F>
    static void for_each(std::uint64_t mask, F f)
    {
        for (std::size_t p = 0; mask != 0; ++p, mask >>= 1)
            if (mask & 1)
                f(p);
    }

    // The paths that the value at the parser's place follows (its last step included).
    std::uint64_t here()
    {
        if (frames_.empty())
            return 0;
        auto& top = frames_.back();
        if (!top.array)
            return top.member;
        auto const step = frames_.size() - 1;
        auto const position = top.next_index++;
        std::uint64_t followed = 0;
        for_each(top.mask, [&](std::size_t p) {
            auto const& at = paths_[p][step];
            if (at.is_index && at.index == position)
                followed |= bit(p);
        });
        return followed;
    }

    // The paths of `followed` that end at the parser's place.
    std::uint64_t ending(std::uint64_t followed) const
    {
        std::uint64_t ends = 0;
        for_each(followed, [&](std::size_t p) {
            if (paths_[p].size() == frames_.size())
                ends |= bit(p);
        });
        return ends;
    }

    // Where a value goes inside a value being kept.
    json* slot(json value)
    {
        auto& top = frames_.back();
        if (top.array) {
            top.built->push_back(std::move(value));
            return &top.built->back();
        }
        *top.element = std::move(value);
        return top.element;
    }

    template <class Make>
    bool scalar(Make make)
    {
        if (!frames_.empty() && frames_.back().built) {
            slot(make());
            return true;
        }
        auto ends = ending(here());
        for_each(ends, [&](std::size_t p) { out_[p] = make(); });
        return true;
    }

    bool open(bool array)
    {
        if (frames_.size() >= max_depth_) {
            failure = JsonParseFailure{JsonParseFailureKind::TooDeep, nesting_limit_text(max_depth_)};
            return false;
        }
        Frame frame;
        frame.array = array;
        json container = array ? json::array() : json::object();
        if (!frames_.empty() && frames_.back().built) {
            frame.built = slot(std::move(container));
        } else if (frames_.empty()) {
            frame.mask = paths_.size() == max_json_paths ? ~std::uint64_t{0} : bit(paths_.size()) - 1;
        } else {
            auto followed = here();
            auto ends = ending(followed);
            if (ends != 0) {
                kept_ = std::move(container);
                kept_paths_ = ends;
                kept_depth_ = frames_.size();
                frame.built = &kept_;
            } else {
                frame.mask = followed;
            }
        }
        frames_.push_back(frame);
        return true;
    }

    bool close()
    {
        frames_.pop_back();
        if (kept_paths_ != 0 && frames_.size() == kept_depth_) {
            for_each(kept_paths_, [&](std::size_t p) { out_[p] = kept_; });
            kept_paths_ = 0;
        }
        return true;
    }

    std::span<JsonPath const> paths_;
    std::span<std::optional<json>> out_;
    std::size_t max_depth_;
    std::vector<Frame> frames_;
    json kept_;                   // the container being kept, while it is open
    std::uint64_t kept_paths_ = 0; // the paths that end at it
    std::size_t kept_depth_ = 0;   // the number of containers around it
};

} // namespace

JsonPathSet::JsonPathSet(std::span<JsonPath const> paths) : paths_(paths.begin(), paths.end())
{
    assert(paths.size() <= max_json_paths);
    // The tree is built breadth first, so that the children of each node stand together.
    nodes_.emplace_back();
    nodes_.front().reached = paths.size() == max_json_paths ? ~std::uint64_t{0} : (std::uint64_t{1} << paths.size()) - 1;
    for (std::size_t at = 0; at < nodes_.size(); ++at) {
        auto const depth = nodes_[at].depth;
        auto const reached = nodes_[at].reached;
        nodes_[at].first_child = nodes_.size();
        for (std::size_t p = 0; p < paths.size(); ++p) {
            if (!(reached & (std::uint64_t{1} << p)))
                continue;
            assert(!paths[p].empty());
            if (paths[p].size() == depth) {
                nodes_[at].ends |= std::uint64_t{1} << p;
                continue;
            }
            auto const& step = paths[p][depth];
            auto child = nodes_.begin() + static_cast<std::ptrdiff_t>(nodes_[at].first_child);
            for (; child != nodes_.end(); ++child)
                if (child->is_index == step.is_index && (step.is_index ? child->index == step.index : child->key == step.key))
                    break;
            if (child == nodes_.end()) {
                Node added;
                added.is_index = step.is_index;
                added.index = step.index;
                added.key = std::string(step.key);
                added.depth = depth + 1;
                nodes_.push_back(std::move(added));
                child = nodes_.end() - 1;
                ++nodes_[at].child_count;
            }
            child->reached |= std::uint64_t{1} << p;
        }
        // No path may be the start of another.
        assert(nodes_[at].ends == 0 || nodes_[at].child_count == 0);
    }
}

std::optional<json> read_plain_json(std::string_view text, std::size_t max_depth)
{
    json whole;
    if (!PlainPathScanner(text, max_depth).run(whole))
        return std::nullopt;
    return whole;
}

std::expected<void, JsonParseFailure> read_json_paths(std::string_view text, std::span<JsonPath const> paths,
                                                     std::span<std::optional<json>> out, std::size_t max_depth)
{
    return read_json_paths(text, JsonPathSet(paths), out, max_depth);
}

std::expected<void, JsonParseFailure> read_json_paths(std::string_view text, JsonPathSet const& paths,
                                                     std::span<std::optional<json>> out, std::size_t max_depth)
{
    assert(out.size() >= paths.size());
    for (auto& value : out)
        value.reset();
    if (PlainPathScanner(text, paths, out, max_depth).run())
        return {};
    for (auto& value : out)
        value.reset();
    PathReader reader(paths.paths(), out, max_depth);
    bool parsed = false;
    try {
        parsed = sax_parse_json_text(text, reader);
    } catch (std::exception const& error) {
        parsed = false;
        reader.failure = JsonParseFailure{JsonParseFailureKind::Malformed, error.what()};
    }
    if (!parsed) {
        for (auto& value : out)
            value.reset();
        if (reader.failure)
            return std::unexpected(std::move(*reader.failure));
        return std::unexpected(JsonParseFailure{JsonParseFailureKind::Malformed, "malformed JSON"});
    }
    return {};
}

std::expected<void, JsonParseFailure> find_json_paths(std::string_view text, JsonPathSet const& paths,
                                                     std::span<std::string_view> out, std::size_t max_depth)
{
    assert(out.size() >= paths.size());
    std::fill(out.begin(), out.end(), std::string_view());
    if (PlainPathScanner(text, paths, out, max_depth).run())
        return {};
    std::fill(out.begin(), out.end(), std::string_view());
    // The scanner reads the whole grammar, so the text is not JSON; the parser says why.
    auto parsed = parse_json_text(text, JsonParseOptions{.max_depth = max_depth});
    if (!parsed)
        return std::unexpected(std::move(parsed).error());
    assert(false && "the scanner refused JSON that the parser reads");
    return std::unexpected(JsonParseFailure{JsonParseFailureKind::Malformed, "unreadable JSON"});
}

namespace {

constexpr auto no_place = std::string_view::npos;

} // namespace

bool JsonPathFinder::same_shape(std::string_view text) const
{
    if (shape_.empty())
        return false;
    auto const shape = std::string_view(shape_);
    auto const suffix = shape.substr(close_);
    if (text.size() < open_ + suffix.size() || !text.starts_with(shape.substr(0, open_)) || !text.ends_with(suffix))
        return false;
    // Characters that cannot end the string or change how it reads: no quote, backslash or control
    // character, and UTF-8 as the scanner would demand.
    auto const middle = text.substr(open_, text.size() - open_ - suffix.size());
    bool high_bytes = false;
    for (std::size_t at = plain_run_end(middle, 0); at < middle.size(); at = plain_run_end(middle, at + 1)) {
        if (static_cast<unsigned char>(middle[at]) < 0x80)
            return false;
        high_bytes = true;
    }
    return !high_bytes || is_valid_utf8(middle);
}

void JsonPathFinder::keep_shape(std::string_view text, std::span<std::string_view const> found)
{
    // The string found last in the text is the one most likely to vary: events name their kind
    // first and carry their text at the end.
    std::size_t varying = no_place;
    for (std::size_t p = 0; p < paths_.size(); ++p)
        if (found[p].size() >= 2 && found[p].front() == '"' &&
            (varying == no_place || found[p].data() > found[varying].data()))
            varying = p;
    if (varying == no_place) {
        shape_.clear();
        return;
    }
    shape_.assign(text);
    auto const offset = [&](std::string_view span) { return static_cast<std::size_t>(span.data() - text.data()); };
    open_ = offset(found[varying]) + 1;
    close_ = open_ + found[varying].size() - 2;
    places_.clear();
    for (std::size_t p = 0; p < paths_.size(); ++p)
        if (!found[p].empty())
            places_.push_back({p, offset(found[p]), offset(found[p]) + found[p].size()});
}

std::expected<void, JsonParseFailure> JsonPathFinder::find(std::string_view text, std::span<std::string_view> out)
{
    assert(out.size() >= paths_.size());
    if (same_shape(text)) {
        // Places after the string's start move by the change of its length; those before stay.
        auto const grown = text.size() - shape_.size(); // modulo 2^64, as the sums below are
        auto const moved = [&](std::size_t at) { return at < open_ ? at : at + grown; };
        std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(paths_.size()), std::string_view());
        for (auto const& place : places_) {
            auto const start = moved(place.start);
            out[place.path] = std::string_view(text.data() + start, moved(place.end) - start);
        }
        return {};
    }
    auto found = find_json_paths(text, paths_, out, max_depth_);
    if (found)
        keep_shape(text, out);
    else
        shape_.clear();
    return found;
}

bool json_string_into(std::string_view raw, std::string& out)
{
    if (raw.size() < 2 || raw.front() != '"')
        return false;
    auto const inside = std::string_view(raw.data() + 1, raw.size() - 2);
    if (inside.find('\\') == std::string_view::npos) {
        out.assign(inside);
        return true;
    }
    // Escapes are rare in what is read this way: the parser decodes them.
    auto parsed = parse_json_text(raw);
    if (!parsed || !parsed->is_string())
        return false;
    out = std::move(parsed->get_ref<std::string&>());
    return true;
}

std::optional<std::string> json_string_of(std::string_view raw)
{
    std::string text;
    if (!json_string_into(raw, text))
        return std::nullopt;
    return text;
}

bool json_string_is(std::string_view raw, std::string_view value)
{
    if (raw.size() < 2 || raw.front() != '"')
        return false;
    auto const inside = raw.substr(1, raw.size() - 2);
    if (inside.find('\\') == std::string_view::npos)
        return inside == value;
    return json_string_of(raw) == value;
}

json json_value_of(std::string_view raw)
{
    if (raw.empty())
        return json();
    auto parsed = parse_json_text(raw);
    return parsed ? std::move(*parsed) : json();
}

} // namespace tarvex
