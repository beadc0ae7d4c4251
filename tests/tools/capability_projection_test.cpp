// Projection of a descriptor onto its node and the schema hash: the snapshot checks recompute
// both, so they must be exact.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/capability_projection.hpp"

namespace tarvex::tools {
namespace {

// Projects hand-written descriptors through project_capability_node and compares the ports, form
// fields and warnings with fixed tables, then checks capability_schema_hash against known digests.
// descriptor_with supplies the input for the projection tests: it stores the two schemas and
// derives the hash from them, so a descriptor starts out consistent with itself. The tests share
// no state and may run in any order. Warnings are compared as whole lists, so an extra, missing or
// reordered warning fails a test.
ToolCapabilityDescriptorV1 descriptor_with(json input, std::optional<json> output = std::nullopt)
{
    ToolCapabilityDescriptorV1 d;
    d.capability_id = "cap";
    d.input_schema = std::move(input);
    d.output_schema = std::move(output);
    // Hashes the members, not the parameters, because both parameters have been moved from by now.
    d.schema_hash = capability_schema_hash(d.input_schema, d.output_schema);
    return d;
}

std::vector<std::string> port_ids(std::vector<TypedNodePortV1> const& ports)
{
    std::vector<std::string> ids;
    for (auto const& port : ports)
        ids.push_back(port.id);
    return ids;
}

// An input schema that cannot be split into properties still gives a usable node: one required
// port of type Any that carries the whole schema, with a JSON editor as its field.
TEST(CapabilityProjection, FallbackInputContract)
{
    struct Case {
        char const* input;
        char const* warning;
    };
    // The type name is matched exactly, so "Object" with a capital falls back just as a missing
    // type or a bare string does. The last row has the right type but a list for its properties,
    // which gives a different warning.
    Case const cases[] = {
        {R"({})", "input_schema_not_object"},
        {R"({"type":"Object"})", "input_schema_not_object"},
        {R"("text")", "input_schema_not_object"},
        {R"({"type":"object","properties":[]})", "input_properties_not_object"},
    };
    for (auto const& c : cases) {
        auto input = json::parse(c.input);
        // Passing an empty object as the output schema keeps "untyped_output" out of the warnings,
        // which an absent output would add; the exact list comparison below relies on that.
        auto node = project_capability_node(descriptor_with(input, json::object()));
        ASSERT_EQ(node.input_ports.size(), 1u) << c.input;
        EXPECT_EQ(node.input_ports[0], (TypedNodePortV1{"input", "Input", NodePortValueTypeV1::Any, true, input}));
        ASSERT_EQ(node.form_fields.size(), 1u);
        EXPECT_EQ(node.form_fields[0].control, NodeFormControlV1::Json);
        EXPECT_EQ(node.form_fields[0].description, "JSON Schema fallback input");
        EXPECT_EQ(node.warnings, std::vector<std::string>{c.warning}) << c.input;
    }
}

TEST(CapabilityProjection, InputPortsAndFormFieldsFromProperties)
{
    // The required list mixes names with 5 and null. The entries that are not strings are passed
    // over, and "a" and "mode" still come out required.
    auto node = project_capability_node(descriptor_with(json::parse(R"({
        "type": "object",
        "required": ["a", 5, null, "mode"],
        "properties": {
            "b": {"type": "string", "format": "textarea", "description": "long text"},
            "a": {"type": "integer", "title": "", "default": 0},
            "B": {"type": "boolean", "title": 7, "default": false},
            "mode": {"enum": [1, 2]},
            "empty_enum": {"enum": []},
            "choice": {"type": "string", "format": "textarea", "enum": ["x"]},
            "upper": {"type": "string", "format": "TextArea"},
            "many": {"type": ["string", "null"]},
            "loose": true,
            "nulled": {"type": "number", "default": null}
        }})")));

    // Ports follow the byte order of the keys, not the order written above, so "B" comes before
    // "a".
    EXPECT_EQ(port_ids(node.input_ports),
              (std::vector<std::string>{"B", "a", "b", "choice", "empty_enum", "loose", "many", "mode", "nulled", "upper"}));
    struct Expect {
        char const* id;
        char const* label;
        NodePortValueTypeV1 type;
        NodeFormControlV1 control;
        bool required;
    };
    using T = NodePortValueTypeV1;
    using C = NodeFormControlV1;
    // Rows stand in port order, since row i is checked against port i and field i. An empty title
    // is kept as the label, while the title 7 is no string and gives way to the key. A non-empty
    // enum wins over both a missing type and the textarea format; an empty one gives a String port
    // with a plain text field. "TextArea" does not match the format "textarea".
    Expect const expected[] = {
        {"B", "B", T::Boolean, C::Checkbox, false},       {"a", "", T::Integer, C::Number, true},
        {"b", "b", T::String, C::TextArea, false},        {"choice", "choice", T::String, C::Select, false},
        {"empty_enum", "empty_enum", T::String, C::Text, false}, {"loose", "loose", T::Any, C::Json, false},
        {"many", "many", T::Any, C::Json, false},         {"mode", "mode", T::String, C::Select, true},
        {"nulled", "nulled", T::Number, C::Number, false}, {"upper", "upper", T::String, C::Text, false},
    };
    // The loop indexes form_fields up to this size, so a mismatch has to end the test here.
    ASSERT_EQ(node.form_fields.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        auto const& port = node.input_ports[i];
        auto const& field = node.form_fields[i];
        EXPECT_EQ(port.label, expected[i].label) << expected[i].id;
        EXPECT_EQ(port.value_type, expected[i].type) << expected[i].id;
        EXPECT_EQ(port.required, expected[i].required) << expected[i].id;
        EXPECT_EQ(field.port_id, expected[i].id);
        EXPECT_EQ(field.control, expected[i].control) << expected[i].id;
        EXPECT_EQ(field.required, expected[i].required) << expected[i].id;
    }
    // Indexes follow the sorted keys: 0 is "B", 1 is "a", 2 is "b", 7 is "mode", 8 is "nulled".
    // The defaults false and 0 must survive and not be taken for a missing default.
    EXPECT_EQ(node.form_fields[0].default_value, json(false));
    EXPECT_EQ(node.form_fields[1].default_value, json(0));
    EXPECT_EQ(node.form_fields[2].description, "long text");
    EXPECT_EQ(node.form_fields[7].options, (std::vector<json>{1, 2}));
    EXPECT_FALSE(node.form_fields[8].default_value); // a null default is no default
    // Index 5 is "loose", whose schema is the bare value true; it is passed on as it stands.
    EXPECT_EQ(node.input_ports[5].schema, json(true));
    // Input warnings come first, in port order, and the output warning last. The output one
    // appears because no output schema was given.
    EXPECT_EQ(node.warnings,
              (std::vector<std::string>{"untyped_input:loose", "untyped_input:many", "untyped_output"}));
}

TEST(CapabilityProjection, OutputPorts)
{
    struct Case {
        char const* name;
        std::optional<json> output;
        std::vector<std::string> ids;
        NodePortValueTypeV1 first_type;
        std::vector<std::string> warnings;
    };
    using T = NodePortValueTypeV1;
    // A missing properties member and an empty one differ: the first gives a single "result" port,
    // the second gives no ports at all. In the last row "y" sorts first, and its empty schema
    // makes the first type Any although "z" is a number.
    Case const cases[] = {
        {"absent", std::nullopt, {"result"}, T::Any, {"untyped_output"}},
        {"a string", json("text"), {"result"}, T::Any, {"output_schema_not_object"}},
        {"array type", json::parse(R"({"type":"array"})"), {"result"}, T::Array, {}},
        {"object without properties", json::parse(R"({"type":"object"})"), {"result"}, T::Object, {}},
        {"empty properties", json::parse(R"({"type":"object","properties":{}})"), {}, T::Any, {}},
        {"properties", json::parse(R"({"type":"object","required":["z"],"properties":{"z":{"type":"number"},"y":{}}})"),
         {"y", "z"}, T::Any, {}},
    };
    for (auto const& c : cases) {
        auto node = project_capability_node(descriptor_with(json::parse(R"({"type":"object"})"), c.output));
        EXPECT_EQ(port_ids(node.output_ports), c.ids) << c.name;
        EXPECT_EQ(node.warnings, c.warnings) << c.name;
        if (!node.output_ports.empty()) {
            EXPECT_EQ(node.output_ports[0].value_type, c.first_type) << c.name;
        }
        // Holds even for "z", which its schema lists as required: that list has no effect on
        // output ports.
        for (auto const& port : node.output_ports)
            EXPECT_FALSE(port.required) << c.name;
    }
    // With no output schema the port still carries one, an empty object and not null.
    auto absent = project_capability_node(descriptor_with(json::object()));
    EXPECT_EQ(absent.output_ports.at(0).schema, json::object());
}

TEST(CapabilityProjection, NodeCopiesTheDescriptor)
{
    auto d = descriptor_with(json::parse(R"({"type":"object"})"));
    // Set to a value other than 1 to show that the node has its own schema version and does not
    // take over the descriptor's.
    d.schema_version = 9;
    d.title = "T";
    d.availability = CapabilityAvailabilityV1::unavailable("gone");
    auto node = project_capability_node(d);
    EXPECT_EQ(node.schema_version, 1);
    EXPECT_EQ(node.node_id, "tool:cap");
    EXPECT_EQ(node.title, "T");
    EXPECT_EQ(node.availability, d.availability);
    // Equal input must give an equal node, because the snapshot checks compare a stored node with
    // a fresh projection.
    EXPECT_EQ(project_capability_node(d), node);
}

TEST(CapabilityProjection, SchemaHashIsOverTheCanonicalText)
{
    // Independently computed digests of the exact texts the hash must be taken over.
    EXPECT_EQ(capability_schema_hash(json::parse(R"({ "type" : "object", "properties": {"a": {"type": "string"}} })"),
                                     std::nullopt),
              "ff7e3479ec4b912871157a40bf3d6c09558ce6b09cd562419c1648536846865a");
    // Covers the places where JSON writers tend to differ: key order, a non-ASCII letter, a slash,
    // control characters and the float 1.0. Here the output schema takes part in the digest too.
    EXPECT_EQ(capability_schema_hash(json::parse("{\"y\":\"é/\\n\\u001f\",\"x\":1.0}"), json::parse("[1.5,-2]")),
              "8d1736508d4e8640c6c40c8d11a350e68cea0077b0b9c0ff622981e5167f43aa");

    auto input = json::parse(R"({"type":"object"})");
    // An absent output and a JSON null hash alike, so a record whose null output is read back as
    // absent keeps its hash.
    EXPECT_EQ(capability_schema_hash(input, std::nullopt), capability_schema_hash(input, json(nullptr)));
    EXPECT_NE(capability_schema_hash(json::parse("[1,2]"), std::nullopt),
              capability_schema_hash(json::parse("[2,1]"), std::nullopt));
}

} // namespace
} // namespace tarvex::tools
