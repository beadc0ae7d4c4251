#pragma once
// Inside the module: the table-driven reader and writer that every record of the contract goes
// through. A record is described once (Record<R>: its name and its fields with key, presence,
// reader and writer); one generic object/positional reader makes every message, and one writer
// emits the canonical form.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "contracts/generative_ui/document.hpp"
#include "contracts/generative_ui/document_format.hpp"
#include "contracts/generative_ui/patch.hpp"
#include "contracts/generative_ui/read_tree.hpp"
#include "core/json_canonical.hpp"
#include "core/json_read.hpp"

namespace tarvex::contracts::generative_ui::detail {

using V = UiReadValue;

// One reading: its source, the path to the value being read and the first failure.
class ReadContext {
public:
    explicit ReadContext(UiReadSource source) : source_(source) {}

    [[nodiscard]] bool buffered() const { return source_ == UiReadSource::Buffered; }
    [[nodiscard]] UiReadSource source() const { return source_; }
    [[nodiscard]] UiReadSource swap_source(UiReadSource source)
    {
        return std::exchange(source_, source);
    }

    // The next positional record stands at this position of its array (an operation's fields
    // follow its "op" name); taken by the record reader.
    void offset_next_positional(std::size_t offset) { positional_offset_ = offset; }
    [[nodiscard]] std::size_t take_positional_offset() { return std::exchange(positional_offset_, 0); }

    void enter(std::string_view key) { path_.push_back(Step{key, 0, false}); }
    void enter(std::size_t index) { path_.push_back(Step{{}, index, true}); }
    void leave() { path_.pop_back(); }

    bool fail(std::string message);
    bool invalid_type(V const& value, std::string_view expected);
    bool invalid_value(V const& value, std::string_view expected);
    [[nodiscard]] std::string describe(V const& value) const;

    // The failure as the caller receives it: from text with " at " and the pointer.
    [[nodiscard]] std::string message(UiReadSource top_source) const;

private:
    struct Step {
        std::string_view key;
        std::size_t index;
        bool is_index;
    };
    UiReadSource source_;
    std::vector<Step> path_;
    std::string failure_;
    std::string pointer_;
    std::size_t positional_offset_ = 0;
};

// Reads into `out` while `context` stands at the member `key` (or element `index`).
template <class F>
bool read_at(ReadContext& context, auto where, F&& read)
{
    context.enter(where);
    bool const ok = read();
    context.leave();
    return ok;
}

// ---- enumerations ----
template <class E>
struct Enum;

#define TARVEX_UI_ENUM(E, ...)                                         \
    template <>                                                        \
    struct Enum<E> {                                                   \
        static constexpr std::array names = std::to_array<std::string_view>({__VA_ARGS__}); \
    };
TARVEX_UI_ENUM(UiGap, "small", "medium", "large")
TARVEX_UI_ENUM(UiDirection, "vertical", "horizontal")
TARVEX_UI_ENUM(UiTextTone, "primary", "muted", "success", "warning", "danger")
TARVEX_UI_ENUM(UiTextStyle, "body", "heading", "caption")
TARVEX_UI_ENUM(UiKpiTone, "neutral", "positive", "negative", "warning")
TARVEX_UI_ENUM(UiChartVariant, "line", "bar", "area")
TARVEX_UI_ENUM(UiColumnAlign, "start", "center", "end")
TARVEX_UI_ENUM(UiRiskSeverity, "low", "medium", "high", "critical")
TARVEX_UI_ENUM(UiStepStatus, "pending", "running", "completed", "failed", "waiting_approval")
TARVEX_UI_ENUM(UiInputType, "text", "number", "date")
TARVEX_UI_ENUM(UiActionStyle, "primary", "secondary", "destructive")
TARVEX_UI_ENUM(DataSensitivity, "public", "private", "restricted")
TARVEX_UI_ENUM(UiComponentKind, "grid", "stack", "tabs", "text", "kpi", "chart", "table", "filter", "exception_list",
               "summary", "risk_card", "comparison", "evidence_viewer", "document_preview", "progress", "timeline",
               "step_detail", "approval_card", "artifact_gallery", "form", "input", "select", "action_bar")
#undef TARVEX_UI_ENUM

template <class E>
bool read_enum(ReadContext& context, V const& value, E& out)
{
    auto const& names = Enum<E>::names;
    auto match = [&](std::string_view name) {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) {
                out = static_cast<E>(i);
                return true;
            }
        return context.fail(unknown_variant_text(name, names));
    };
    if (value.kind == V::Kind::String)
        return match(value.text);
    if (value.kind != V::Kind::Object)
        return context.invalid_type(value, "string or map");
    if (value.members.size() != 1)
        return context.fail("invalid value: map, expected map with a single key");
    auto const& [name, inner] = value.members.front();
    if (!match(name))
        return false;
    if (inner.kind == V::Kind::Null || (context.buffered() && inner.kind == V::Kind::Object && inner.members.empty()))
        return true;
    return read_at(context, std::string_view(name), [&] {
        return context.invalid_type(inner, context.source() == UiReadSource::Parsed ? "unit variant" : "unit");
    });
}

template <class E>
void write_enum(std::string& out, E value)
{
    out.push_back('"');
    out += Enum<E>::names[static_cast<std::size_t>(value)];
    out.push_back('"');
}

// ---- records ----
enum class Presence : std::uint8_t {
    Required,  // missing: "missing field"; positional: must be there
    Optional,  // missing: none; positional: must be there (null for none)
    Defaulted, // missing or left off the end of the positional form: the record's default
};

template <class R>
struct Field {
    std::string_view key;
    Presence presence;
    bool (*read)(ReadContext&, V const&, R&);
    void (*write)(std::string&, R const&);
    bool (*written)(R const&); // null: always written
};

template <class R>
struct Record;

template <class T>
bool read_element(ReadContext& context, V const& value, T& out);
template <class T>
void write_element(std::string& out, T const& value);

template <class R, auto Member>
bool read_member(ReadContext& context, V const& value, R& record)
{
    return read_element(context, value, record.*Member);
}
template <class R, auto Member>
void write_member(std::string& out, R const& record)
{
    write_element(out, record.*Member);
}
template <class R, auto Member>
bool member_present(R const& record)
{
    return (record.*Member).has_value();
}

template <class R, auto Member>
constexpr Field<R> field(std::string_view key, Presence presence)
{
    return Field<R>{key, presence, &read_member<R, Member>, &write_member<R, Member>, nullptr};
}
// A field of a record that is only ever read (a patch and its operations).
template <class R, auto Member>
constexpr Field<R> read_only(std::string_view key, Presence presence)
{
    return Field<R>{key, presence, &read_member<R, Member>, nullptr, nullptr};
}
// A field left out of the written form when it holds none.
template <class R, auto Member>
constexpr Field<R> omitted_when_none(std::string_view key)
{
    return Field<R>{key, Presence::Defaulted, &read_member<R, Member>, &write_member<R, Member>,
                    &member_present<R, Member>};
}

template <class R, std::size_t N>
constexpr std::array<std::string_view, N> keys_of(std::array<Field<R>, N> const& fields)
{
    std::array<std::string_view, N> keys{};
    for (std::size_t i = 0; i < N; ++i)
        keys[i] = fields[i].key;
    return keys;
}

std::string positional_length_text(std::size_t length, std::string_view record, std::size_t fields);

template <class R>
bool read_record(ReadContext& context, V const& value, R& out)
{
    auto const& fields = Record<R>::fields;
    static constexpr auto keys = keys_of(Record<R>::fields);
    constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    std::string_view const name = Record<R>::name;
    if (value.kind == V::Kind::Object) {
        std::array<bool, count> seen{};
        for (auto const& [key, member] : value.members) {
            std::size_t i = 0;
            while (i < count && fields[i].key != key)
                ++i;
            if constexpr (Record<R>::skips_unknown_keys)
                if (i == count)
                    continue;
            bool const ok = read_at(context, std::string_view(key), [&] {
                if (i == count)
                    return context.fail(unknown_field_text(key, keys));
                if (seen[i])
                    return context.fail("duplicate field `" + key + "`");
                seen[i] = true;
                return fields[i].read(context, member, out);
            });
            if (!ok)
                return false;
        }
        for (std::size_t i = 0; i < count; ++i)
            if (!seen[i] && fields[i].presence == Presence::Required)
                return context.fail("missing field `" + std::string(fields[i].key) + "`");
        return true;
    }
    if (value.kind == V::Kind::Array) {
        auto const offset = context.take_positional_offset();
        for (std::size_t i = 0; i < count; ++i) {
            if (i < value.items.size()) {
                if (!read_at(context, offset + i, [&] { return fields[i].read(context, value.items[i], out); }))
                    return false;
            } else if (fields[i].presence != Presence::Defaulted) {
                return context.fail(positional_length_text(i, name, count));
            }
        }
        if (value.items.size() > count) {
            auto const size = value.items.size();
            switch (context.source()) {
            case UiReadSource::Text:
                return read_at(context, offset + count, [&] { return context.fail("trailing characters"); });
            case UiReadSource::Parsed:
                return context.fail("invalid length " + std::to_string(size) + ", expected fewer elements in array");
            case UiReadSource::Buffered:
                return context.fail("invalid length " + std::to_string(size) + ", expected " + std::to_string(count) +
                                    (count == 1 ? " element in sequence" : " elements in sequence"));
            }
        }
        return true;
    }
    return context.invalid_type(value, "struct " + std::string(name));
}

template <class R>
void write_record(std::string& out, R const& record)
{
    out.push_back('{');
    bool first = true;
    for (auto const& field : Record<R>::fields) {
        if (field.written && !field.written(record))
            continue;
        if (!first)
            out.push_back(',');
        first = false;
        out.push_back('"');
        out += field.key;
        out += "\":";
        field.write(out, record);
    }
    out.push_back('}');
}

bool read_node(ReadContext& context, V const& value, UiNodeV1& out);
void write_node(std::string& out, UiNodeV1 const& node);
// The records other files read inside their own (a patch operation's document and binding).
bool read_document_record(ReadContext& context, V const& value, UiDocumentV1& out);
bool read_binding_record(ReadContext& context, V const& value, DataBindingV1& out);
bool read_patch_operation(ReadContext& context, V const& value, UiPatchOperationV1& out);

bool read_string(ReadContext& context, V const& value, std::string& out);

template <class T>
bool read_unsigned(ReadContext& context, V const& value, T& out, std::string_view width)
{
    if (value.kind == V::Kind::Unsigned) {
        if (value.unsigned_number > std::numeric_limits<T>::max())
            return context.invalid_value(value, width);
        out = static_cast<T>(value.unsigned_number);
        return true;
    }
    if (value.kind == V::Kind::Signed)
        return context.invalid_value(value, width);
    return context.invalid_type(value, width);
}

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
bool read_element(ReadContext& context, V const& value, T& out)
{
    if constexpr (std::is_same_v<T, std::string>) {
        return read_string(context, value, out);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        if (value.kind == V::Kind::Null) {
            out.reset();
            return true;
        }
        return read_string(context, value, out.emplace());
    } else if constexpr (std::is_same_v<T, std::optional<nlohmann::json>>) {
        if (value.kind == V::Kind::Null)
            out.reset();
        else
            out = ui_read_tree_to_json(value);
        return true;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (value.kind != V::Kind::Boolean)
            return context.invalid_type(value, "a boolean");
        out = value.boolean;
        return true;
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return read_unsigned(context, value, out, "u8");
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return read_unsigned(context, value, out, "u16");
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return read_unsigned(context, value, out, "u64");
    } else if constexpr (std::is_enum_v<T>) {
        return read_enum(context, value, out);
    } else if constexpr (IsVector<T>::value) {
        if (value.kind != V::Kind::Array)
            return context.invalid_type(value, "a sequence");
        out.clear();
        out.resize(value.items.size());
        for (std::size_t i = 0; i < value.items.size(); ++i)
            if (!read_at(context, i, [&] { return read_element(context, value.items[i], out[i]); }))
                return false;
        return true;
    } else if constexpr (std::is_same_v<T, UiNodeV1>) {
        return read_node(context, value, out);
    } else if constexpr (std::is_same_v<T, UiDocumentV1>) {
        return read_document_record(context, value, out);
    } else if constexpr (std::is_same_v<T, DataBindingV1>) {
        return read_binding_record(context, value, out);
    } else if constexpr (std::is_same_v<T, UiPatchOperationV1>) {
        return read_patch_operation(context, value, out);
    } else {
        return read_record(context, value, out);
    }
}

template <class T>
void write_element(std::string& out, T const& value)
{
    if constexpr (std::is_same_v<T, std::string>) {
        append_canonical_string(out, value);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        if (value)
            append_canonical_string(out, *value);
        else
            out += "null";
    } else if constexpr (std::is_same_v<T, std::optional<nlohmann::json>>) {
        if (value)
            append_canonical_json(out, *value);
        else
            out += "null";
    } else if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(value);
    } else if constexpr (std::is_enum_v<T>) {
        write_enum(out, value);
    } else if constexpr (IsVector<T>::value) {
        out.push_back('[');
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i)
                out.push_back(',');
            write_element(out, value[i]);
        }
        out.push_back(']');
    } else if constexpr (std::is_same_v<T, UiNodeV1>) {
        write_node(out, value);
    } else {
        write_record(out, value);
    }
}

// A whole reading from one source: the record or the caller's message.
template <class T, class F>
UiReadResult<T> read_top(V const& value, UiReadSource source, F read)
{
    ReadContext context(source);
    T out{};
    if (!read(context, value, out))
        return std::unexpected(context.message(source));
    return out;
}

} // namespace tarvex::contracts::generative_ui::detail
