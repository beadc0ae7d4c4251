#include "tools/capability_projection.hpp"

#include <set>

#include "core/crypto.hpp"

namespace tarvex::tools {

namespace {

struct InputContract {
    std::vector<TypedNodePortV1> ports;
    std::vector<NodeFormFieldV1> form_fields;
    std::vector<std::string> warnings;
};

// nlohmann's objects iterate in ascending byte order of their keys, which is the order ports
// and form fields must come out in.
json const* member(json const& object, char const* key)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool is_string_equal(json const* value, std::string_view text)
{
    return value && value->is_string() && value->get_ref<std::string const&>() == text;
}

} // namespace

NodePortValueTypeV1 json_schema_value_type(json const& schema)
{
    if (json const* type = member(schema, "type"); type && type->is_string()) {
        auto const& name = type->get_ref<std::string const&>();
        if (name == "string") return NodePortValueTypeV1::String;
        if (name == "integer") return NodePortValueTypeV1::Integer;
        if (name == "number") return NodePortValueTypeV1::Number;
        if (name == "boolean") return NodePortValueTypeV1::Boolean;
        if (name == "array") return NodePortValueTypeV1::Array;
        if (name == "object") return NodePortValueTypeV1::Object;
    }
    if (json const* options = member(schema, "enum"); options && options->is_array())
        return NodePortValueTypeV1::String;
    return NodePortValueTypeV1::Any;
}

namespace {

// A label comes from "title" when that is a string, an empty one included.
std::string label_of(json const& schema, std::string const& fallback)
{
    json const* title = member(schema, "title");
    return title && title->is_string() ? title->get<std::string>() : fallback;
}

InputContract fallback_input_contract(json const& input_schema, std::string code)
{
    InputContract contract;
    contract.ports.push_back(TypedNodePortV1{"input", "Input", NodePortValueTypeV1::Any, true, input_schema});
    contract.form_fields.push_back(NodeFormFieldV1{
        "input", "Input", NodeFormControlV1::Json, true, {}, std::nullopt, std::string("JSON Schema fallback input")});
    contract.warnings.push_back(std::move(code));
    return contract;
}

NodeFormControlV1 control_for(NodePortValueTypeV1 type, json const& schema, bool has_options)
{
    if (has_options)
        return NodeFormControlV1::Select;
    switch (type) {
    case NodePortValueTypeV1::String:
        return is_string_equal(member(schema, "format"), "textarea") ? NodeFormControlV1::TextArea
                                                                     : NodeFormControlV1::Text;
    case NodePortValueTypeV1::Integer:
    case NodePortValueTypeV1::Number: return NodeFormControlV1::Number;
    case NodePortValueTypeV1::Boolean: return NodeFormControlV1::Checkbox;
    case NodePortValueTypeV1::Array:
    case NodePortValueTypeV1::Object:
    case NodePortValueTypeV1::Any: return NodeFormControlV1::Json;
    }
    return NodeFormControlV1::Json;
}

InputContract input_contract(json const& input_schema)
{
    if (!is_string_equal(member(input_schema, "type"), "object"))
        return fallback_input_contract(input_schema, "input_schema_not_object");
    json const* properties = member(input_schema, "properties");
    if (!properties)
        return {};
    if (!properties->is_object())
        return fallback_input_contract(input_schema, "input_properties_not_object");

    std::set<std::string> required_names;
    if (json const* required = member(input_schema, "required"); required && required->is_array())
        for (auto const& name : *required)
            if (name.is_string())
                required_names.insert(name.get<std::string>());

    InputContract contract;
    for (auto const& [name, schema] : properties->items()) {
        auto type = json_schema_value_type(schema);
        if (type == NodePortValueTypeV1::Any)
            contract.warnings.push_back("untyped_input:" + name);
        auto label = label_of(schema, name);
        bool required = required_names.contains(name);
        std::vector<json> options;
        if (json const* values = member(schema, "enum"); values && values->is_array())
            options.assign(values->begin(), values->end());
        contract.ports.push_back(TypedNodePortV1{name, label, type, required, schema});

        // A null default reads back from a node's text as no default, so it projects as none:
        // a saved node must load back equal to the projection of its descriptor.
        std::optional<json> default_value;
        if (json const* value = member(schema, "default"); value && !value->is_null())
            default_value = *value;
        std::optional<std::string> description;
        if (json const* text = member(schema, "description"); text && text->is_string())
            description = text->get<std::string>();
        auto control = control_for(type, schema, !options.empty());
        contract.form_fields.push_back(NodeFormFieldV1{name, std::move(label), control, required, std::move(options),
                                                       std::move(default_value), std::move(description)});
    }
    return contract;
}

// Output ports and at most one warning. A present null output schema is taken as none, for
// the same reason as a null default above.
std::vector<TypedNodePortV1> output_ports(std::optional<json> const& output_schema, std::vector<std::string>& warnings)
{
    if (!output_schema || output_schema->is_null()) {
        warnings.emplace_back("untyped_output");
        return {TypedNodePortV1{"result", "Result", NodePortValueTypeV1::Any, false, json::object()}};
    }
    json const& schema = *output_schema;
    if (!schema.is_object()) {
        warnings.emplace_back("output_schema_not_object");
        return {TypedNodePortV1{"result", "Result", NodePortValueTypeV1::Any, false, schema}};
    }
    json const* properties = member(schema, "properties");
    if (is_string_equal(member(schema, "type"), "object") && properties && properties->is_object()) {
        std::vector<TypedNodePortV1> ports;
        for (auto const& [name, property] : properties->items())
            ports.push_back(TypedNodePortV1{name, label_of(property, name), json_schema_value_type(property), false, property});
        return ports;
    }
    return {TypedNodePortV1{"result", "Result", json_schema_value_type(schema), false, schema}};
}

} // namespace

ExecutableToolNodeV1 project_capability_node(ToolCapabilityDescriptorV1 const& d)
{
    auto input = input_contract(d.input_schema);
    ExecutableToolNodeV1 node;
    node.schema_version = 1;
    node.node_id = "tool:" + d.capability_id;
    node.capability_id = d.capability_id;
    node.runtime_tool_id = d.runtime_tool_id;
    node.capability_version = d.capability_version;
    node.llm_alias = d.llm_alias;
    node.title = d.title;
    node.description = d.description;
    node.prompt_snippet = d.prompt_snippet;
    node.prompt_guidelines = d.prompt_guidelines;
    node.direct_intent_examples = d.direct_intent_examples;
    node.source = d.source;
    node.runtime = d.runtime;
    node.safety = d.safety;
    node.input_schema = d.input_schema;
    node.output_schema = d.output_schema;
    node.schema_hash = d.schema_hash;
    node.availability = d.availability;
    node.input_ports = std::move(input.ports);
    node.form_fields = std::move(input.form_fields);
    node.warnings = std::move(input.warnings);
    node.output_ports = output_ports(d.output_schema, node.warnings);
    return node;
}

std::string capability_schema_hash(json const& input_schema, std::optional<json> const& output_schema)
{
    // nlohmann's objects are already key-sorted, and its compact writer escapes exactly the
    // quotation mark, the backslash and the control characters (\u00xx in lower case).
    json pair = json::object();
    pair["input"] = input_schema;
    pair["output"] = output_schema ? *output_schema : json(nullptr);
    std::string text;
    try {
        text = pair.dump();
    } catch (json::exception const&) {
        // Only a string that is not UTF-8 makes the writer fail; the empty text is hashed then.
        text.clear();
    }
    auto digest = sha256(text);
    return hex_lower(digest);
}

} // namespace tarvex::tools
