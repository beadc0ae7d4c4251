#include "tools/capability_records.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <utility>

#include <fmt/format.h>

#include "core/json_read.hpp"

// Reading goes through the core's document parse rather than json::parse, for two things the DOM
// alone loses: a member given twice (nlohmann keeps the last one silently, which is right inside
// a schema but must fail for a known member of a record) and the nesting limit.

namespace tarvex::tools {

namespace {

using Pointer = json::json_pointer;
// A reader's result: the failure is its text, which parse_record gives whole, after the record's
// type name, as its serialization error.
template <class T>
using Read = TextResult<T>;

// ---- enumerations ----

constexpr std::array<std::string_view, 3> source_category_texts{"builtin", "node_package", "mcp"};
constexpr std::array<std::string_view, 3> availability_texts{"available", "unavailable", "needs_review"};
constexpr std::array<std::string_view, 7> value_type_texts{"string", "integer", "number", "boolean",
                                                           "array",  "object",  "any"};
constexpr std::array<std::string_view, 6> control_texts{"text", "text_area", "select", "number", "checkbox", "json"};

template <std::size_t N>
std::string expected_list(std::array<std::string_view, N> const& texts)
{
    std::string list;
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0)
            list += i + 1 == N ? " or " : ", ";
        list += fmt::format("`{}`", texts[i]);
    }
    return list;
}

// Reads a closed enumeration from its exact text.
template <class E, std::size_t N>
Read<E> read_enumeration(json const& value, std::array<std::string_view, N> const& texts)
{
    if (!value.is_string())
        return std::unexpected(invalid_type_text(value, "a string"));
    auto const& text = value.get_ref<std::string const&>();
    for (std::size_t i = 0; i < N; ++i)
        if (texts[i] == text)
            return static_cast<E>(i);
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", text, expected_list(texts)));
}

// ---- strict document ----

using Document = JsonDocument;

Read<Document> parse_document(std::string_view text)
{
    auto document = parse_json_document(text, {.max_depth = max_record_nesting});
    if (!document)
        return std::unexpected(std::move(document).error().message);
    return std::move(*document);
}

// ---- record reading ----

// Type errors are reported before missing members, and the first missing member in field order
// is the one named: the core reader's default rules.
using RecordReader = JsonRecordReader;

template <class T>
Read<T> finish(RecordReader const& reader, T record)
{
    return reader.finish(std::move(record));
}

Read<std::string> read_string(json const& value, Pointer const&, Document const&)
{
    return JsonRead<std::string>::read(value);
}

Read<bool> read_bool(json const& value, Pointer const&, Document const&) { return JsonRead<bool>::read(value); }

Read<json> read_any(json const& value, Pointer const&, Document const&) { return value; }

Read<std::uint8_t> read_schema_version(json const& value, Pointer const&, Document const&)
{
    // Only an integer written without fraction or exponent: nlohmann reads those as floats.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 255)
        return static_cast<std::uint8_t>(value.get<std::uint64_t>());
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 255)
        return static_cast<std::uint8_t>(value.get<std::int64_t>());
    if (value.is_number_integer())
        return std::unexpected(invalid_value_text(value, "u8"));
    return std::unexpected(invalid_type_text(value, "u8"));
}

template <class T, class F>
Read<std::vector<T>> read_list(json const& value, Pointer const& where, Document const& document, F read_element)
{
    if (!value.is_array())
        return std::unexpected(invalid_type_text(value, "a sequence"));
    std::vector<T> list;
    list.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto element = read_element(value[i], where / i, document);
        if (!element)
            return std::unexpected(fmt::format("element {}: {}", i, element.error()));
        list.push_back(std::move(*element));
    }
    return list;
}

Read<std::vector<std::string>> read_string_list(json const& value, Pointer const& where, Document const& document)
{
    return read_list<std::string>(value, where, document, read_string);
}

Read<std::vector<json>> read_value_list(json const& value, Pointer const& where, Document const& document)
{
    return read_list<json>(value, where, document, read_any);
}

Read<RecordReader> open_record(json const& value, Pointer const& where, Document const& document,
                               std::string_view type_name, JsonRecordRules rules = {})
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, type_name));
    return RecordReader(value, where, document, rules);
}

constexpr std::string_view example_keys[] = {"prompt", "recentUserPrompts"};

Read<ToolDirectIntentExampleV1> read_example(json const& value, Pointer const& where, Document const& document)
{
    // The one record that refuses members it does not know.
    auto reader = TRY(open_record(value, where, document, "struct ToolDirectIntentExampleV1",
                                  {.unknown_keys = JsonRecordRules::UnknownKeys::Refuse, .known_keys = example_keys}));
    ToolDirectIntentExampleV1 example;
    example.prompt = reader.required<std::string>("prompt", read_string);
    example.recent_user_prompts = reader.defaulted<std::vector<std::string>>("recentUserPrompts", read_string_list);
    return finish(reader, std::move(example));
}

Read<std::vector<ToolDirectIntentExampleV1>> read_examples(json const& value, Pointer const& where,
                                                           Document const& document)
{
    return read_list<ToolDirectIntentExampleV1>(value, where, document, read_example);
}

Read<ToolCapabilitySourceV1> read_source(json const& value, Pointer const& where, Document const& document)
{
    auto reader = TRY(open_record(value, where, document, "struct ToolCapabilitySourceV1"));
    ToolCapabilitySourceV1 source;
    source.category = reader.required<ToolSourceCategory>("category", [](json const& v, Pointer const&, Document const&) {
        return read_enumeration<ToolSourceCategory>(v, source_category_texts);
    });
    source.provider_id = reader.optional<std::string>("providerId", read_string);
    source.provider_version = reader.optional<std::string>("providerVersion", read_string);
    return finish(reader, std::move(source));
}

Read<ToolRuntimeMetadataV1> read_runtime(json const& value, Pointer const& where, Document const& document)
{
    auto reader = TRY(open_record(value, where, document, "struct ToolRuntimeMetadataV1"));
    ToolRuntimeMetadataV1 runtime;
    runtime.kind = reader.required<std::string>("kind", read_string);
    runtime.version = reader.optional<std::string>("version", read_string);
    return finish(reader, std::move(runtime));
}

Read<ToolSafetyMetadataV1> read_safety(json const& value, Pointer const& where, Document const& document)
{
    auto reader = TRY(open_record(value, where, document, "struct ToolSafetyMetadataV1"));
    ToolSafetyMetadataV1 safety;
    safety.read_only = reader.optional<bool>("readOnly", read_bool);
    safety.destructive = reader.optional<bool>("destructive", read_bool);
    safety.idempotent = reader.optional<bool>("idempotent", read_bool);
    safety.requires_approval = reader.required<bool>("requiresApproval", read_bool);
    return finish(reader, safety);
}

Read<CapabilityAvailabilityV1> read_availability(json const& value, Pointer const& where, Document const& document)
{
    auto reader = TRY(open_record(value, where, document, "internally tagged enum CapabilityAvailabilityV1"));
    CapabilityAvailabilityV1 availability;
    availability.kind =
        reader.required<CapabilityAvailabilityKind>("status", [](json const& v, Pointer const&, Document const&) {
            return read_enumeration<CapabilityAvailabilityKind>(v, availability_texts);
        });
    if (reader.error())
        return finish(reader, availability);
    // "available" ignores every other member, a reason included.
    if (availability.kind != CapabilityAvailabilityKind::Available)
        availability.reason = reader.required<std::string>("reason", read_string);
    return finish(reader, std::move(availability));
}

Read<TypedNodePortV1> read_port(json const& value, Pointer const& where, Document const& document)
{
    auto reader = TRY(open_record(value, where, document, "struct TypedNodePortV1"));
    TypedNodePortV1 port;
    port.id = reader.required<std::string>("id", read_string);
    port.label = reader.required<std::string>("label", read_string);
    port.value_type = reader.required<NodePortValueTypeV1>("valueType", [](json const& v, Pointer const&, Document const&) {
        return read_enumeration<NodePortValueTypeV1>(v, value_type_texts);
    });
    port.required = reader.required<bool>("required", read_bool);
    port.schema = reader.required<json>("schema", read_any);
    return finish(reader, std::move(port));
}

Read<std::vector<TypedNodePortV1>> read_ports(json const& value, Pointer const& where, Document const& document)
{
    return read_list<TypedNodePortV1>(value, where, document, read_port);
}

Read<NodeFormFieldV1> read_form_field(json const& value, Pointer const& where, Document const& document)
{
    auto reader = TRY(open_record(value, where, document, "struct NodeFormFieldV1"));
    NodeFormFieldV1 field;
    field.port_id = reader.required<std::string>("portId", read_string);
    field.label = reader.required<std::string>("label", read_string);
    field.control = reader.required<NodeFormControlV1>("control", [](json const& v, Pointer const&, Document const&) {
        return read_enumeration<NodeFormControlV1>(v, control_texts);
    });
    field.required = reader.required<bool>("required", read_bool);
    field.options = reader.defaulted<std::vector<json>>("options", read_value_list);
    field.default_value = reader.optional<json>("defaultValue", read_any);
    field.description = reader.optional<std::string>("description", read_string);
    return finish(reader, std::move(field));
}

Read<std::vector<NodeFormFieldV1>> read_form_fields(json const& value, Pointer const& where, Document const& document)
{
    return read_list<NodeFormFieldV1>(value, where, document, read_form_field);
}

// The members that descriptor and node share, in the descriptor's field order; the node reads
// them in its own order through the same calls.
Read<ToolCapabilityDescriptorV1> read_descriptor(json const& value, Document const& document)
{
    auto reader = TRY(open_record(value, Pointer(), document, "struct ToolCapabilityDescriptorV1"));
    ToolCapabilityDescriptorV1 d;
    d.schema_version = reader.required<std::uint8_t>("schemaVersion", read_schema_version);
    d.capability_id = reader.required<std::string>("capabilityId", read_string);
    d.runtime_tool_id = reader.required<std::string>("runtimeToolId", read_string);
    d.capability_version = reader.required<std::string>("capabilityVersion", read_string);
    d.llm_alias = reader.required<std::string>("llmAlias", read_string);
    d.title = reader.required<std::string>("title", read_string);
    d.description = reader.required<std::string>("description", read_string);
    d.prompt_snippet = reader.optional<std::string>("promptSnippet", read_string);
    d.prompt_guidelines = reader.defaulted<std::vector<std::string>>("promptGuidelines", read_string_list);
    d.direct_intent_examples = reader.defaulted<std::vector<ToolDirectIntentExampleV1>>("directIntentExamples",
                                                                                         read_examples);
    d.source = reader.required<ToolCapabilitySourceV1>("source", read_source);
    d.runtime = reader.required<ToolRuntimeMetadataV1>("runtime", read_runtime);
    d.input_schema = reader.required<json>("inputSchema", read_any);
    d.output_schema = reader.optional<json>("outputSchema", read_any);
    d.schema_hash = reader.required<std::string>("schemaHash", read_string);
    d.availability = reader.required<CapabilityAvailabilityV1>("availability", read_availability);
    d.safety = reader.required<ToolSafetyMetadataV1>("safety", read_safety);
    return finish(reader, std::move(d));
}

Read<ExecutableToolNodeV1> read_node(json const& value, Document const& document)
{
    auto reader = TRY(open_record(value, Pointer(), document, "struct ExecutableToolNodeV1"));
    ExecutableToolNodeV1 n;
    n.schema_version = reader.required<std::uint8_t>("schemaVersion", read_schema_version);
    n.node_id = reader.required<std::string>("nodeId", read_string);
    n.capability_id = reader.required<std::string>("capabilityId", read_string);
    n.runtime_tool_id = reader.required<std::string>("runtimeToolId", read_string);
    n.capability_version = reader.required<std::string>("capabilityVersion", read_string);
    n.llm_alias = reader.required<std::string>("llmAlias", read_string);
    n.title = reader.required<std::string>("title", read_string);
    n.description = reader.required<std::string>("description", read_string);
    n.prompt_snippet = reader.optional<std::string>("promptSnippet", read_string);
    n.prompt_guidelines = reader.defaulted<std::vector<std::string>>("promptGuidelines", read_string_list);
    n.direct_intent_examples = reader.defaulted<std::vector<ToolDirectIntentExampleV1>>("directIntentExamples",
                                                                                         read_examples);
    n.source = reader.required<ToolCapabilitySourceV1>("source", read_source);
    n.runtime = reader.required<ToolRuntimeMetadataV1>("runtime", read_runtime);
    n.safety = reader.required<ToolSafetyMetadataV1>("safety", read_safety);
    n.input_schema = reader.required<json>("inputSchema", read_any);
    n.output_schema = reader.optional<json>("outputSchema", read_any);
    n.schema_hash = reader.required<std::string>("schemaHash", read_string);
    n.availability = reader.required<CapabilityAvailabilityV1>("availability", read_availability);
    n.input_ports = reader.required<std::vector<TypedNodePortV1>>("inputPorts", read_ports);
    n.output_ports = reader.required<std::vector<TypedNodePortV1>>("outputPorts", read_ports);
    n.form_fields = reader.required<std::vector<NodeFormFieldV1>>("formFields", read_form_fields);
    n.warnings = reader.defaulted<std::vector<std::string>>("warnings", read_string_list);
    return finish(reader, std::move(n));
}

template <class T, class F>
Result<T> parse_record(std::string_view text, std::string_view type_name, F read)
{
    auto document = parse_document(text);
    if (!document)
        return std::unexpected(AppError::serialization(fmt::format("{}: {}", type_name, document.error())));
    auto record = read(document->root, *document);
    if (!record)
        return std::unexpected(AppError::serialization(fmt::format("{}: {}", type_name, record.error())));
    return std::move(*record);
}

// ---- record writing ----

// Writes one compact JSON object, members in the order they are added. Strings and JSON values
// go through nlohmann's writer, which throws on invalid UTF-8; the public functions catch that.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    void value(std::string_view key, json const& value)
    {
        member(key);
        out_ += value.dump();
    }
    void text(std::string_view key, std::string const& text) { value(key, json(text)); }
    void optional_text(std::string_view key, std::optional<std::string> const& text)
    {
        if (text)
            value(key, json(*text));
    }
    void raw(std::string_view key, std::string const& text)
    {
        member(key);
        out_ += text;
    }
    void end() { out_ += '}'; }

private:
    void member(std::string_view key)
    {
        if (!first_)
            out_ += ',';
        first_ = false;
        out_ += json(std::string(key)).dump();
        out_ += ':';
    }
    std::string& out_;
    bool first_ = true;
};

template <class T, class F>
std::string write_list(std::vector<T> const& list, F write_element)
{
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0)
            out += ',';
        out += write_element(list[i]);
    }
    out += ']';
    return out;
}

std::string write_string_list(std::vector<std::string> const& list)
{
    return write_list(list, [](std::string const& text) { return json(text).dump(); });
}

json optional_flag(std::optional<bool> flag) { return flag ? json(*flag) : json(nullptr); }

std::string write_example(ToolDirectIntentExampleV1 const& example)
{
    std::string out;
    ObjectWriter w(out);
    w.text("prompt", example.prompt);
    if (!example.recent_user_prompts.empty())
        w.raw("recentUserPrompts", write_string_list(example.recent_user_prompts));
    w.end();
    return out;
}

std::string write_source(ToolCapabilitySourceV1 const& source)
{
    std::string out;
    ObjectWriter w(out);
    w.text("category", std::string(tool_source_category_text(source.category)));
    w.optional_text("providerId", source.provider_id);
    w.optional_text("providerVersion", source.provider_version);
    w.end();
    return out;
}

std::string write_runtime(ToolRuntimeMetadataV1 const& runtime)
{
    std::string out;
    ObjectWriter w(out);
    w.text("kind", runtime.kind);
    w.optional_text("version", runtime.version);
    w.end();
    return out;
}

std::string write_safety(ToolSafetyMetadataV1 const& safety)
{
    // The hints are never left out: an unstated hint is written as null.
    std::string out;
    ObjectWriter w(out);
    w.value("readOnly", optional_flag(safety.read_only));
    w.value("destructive", optional_flag(safety.destructive));
    w.value("idempotent", optional_flag(safety.idempotent));
    w.value("requiresApproval", json(safety.requires_approval));
    w.end();
    return out;
}

std::string write_availability(CapabilityAvailabilityV1 const& availability)
{
    std::string out;
    ObjectWriter w(out);
    w.text("status", std::string(capability_availability_text(availability.kind)));
    if (availability.kind != CapabilityAvailabilityKind::Available)
        w.text("reason", availability.reason);
    w.end();
    return out;
}

std::string write_port(TypedNodePortV1 const& port)
{
    std::string out;
    ObjectWriter w(out);
    w.text("id", port.id);
    w.text("label", port.label);
    w.text("valueType", std::string(node_port_value_type_text(port.value_type)));
    w.value("required", json(port.required));
    w.value("schema", port.schema);
    w.end();
    return out;
}

std::string write_form_field(NodeFormFieldV1 const& field)
{
    std::string out;
    ObjectWriter w(out);
    w.text("portId", field.port_id);
    w.text("label", field.label);
    w.text("control", std::string(node_form_control_text(field.control)));
    w.value("required", json(field.required));
    if (!field.options.empty())
        w.value("options", json(field.options));
    if (field.default_value)
        w.value("defaultValue", *field.default_value);
    w.optional_text("description", field.description);
    w.end();
    return out;
}

// The head that descriptor and node share, from capabilityId to directIntentExamples.
void write_common_head(ObjectWriter& w, auto const& record)
{
    w.text("capabilityId", record.capability_id);
    w.text("runtimeToolId", record.runtime_tool_id);
    w.text("capabilityVersion", record.capability_version);
    w.text("llmAlias", record.llm_alias);
    w.text("title", record.title);
    w.text("description", record.description);
    w.optional_text("promptSnippet", record.prompt_snippet);
    if (!record.prompt_guidelines.empty())
        w.raw("promptGuidelines", write_string_list(record.prompt_guidelines));
    if (!record.direct_intent_examples.empty())
        w.raw("directIntentExamples", write_list(record.direct_intent_examples, write_example));
}

template <class F>
Result<std::string> guarded_write(std::string_view type_name, F write)
{
    try {
        return write();
    } catch (json::exception const& error) {
        return std::unexpected(AppError::serialization(fmt::format("{}: {}", type_name, error.what())));
    }
}

} // namespace

std::string_view tool_source_category_text(ToolSourceCategory category)
{
    return source_category_texts.at(static_cast<std::size_t>(category));
}

std::string_view capability_availability_text(CapabilityAvailabilityKind kind)
{
    return availability_texts.at(static_cast<std::size_t>(kind));
}

std::string_view node_port_value_type_text(NodePortValueTypeV1 type)
{
    return value_type_texts.at(static_cast<std::size_t>(type));
}

std::string_view node_form_control_text(NodeFormControlV1 control)
{
    return control_texts.at(static_cast<std::size_t>(control));
}

Result<std::string> serialize_tool_capability_descriptor(ToolCapabilityDescriptorV1 const& d)
{
    return guarded_write("ToolCapabilityDescriptorV1", [&] {
        std::string out;
        ObjectWriter w(out);
        w.value("schemaVersion", json(d.schema_version));
        write_common_head(w, d);
        w.raw("source", write_source(d.source));
        w.raw("runtime", write_runtime(d.runtime));
        w.value("inputSchema", d.input_schema);
        if (d.output_schema)
            w.value("outputSchema", *d.output_schema);
        w.text("schemaHash", d.schema_hash);
        w.raw("availability", write_availability(d.availability));
        w.raw("safety", write_safety(d.safety));
        w.end();
        return out;
    });
}

Result<std::string> serialize_executable_tool_node(ExecutableToolNodeV1 const& n)
{
    return guarded_write("ExecutableToolNodeV1", [&] {
        std::string out;
        ObjectWriter w(out);
        w.value("schemaVersion", json(n.schema_version));
        w.text("nodeId", n.node_id);
        write_common_head(w, n);
        w.raw("source", write_source(n.source));
        w.raw("runtime", write_runtime(n.runtime));
        w.raw("safety", write_safety(n.safety));
        w.value("inputSchema", n.input_schema);
        if (n.output_schema)
            w.value("outputSchema", *n.output_schema);
        w.text("schemaHash", n.schema_hash);
        w.raw("availability", write_availability(n.availability));
        w.raw("inputPorts", write_list(n.input_ports, write_port));
        w.raw("outputPorts", write_list(n.output_ports, write_port));
        w.raw("formFields", write_list(n.form_fields, write_form_field));
        if (!n.warnings.empty())
            w.raw("warnings", write_string_list(n.warnings));
        w.end();
        return out;
    });
}

Result<ToolCapabilityDescriptorV1> parse_tool_capability_descriptor(std::string_view text)
{
    return parse_record<ToolCapabilityDescriptorV1>(text, "ToolCapabilityDescriptorV1", read_descriptor);
}

Result<ExecutableToolNodeV1> parse_executable_tool_node(std::string_view text)
{
    return parse_record<ExecutableToolNodeV1>(text, "ExecutableToolNodeV1", read_node);
}

namespace {

enum class NumberKind : std::uint8_t { NonNegative, Negative, Float };

NumberKind number_kind(json const& value)
{
    if (value.is_number_float())
        return NumberKind::Float;
    if (value.is_number_unsigned())
        return NumberKind::NonNegative;
    return value.get<std::int64_t>() < 0 ? NumberKind::Negative : NumberKind::NonNegative;
}

bool optional_json_equal(std::optional<json> const& a, std::optional<json> const& b)
{
    return a.has_value() == b.has_value() && (!a || capability_json_equal(*a, *b));
}

} // namespace

bool capability_json_equal(json const& a, json const& b)
{
    if (a.is_number() && b.is_number())
        return number_kind(a) == number_kind(b) && a == b;
    if (a.type() != b.type())
        return false;
    if (a.is_array())
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), capability_json_equal);
    if (a.is_object()) {
        if (a.size() != b.size())
            return false;
        for (auto const& [key, value] : a.items()) {
            auto other = b.find(key);
            if (other == b.end() || !capability_json_equal(value, *other))
                return false;
        }
        return true;
    }
    return a == b;
}

bool capability_node_ne(ExecutableToolNodeV1 const& a, ExecutableToolNodeV1 const& b)
{
    // The defaulted comparison sees every field but takes 1 and 1.0 as equal; once it holds,
    // the lists have equal lengths and only the JSON values need the strict look.
    if (a != b)
        return true;
    auto ports_differ = [](std::vector<TypedNodePortV1> const& x, std::vector<TypedNodePortV1> const& y) {
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!capability_json_equal(x[i].schema, y[i].schema))
                return true;
        return false;
    };
    if (!capability_json_equal(a.input_schema, b.input_schema) || !optional_json_equal(a.output_schema, b.output_schema) ||
        ports_differ(a.input_ports, b.input_ports) || ports_differ(a.output_ports, b.output_ports))
        return true;
    for (std::size_t i = 0; i < a.form_fields.size(); ++i) {
        auto const& x = a.form_fields[i];
        auto const& y = b.form_fields[i];
        if (!optional_json_equal(x.default_value, y.default_value) ||
            !std::equal(x.options.begin(), x.options.end(), y.options.begin(), capability_json_equal))
            return true;
    }
    return false;
}

json serialize_capability_catalog_entry(CapabilityCatalogEntry const& entry)
{
    json object = json::object();
    object["capabilityId"] = entry.capability_id;
    object["capabilityVersion"] = entry.capability_version;
    object["schemaHash"] = entry.schema_hash;
    object["name"] = entry.name;
    object["description"] = entry.description;
    if (entry.prompt_snippet)
        object["promptSnippet"] = *entry.prompt_snippet;
    if (!entry.prompt_guidelines.empty())
        object["promptGuidelines"] = entry.prompt_guidelines;
    if (!entry.direct_intent_examples.empty()) {
        json examples = json::array();
        for (auto const& example : entry.direct_intent_examples)
            examples.push_back(json{{"prompt", example.prompt}, {"recentUserPrompts", example.recent_user_prompts}});
        object["directIntentExamples"] = std::move(examples);
    }
    object["inputSchema"] = entry.input_schema;
    object["source"] = entry.source;
    object["availability"] = entry.availability;
    if (entry.unavailable_reason)
        object["unavailableReason"] = *entry.unavailable_reason;
    object["actionClass"] = entry.action_class;
    object["requiresApproval"] = entry.requires_approval;
    object["preferred"] = entry.preferred;
    return object;
}

} // namespace tarvex::tools
