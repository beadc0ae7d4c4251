// Reading JSON values into records: the typed value readers, the texts of their failures and
// the record reader with its rules for missing, repeated and unknown members.

#include "core/json_read.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "core/text.hpp"

namespace tarvex {

// Deep equality that is stricter about numbers than the library's own operator==: the integer 1
// and the float 1.0 differ here, while a signed and an unsigned 1 count as equal. Arrays and
// objects recurse through this function, so the rule holds at every depth.
bool json_same_value(json const& a, json const& b)
{
    if (a.is_number_integer() || b.is_number_integer()) // signed and unsigned alike
        return a.is_number_integer() && b.is_number_integer() && a == b;
    // Integers have been settled above, so a pair that passes this test shares one type, and a
    // float can only meet another float.
    if (a.type() != b.type())
        return false;
    if (a.is_array()) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_same_value(a[i], b[i]))
                return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size())
            return false;
        // The two iterators walk in step, which works because both objects iterate in the same key
        // order. The size check keeps the second one from running past its end.
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
            if (ia.key() != ib.key() || !json_same_value(ia.value(), ib.value()))
                return false;
        return true;
    }
    return a == b;
}

// How much of a string value a failure text quotes.
constexpr std::size_t quoted_string_bytes = 256;

std::string describe_json_value(json const& value)
{
    // There is no default case, so a compiler can warn about an unlisted type. The return after
    // the switch serves only a value outside the enumeration.
    switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    // A string answer of megabytes is named by its beginning.
    case json::value_t::string: return fmt::format("string {}", bounded_excerpt(value.dump(), quoted_string_bytes));
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    // Integers above the signed 64-bit maximum need the unsigned getter to print correctly. The
    // text says "integer" either way, as the storage form means nothing to a reader.
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    // dump() keeps the fraction mark, so 1.0 prints as `1.0` and can be told from the integer 1.
    case json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: return "discarded value";
    }
    return "value";
}

// For a value of the wrong JSON kind. A value of the right kind that is out of bounds goes to
// invalid_value_text, as in "invalid value: integer `-1`, expected u32".
std::string invalid_type_text(json const& value, std::string_view expected)
{
    return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

std::string invalid_value_text(json const& value, std::string_view expected)
{
    return fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected);
}

JsonReadResult<std::string> JsonRead<std::string>::read(json const& value)
{
    if (!value.is_string())
        return std::unexpected(invalid_type_text(value, "a string"));
    return value.get<std::string>();
}

namespace {

// The text of a path from outside: a string that holds no NUL.
JsonReadResult<std::string> path_text(json const& value)
{
    auto text = TRY(JsonRead<std::string>::read(value));
    // System calls end a path at its first NUL, so text holding one would name a different file
    // from the one written in the JSON.
    if (!is_path_text(text))
        return std::unexpected(invalid_value_text(value, "a path without a NUL byte"));
    return text;
}

} // namespace

JsonReadResult<std::filesystem::path> JsonRead<std::filesystem::path>::read(json const& value)
{
    auto text = TRY(path_text(value));
    auto path = user_path(text, PathUse::Read);
    if (!path)
        return std::unexpected(path.error().message());
    // The explicit move is needed because a dereferenced result is not moved implicitly on return.
    return std::move(*path);
}

JsonReadResult<PathToWrite> JsonRead<PathToWrite>::read(json const& value)
{
    // Only the kind and the NUL rule are checked here. The text is carried on without a call to
    // user_path, unlike in the reader for paths to read.
    auto text = TRY(path_text(value));
    return PathToWrite{std::move(text)};
}

JsonReadResult<bool> JsonRead<bool>::read(json const& value)
{
    if (!value.is_boolean())
        return std::unexpected(invalid_type_text(value, "a boolean"));
    return value.get<bool>();
}

namespace {

// Range-checked conversion shared by the integer readers. For u32, 4294967295 passes and
// 4294967296 is an invalid value. A float such as 3.0 is an invalid type, never rounded.
template <class T>
JsonReadResult<T> read_integer(json const& value, std::string_view expected)
{
    // This test must come first, since is_number_integer() is also true for unsigned values, and
    // reading a large one as signed would change it.
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return std::unexpected(invalid_value_text(value, expected));
        return static_cast<T>(number);
    }
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            // The sign is tested before the cast: -1 as an unsigned 64-bit number is
            // 18446744073709551615, which would pass the maximum check for u64.
            if (number < 0)
                return std::unexpected(invalid_value_text(value, expected));
            if (static_cast<std::uint64_t>(number) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return std::unexpected(invalid_value_text(value, expected));
        } else {
            if (number < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                number > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                return std::unexpected(invalid_value_text(value, expected));
        }
        return static_cast<T>(number);
    }
    return std::unexpected(invalid_type_text(value, expected));
}

} // namespace

JsonReadResult<std::uint32_t> JsonRead<std::uint32_t>::read(json const& value)
{
    return read_integer<std::uint32_t>(value, "u32");
}

JsonReadResult<std::uint64_t> JsonRead<std::uint64_t>::read(json const& value)
{
    return read_integer<std::uint64_t>(value, "u64");
}

JsonReadResult<std::int64_t> JsonRead<std::int64_t>::read(json const& value)
{
    return read_integer<std::int64_t>(value, "i64");
}

JsonReadResult<std::vector<std::string>> JsonRead<std::vector<std::string>>::read(json const& value)
{
    if (!value.is_array())
        return std::unexpected(invalid_type_text(value, "a sequence"));
    std::vector<std::string> items;
    items.reserve(value.size());
    for (auto const& item : value) {
        // The first item that is not a string ends the read, and its failure is returned as it is,
        // without the item's index. An empty array gives an empty vector.
        auto text = JsonRead<std::string>::read(item);
        if (!text)
            return std::unexpected(std::move(text).error());
        items.push_back(std::move(*text));
    }
    return items;
}

// Has the parameters that member_text passes to its rule, and drops the first two so that the
// reason stands alone.
std::string member_reason_only(std::string_view, std::string_view, std::string_view reason) { return std::string(reason); }

std::string unknown_field_text(std::string_view key, std::span<std::string_view const> known)
{
    if (known.empty())
        return fmt::format("unknown field `{}`, there are no fields", key);
    if (known.size() == 1)
        return fmt::format("unknown field `{}`, expected `{}`", key, known[0]);
    if (known.size() == 2)
        return fmt::format("unknown field `{}`, expected `{}` or `{}`", key, known[0], known[1]);
    std::string listed;
    for (auto const& name : known)
        listed += fmt::format("{}`{}`", listed.empty() ? "" : ", ", name);
    return fmt::format("unknown field `{}`, expected one of {}", key, listed);
}

// Must run before members are looked up: it fills the key list from which note_fault takes
// positions, and then checks for unknown keys.
void JsonRecordReader::start()
{
    if (written_order()) {
        // A document remembers its outermost object's keys as written; any other object is read
        // in its key order.
        if (where_.empty() && !document_->root_keys.empty() && object_ == &document_->root)
            written_.assign(document_->root_keys.begin(), document_->root_keys.end());
        else
            for (auto const& member : object_->items())
                written_.push_back(member.key());
    }
    // A value that is not an object is passed over without a failure from this check.
    if (rules_.unknown_keys != JsonRecordRules::UnknownKeys::Refuse || !object_->is_object())
        return;
    auto const& known = rules_.known_keys;
    auto refuse = [&](std::string_view key, std::size_t occurrence) {
        auto text = rules_.unknown_text ? rules_.unknown_text(key, known) : unknown_field_text(key, known);
        note_fault(key, std::move(text), occurrence);
    };
    auto is_known = [&](std::string_view key) { return std::find(known.begin(), known.end(), key) != known.end(); };
    if (written_order()) {
        // The first unknown key in the list stands earliest, so later ones could not replace it
        // and the search stops.
        for (auto const& key : written_)
            if (!is_known(key))
                return refuse(key, 0);
        return;
    }
    // Outside written order an unknown key becomes the failure at once, and find then returns null
    // for every member.
    for (auto const& member : object_->items())
        if (!is_known(member.key()))
            return fail(rules_.unknown_text ? rules_.unknown_text(member.key(), known)
                                            : unknown_field_text(member.key(), known));
}

// Null can mean an absent member or a reader that has already failed, so a caller learns which
// from error().
json const* JsonRecordReader::find(std::string_view key)
{
    if (failure_)
        return nullptr;
    auto found = object_->find(std::string(key));
    if (found == object_->end())
        return nullptr;
    // The parsed object holds one value per key, so repetition has to be asked of the document.
    // Occurrence 1 places the fault at the second appearance.
    if (document_->repeated(where_, key)) {
        // In written order the first value is still read: a fault of its own may stand earlier.
        note_fault(key, fmt::format("duplicate field `{}`", key), 1);
        if (!written_order())
            return nullptr;
    }
    return &*found;
}

// In written order this keeps the fault that stands earliest in the text, whatever order the calls
// come in. With keys a, b, a, a duplicate a sits at position 2, so an unknown b at position 1
// replaces it.
void JsonRecordReader::note_fault(std::string_view key, std::string text, std::size_t occurrence)
{
    if (!written_order()) {
        if (!failure_)
            failure_ = std::move(text);
        return;
    }
    // A key without the requested occurrence keeps this position past the end and ranks behind
    // every fault that was located.
    std::size_t position = written_.size();
    // The counter advances only on a matching key. For a, b, a and occurrence 1, index 0 raises it
    // to 1 and index 2 then matches.
    for (std::size_t i = 0, seen = 0; i < written_.size(); ++i)
        if (written_[i] == key && seen++ == occurrence) {
            position = i;
            break;
        }
    // The strict comparison lets the first fault noted at a position stand.
    if (!written_fault_ || position < written_fault_->first)
        written_fault_.emplace(position, std::move(text));
}

JsonDocument const& JsonRecordReader::no_document()
{
    static JsonDocument const empty;
    return empty;
}

void JsonRecordReader::fail(std::string text)
{
    if (!failure_)
        failure_ = std::move(text);
}

// In field order a missing member is a failure like any other and stops further lookups. Otherwise
// it waits in missing_, so a fault found later in another member is reported instead.
void JsonRecordReader::note_missing(std::string_view key)
{
    if (failure_ || missing_)
        return;
    auto text = rules_.missing_text ? rules_.missing_text(rules_.record, key) : fmt::format("missing field `{}`", key);
    if (rules_.order == JsonRecordRules::Order::FirstFaultInFieldOrder)
        failure_ = std::move(text);
    else
        missing_ = std::move(text);
}

std::string JsonRecordReader::member_text(std::string_view key, std::string_view reason) const
{
    if (rules_.member_text)
        return rules_.member_text(rules_.record, key, reason);
    return fmt::format("{}: {}", key, reason);
}

// A failure outranks a fault placed by position, and both outrank a missing member, which has no
// place in the text. The result is empty when nothing went wrong.
std::optional<std::string> JsonRecordReader::error() const
{
    if (failure_)
        return failure_;
    if (written_fault_)
        return written_fault_->second;
    return missing_;
}

} // namespace tarvex
