#include "contracts/generative_ui/document_format.hpp"

#include <utility>

#include "contracts/generative_ui/record_io.hpp"

namespace tarvex::contracts::generative_ui {

std::string unknown_variant_text(std::string_view value, std::span<std::string_view const> names)
{
    std::string text = "unknown variant `" + std::string(value) + "`, expected ";
    if (names.size() == 1)
        return text + "`" + std::string(names[0]) + "`";
    if (names.size() == 2)
        return text + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    text += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i)
            text += ", ";
        text += "`" + std::string(names[i]) + "`";
    }
    return text;
}

namespace detail {

bool ReadContext::fail(std::string message)
{
    failure_ = std::move(message);
    pointer_.clear();
    for (auto const& step : path_) {
        pointer_.push_back('/');
        if (step.is_index) {
            pointer_ += std::to_string(step.index);
            continue;
        }
        for (char ch : step.key) {
            if (ch == '~')
                pointer_ += "~0";
            else if (ch == '/')
                pointer_ += "~1";
            else
                pointer_.push_back(ch);
        }
    }
    return false;
}

std::string ReadContext::describe(V const& value) const
{
    switch (value.kind) {
    case V::Kind::Null: return buffered() ? "unit value" : "null";
    case V::Kind::Boolean: return value.boolean ? "boolean `true`" : "boolean `false`";
    case V::Kind::Unsigned: return "integer `" + std::to_string(value.unsigned_number) + "`";
    case V::Kind::Signed: return "integer `" + std::to_string(value.signed_number) + "`";
    case V::Kind::Float: {
        std::string text = "floating point `";
        append_canonical_float(text, value.float_number);
        return text + "`";
    }
    case V::Kind::String: {
        std::string text = "string ";
        append_canonical_string(text, value.text);
        return text;
    }
    case V::Kind::Array: return "sequence";
    case V::Kind::Object: return "map";
    }
    return "value";
}

bool ReadContext::invalid_type(V const& value, std::string_view expected)
{
    return fail("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

bool ReadContext::invalid_value(V const& value, std::string_view expected)
{
    return fail("invalid value: " + describe(value) + ", expected " + std::string(expected));
}

std::string ReadContext::message(UiReadSource top_source) const
{
    if (top_source == UiReadSource::Text)
        return failure_ + " at " + pointer_;
    return failure_;
}

std::string positional_length_text(std::size_t length, std::string_view record, std::size_t fields)
{
    return "invalid length " + std::to_string(length) + ", expected struct " + std::string(record) + " with " +
           std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

bool read_string(ReadContext& context, V const& value, std::string& out)
{
    if (value.kind != V::Kind::String)
        return context.invalid_type(value, "a string");
    out = value.text;
    return true;
}

// ---- the record tables: fields in declaration order, which is also the written order ----
using P = Presence;

#define TARVEX_UI_RECORD(R, ...)                                                  \
    template <>                                                                  \
    struct Record<R> {                                                           \
        static constexpr std::string_view name = #R;                             \
        static constexpr bool skips_unknown_keys = false;                        \
        static constexpr std::array fields = std::to_array<Field<R>>({__VA_ARGS__}); \
    };

// Sub-records first: the props that hold them instantiate their readers.
TARVEX_UI_RECORD(ChartSeries, field<ChartSeries, &ChartSeries::key>("key", P::Required),
                 field<ChartSeries, &ChartSeries::label>("label", P::Required),
                 field<ChartSeries, &ChartSeries::color>("color", P::Optional))
TARVEX_UI_RECORD(TableColumn, field<TableColumn, &TableColumn::key>("key", P::Required),
                 field<TableColumn, &TableColumn::label>("label", P::Required),
                 field<TableColumn, &TableColumn::align>("align", P::Defaulted))
TARVEX_UI_RECORD(SelectOption, field<SelectOption, &SelectOption::value>("value", P::Required),
                 field<SelectOption, &SelectOption::label>("label", P::Required))
TARVEX_UI_RECORD(UiActionV1, field<UiActionV1, &UiActionV1::id>("id", P::Required),
                 field<UiActionV1, &UiActionV1::label>("label", P::Required),
                 field<UiActionV1, &UiActionV1::capability_id>("capabilityId", P::Required),
                 (omitted_when_none<UiActionV1, &UiActionV1::capability_version>("capabilityVersion")),
                 (omitted_when_none<UiActionV1, &UiActionV1::schema_hash>("schemaHash")),
                 field<UiActionV1, &UiActionV1::style>("style", P::Defaulted),
                 field<UiActionV1, &UiActionV1::requires_confirmation>("requiresConfirmation", P::Required))

TARVEX_UI_RECORD(GridProps, field<GridProps, &GridProps::columns>("columns", P::Required),
                 field<GridProps, &GridProps::gap>("gap", P::Defaulted))
TARVEX_UI_RECORD(StackProps, field<StackProps, &StackProps::direction>("direction", P::Defaulted),
                 field<StackProps, &StackProps::gap>("gap", P::Defaulted))
TARVEX_UI_RECORD(TabsProps, field<TabsProps, &TabsProps::labels>("labels", P::Required),
                 field<TabsProps, &TabsProps::default_index>("defaultIndex", P::Defaulted))
TARVEX_UI_RECORD(TextProps, field<TextProps, &TextProps::text>("text", P::Required),
                 field<TextProps, &TextProps::tone>("tone", P::Defaulted),
                 field<TextProps, &TextProps::style>("style", P::Defaulted))
TARVEX_UI_RECORD(KpiProps, field<KpiProps, &KpiProps::label>("label", P::Required),
                 field<KpiProps, &KpiProps::value>("value", P::Required),
                 field<KpiProps, &KpiProps::change>("change", P::Optional),
                 field<KpiProps, &KpiProps::tone>("tone", P::Defaulted))
TARVEX_UI_RECORD(ChartProps, field<ChartProps, &ChartProps::title>("title", P::Required),
                 field<ChartProps, &ChartProps::binding_id>("bindingId", P::Required),
                 field<ChartProps, &ChartProps::x_key>("xKey", P::Required),
                 field<ChartProps, &ChartProps::series>("series", P::Required),
                 field<ChartProps, &ChartProps::variant>("variant", P::Defaulted))
TARVEX_UI_RECORD(TableProps, field<TableProps, &TableProps::title>("title", P::Optional),
                 field<TableProps, &TableProps::binding_id>("bindingId", P::Required),
                 field<TableProps, &TableProps::columns>("columns", P::Required),
                 field<TableProps, &TableProps::page_size>("pageSize", P::Defaulted))
TARVEX_UI_RECORD(FilterProps, field<FilterProps, &FilterProps::label>("label", P::Required),
                 field<FilterProps, &FilterProps::binding_id>("bindingId", P::Required),
                 field<FilterProps, &FilterProps::field>("field", P::Required),
                 field<FilterProps, &FilterProps::options>("options", P::Required))
TARVEX_UI_RECORD(ExceptionListProps, field<ExceptionListProps, &ExceptionListProps::title>("title", P::Required),
                 field<ExceptionListProps, &ExceptionListProps::binding_id>("bindingId", P::Required),
                 field<ExceptionListProps, &ExceptionListProps::empty_text>("emptyText", P::Required))
TARVEX_UI_RECORD(SummaryProps, field<SummaryProps, &SummaryProps::title>("title", P::Required),
                 field<SummaryProps, &SummaryProps::body>("body", P::Required))
TARVEX_UI_RECORD(RiskCardProps, field<RiskCardProps, &RiskCardProps::title>("title", P::Required),
                 field<RiskCardProps, &RiskCardProps::detail>("detail", P::Required),
                 field<RiskCardProps, &RiskCardProps::severity>("severity", P::Defaulted),
                 field<RiskCardProps, &RiskCardProps::evidence_ref>("evidenceRef", P::Optional))
TARVEX_UI_RECORD(ComparisonProps, field<ComparisonProps, &ComparisonProps::title>("title", P::Required),
                 field<ComparisonProps, &ComparisonProps::binding_id>("bindingId", P::Required),
                 field<ComparisonProps, &ComparisonProps::left_label>("leftLabel", P::Required),
                 field<ComparisonProps, &ComparisonProps::right_label>("rightLabel", P::Required))
TARVEX_UI_RECORD(EvidenceViewerProps, field<EvidenceViewerProps, &EvidenceViewerProps::title>("title", P::Required),
                 field<EvidenceViewerProps, &EvidenceViewerProps::binding_id>("bindingId", P::Required))
TARVEX_UI_RECORD(DocumentPreviewProps,
                 field<DocumentPreviewProps, &DocumentPreviewProps::title>("title", P::Required),
                 field<DocumentPreviewProps, &DocumentPreviewProps::binding_id>("bindingId", P::Required))
TARVEX_UI_RECORD(ProgressProps, field<ProgressProps, &ProgressProps::label>("label", P::Required),
                 field<ProgressProps, &ProgressProps::value>("value", P::Required),
                 field<ProgressProps, &ProgressProps::detail>("detail", P::Optional))
TARVEX_UI_RECORD(TimelineProps, field<TimelineProps, &TimelineProps::title>("title", P::Required),
                 field<TimelineProps, &TimelineProps::binding_id>("bindingId", P::Required))
TARVEX_UI_RECORD(StepDetailProps, field<StepDetailProps, &StepDetailProps::title>("title", P::Required),
                 field<StepDetailProps, &StepDetailProps::detail>("detail", P::Required),
                 field<StepDetailProps, &StepDetailProps::status>("status", P::Required))
TARVEX_UI_RECORD(ApprovalCardProps, field<ApprovalCardProps, &ApprovalCardProps::title>("title", P::Required),
                 field<ApprovalCardProps, &ApprovalCardProps::detail>("detail", P::Required),
                 field<ApprovalCardProps, &ApprovalCardProps::action_id>("actionId", P::Required))
TARVEX_UI_RECORD(ArtifactGalleryProps,
                 field<ArtifactGalleryProps, &ArtifactGalleryProps::title>("title", P::Required),
                 field<ArtifactGalleryProps, &ArtifactGalleryProps::binding_id>("bindingId", P::Required))
TARVEX_UI_RECORD(FormProps, field<FormProps, &FormProps::title>("title", P::Optional),
                 field<FormProps, &FormProps::action_id>("actionId", P::Required),
                 field<FormProps, &FormProps::submit_label>("submitLabel", P::Required))
TARVEX_UI_RECORD(InputProps, field<InputProps, &InputProps::name>("name", P::Required),
                 field<InputProps, &InputProps::label>("label", P::Required),
                 field<InputProps, &InputProps::placeholder>("placeholder", P::Optional),
                 field<InputProps, &InputProps::input_type>("inputType", P::Defaulted),
                 field<InputProps, &InputProps::required>("required", P::Required))
TARVEX_UI_RECORD(SelectProps, field<SelectProps, &SelectProps::name>("name", P::Required),
                 field<SelectProps, &SelectProps::label>("label", P::Required),
                 field<SelectProps, &SelectProps::options>("options", P::Required),
                 field<SelectProps, &SelectProps::required>("required", P::Required))
TARVEX_UI_RECORD(ActionBarProps, field<ActionBarProps, &ActionBarProps::actions>("actions", P::Required))

TARVEX_UI_RECORD(DataBindingV1, field<DataBindingV1, &DataBindingV1::id>("id", P::Required),
                 field<DataBindingV1, &DataBindingV1::schema>("schema", P::Optional),
                 field<DataBindingV1, &DataBindingV1::sensitivity>("sensitivity", P::Required),
                 field<DataBindingV1, &DataBindingV1::data_ref>("dataRef", P::Required))
TARVEX_UI_RECORD(UiDocumentV1, field<UiDocumentV1, &UiDocumentV1::root>("root", P::Required),
                 field<UiDocumentV1, &UiDocumentV1::bindings>("bindings", P::Defaulted))
#undef TARVEX_UI_RECORD

bool read_document_record(ReadContext& context, V const& value, UiDocumentV1& out)
{
    return read_record(context, value, out);
}

bool read_binding_record(ReadContext& context, V const& value, DataBindingV1& out)
{
    return read_record(context, value, out);
}

// The props reader of each kind, by the kind's index.
using PropsReader = bool (*)(ReadContext&, V const&, UiComponentV1&);
template <std::size_t... I>
constexpr std::array<PropsReader, sizeof...(I)> props_readers(std::index_sequence<I...>)
{
    return {+[](ReadContext& context, V const& value, UiComponentV1& out) {
        return read_record(context, value, out.template emplace<I>());
    }...};
}
constexpr auto props_reader = props_readers(std::make_index_sequence<ui_component_kind_count>());

// A node: "id" and "children" are read as they are met (so a child's fault comes before its
// parent's), every other member is set aside; then the component from "type" and "props", which
// are read as buffered input whatever the source; an unknown member is reported last.
bool read_node(ReadContext& context, V const& value, UiNodeV1& out)
{
    if (value.kind != V::Kind::Object)
        return context.invalid_type(value, "struct UiNodeV1");
    bool has_id = false;
    bool has_children = false;
    std::vector<UiReadMember const*> aside;
    for (auto const& member : value.members) {
        auto const& [key, inner] = member;
        if (key == "id" || key == "children") {
            bool& seen = key == "id" ? has_id : has_children;
            bool const ok = read_at(context, std::string_view(key), [&] {
                if (seen)
                    return context.fail("duplicate field `" + key + "`");
                seen = true;
                return key == "id" ? read_string(context, inner, out.id) : read_element(context, inner, out.children);
            });
            if (!ok)
                return false;
        } else {
            aside.push_back(&member);
        }
    }
    if (!has_id)
        return context.fail("missing field `id`");

    V const* type = nullptr;
    V const* props = nullptr;
    UiReadMember const* unknown = nullptr;
    for (auto const* member : aside) {
        auto const& [key, inner] = *member;
        if (key == "type" || key == "props") {
            V const*& slot = key == "type" ? type : props;
            if (slot)
                return read_at(context, std::string_view(key),
                               [&] { return context.fail("duplicate field `" + key + "`"); });
            slot = &inner;
        } else if (!unknown) {
            unknown = member;
        }
    }
    if (!type)
        return context.fail("missing field `type`");
    auto const outer_source = context.swap_source(UiReadSource::Buffered);
    UiComponentKind kind{};
    bool ok = read_at(context, std::string_view("type"), [&] { return read_enum(context, *type, kind); });
    if (ok && !props)
        ok = context.fail("missing field `props`");
    if (ok)
        ok = read_at(context, std::string_view("props"), [&] {
            return props_reader[static_cast<std::size_t>(kind)](context, *props, out.component);
        });
    (void)context.swap_source(outer_source);
    if (!ok)
        return false;
    if (unknown)
        return read_at(context, std::string_view(unknown->key),
                       [&] { return context.fail("unknown field `" + unknown->key + "`"); });
    return true;
}

void write_node(std::string& out, UiNodeV1 const& node)
{
    out += "{\"id\":";
    append_canonical_string(out, node.id);
    out += ",\"type\":";
    write_enum(out, component_kind(node.component));
    out += ",\"props\":";
    std::visit([&](auto const& props) { write_record(out, props); }, node.component);
    out += ",\"children\":";
    write_element(out, node.children);
    out.push_back('}');
}

} // namespace detail

using detail::read_top;

std::string_view component_wire_name(UiComponentKind kind)
{
    return detail::Enum<UiComponentKind>::names[static_cast<std::size_t>(kind)];
}

std::optional<std::string_view> node_binding_reference(UiNodeV1 const& node)
{
    return std::visit(
        [](auto const& props) -> std::optional<std::string_view> {
            if constexpr (requires { props.binding_id; })
                return std::string_view(props.binding_id);
            else
                return std::nullopt;
        },
        node.component);
}

namespace {

template <class T>
UiReadResult<T> read_from_text(std::string_view text, UiReadResult<T> (*read)(UiReadValue const&, UiReadSource))
{
    auto tree = parse_ui_read_tree(text);
    if (!tree)
        return std::unexpected(std::move(tree).error());
    return read(*tree, UiReadSource::Text);
}

template <class T>
UiReadResult<T> read_from_json(nlohmann::json const& value, UiReadResult<T> (*read)(UiReadValue const&, UiReadSource))
{
    auto tree = make_ui_read_tree(value);
    if (!tree)
        return std::unexpected(std::move(tree).error());
    return read(*tree, UiReadSource::Parsed);
}

UiReadResult<UiActionV1> read_action_tree(UiReadValue const& value, UiReadSource source)
{
    return read_top<UiActionV1>(value, source, detail::read_element<UiActionV1>);
}

} // namespace

UiReadResult<UiDocumentV1> read_ui_document(UiReadValue const& value, UiReadSource source)
{
    return read_top<UiDocumentV1>(value, source, detail::read_document_record);
}
UiReadResult<UiDocumentV1> read_ui_document_text(std::string_view text)
{
    return read_from_text<UiDocumentV1>(text, read_ui_document);
}
UiReadResult<UiDocumentV1> read_ui_document(nlohmann::json const& value)
{
    return read_from_json<UiDocumentV1>(value, read_ui_document);
}

UiReadResult<UiNodeV1> read_ui_node(UiReadValue const& value, UiReadSource source)
{
    return read_top<UiNodeV1>(value, source, detail::read_node);
}
UiReadResult<UiNodeV1> read_ui_node_text(std::string_view text)
{
    return read_from_text<UiNodeV1>(text, read_ui_node);
}
UiReadResult<UiNodeV1> read_ui_node(nlohmann::json const& value)
{
    return read_from_json<UiNodeV1>(value, read_ui_node);
}

UiReadResult<DataBindingV1> read_data_binding(UiReadValue const& value, UiReadSource source)
{
    return read_top<DataBindingV1>(value, source, detail::read_binding_record);
}
UiReadResult<DataBindingV1> read_data_binding_text(std::string_view text)
{
    return read_from_text<DataBindingV1>(text, read_data_binding);
}
UiReadResult<DataBindingV1> read_data_binding(nlohmann::json const& value)
{
    return read_from_json<DataBindingV1>(value, read_data_binding);
}

UiReadResult<UiActionV1> read_ui_action_text(std::string_view text)
{
    return read_from_text<UiActionV1>(text, read_action_tree);
}
UiReadResult<UiActionV1> read_ui_action(nlohmann::json const& value)
{
    return read_from_json<UiActionV1>(value, read_action_tree);
}

UiReadResult<DataBindingField> visit_data_binding_field(std::string_view key)
{
    static constexpr auto keys = detail::keys_of(detail::Record<DataBindingV1>::fields);
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == key)
            return static_cast<DataBindingField>(i);
    return std::unexpected(unknown_field_text(key, keys));
}

void append_ui_document(std::string& out, UiDocumentV1 const& document)
{
    detail::write_record(out, document);
}

std::string write_ui_document(UiDocumentV1 const& document)
{
    std::string out;
    append_ui_document(out, document);
    return out;
}

void append_ui_node(std::string& out, UiNodeV1 const& node)
{
    detail::write_node(out, node);
}

void append_data_binding(std::string& out, DataBindingV1 const& binding)
{
    detail::write_record(out, binding);
}

void append_ui_action(std::string& out, UiActionV1 const& action)
{
    detail::write_record(out, action);
}

} // namespace tarvex::contracts::generative_ui
