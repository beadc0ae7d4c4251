// The JSON forms of the capability descriptor and node: written order, what is left out, and the
// strict reader that the snapshot loader relies on to skip damaged rows.

#include <string>

#include <gtest/gtest.h>

#include "tools/capability_projection.hpp"
#include "tools/capability_records.hpp"

namespace tarvex::tools {
namespace {

// Writes capability records to JSON text, reads them back, and feeds the strict readers altered
// text to see what they accept. Descriptor cases start from this minimal text, in which edited()
// swaps one piece; node cases start from the serialized projection of full_descriptor(). Later
// tests cover the comparison that tells 1 from 1.0, the catalogue entry's JSON and the value type
// derived from a schema. The text must stay exactly what the writer produces, member order
// included, because the first test compares it byte for byte.
std::string const minimal_descriptor =
    R"({"schemaVersion":1,"capabilityId":"cap.a","runtimeToolId":"a","capabilityVersion":"v1","llmAlias":"a",)"
    R"("title":"A","description":"","source":{"category":"builtin"},"runtime":{"kind":"tool_registry"},)"
    R"("inputSchema":{"type":"object"},"schemaHash":"h","availability":{"status":"available"},)"
    R"("safety":{"readOnly":null,"destructive":null,"idempotent":null,"requiresApproval":false}})";

// Fills the optional members too, so that one lost on the way through text shows up as an
// inequality. The strings include non-ASCII letters, quotes and a newline to exercise escaping.
ToolCapabilityDescriptorV1 full_descriptor()
{
    ToolCapabilityDescriptorV1 d;
    d.capability_id = "mcp:files.read";
    d.runtime_tool_id = "files_read";
    d.capability_version = "2";
    d.llm_alias = "files_read";
    d.title = "读取文件";
    d.description = "Reads \"a\" file\n";
    d.prompt_snippet = "snippet";
    d.prompt_guidelines = {"one", "two"};
    // One example has earlier prompts and one has none: the writer leaves the empty list out, as
    // the round-trip test checks.
    d.direct_intent_examples = {{"read it", {"earlier"}}, {"again", {}}};
    d.source = {ToolSourceCategory::Mcp, "mcp:files", "1.2"};
    d.runtime = {"mcp", "1"};
    d.input_schema = json::parse(R"({"type":"object","required":["path"],"properties":{"path":{"type":"string"}}})");
    d.output_schema = json::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})");
    // Must come after both schemas are set, since the hash is taken from them.
    d.schema_hash = capability_schema_hash(d.input_schema, d.output_schema);
    d.availability = CapabilityAvailabilityV1::needs_review("schema changed");
    // Uses each state a safety flag can have: true, false and unknown, the last being written as
    // null.
    d.safety = {true, false, std::nullopt, true};
    return d;
}

TEST(CapabilityRecords, MinimalDescriptorReadsAndWritesBackTheSameText)
{
    auto read = parse_tool_capability_descriptor(minimal_descriptor);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_FALSE(read->prompt_snippet);
    EXPECT_FALSE(read->output_schema);
    EXPECT_TRUE(read->prompt_guidelines.empty());
    // Comparing the text pins down the member order, and also that the optional members absent
    // from the input are not written as null or as empty lists.
    EXPECT_EQ(*serialize_tool_capability_descriptor(*read), minimal_descriptor);
}

TEST(CapabilityRecords, DescriptorAndNodeRoundTrip)
{
    auto descriptor = full_descriptor();
    auto text = serialize_tool_capability_descriptor(descriptor);
    ASSERT_TRUE(text);
    auto read = parse_tool_capability_descriptor(*text);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, descriptor);
    // Comparing the text as well as the record matters because the plain comparison treats 1 and
    // 1.0 as equal, while their texts differ.
    EXPECT_EQ(*serialize_tool_capability_descriptor(*read), *text);
    // The descriptor writes safety last; schema members come out key-sorted.
    EXPECT_EQ(text->find(R"("inputSchema":{"properties")") != std::string::npos, true);
    EXPECT_TRUE(text->ends_with(
        R"("safety":{"readOnly":true,"destructive":false,"idempotent":null,"requiresApproval":true}})"));
    EXPECT_NE(text->find(R"("directIntentExamples":[{"prompt":"read it","recentUserPrompts":["earlier"]},{"prompt":"again"}])"),
              std::string::npos);
    EXPECT_NE(text->find(R"("availability":{"status":"needs_review","reason":"schema changed"})"), std::string::npos);

    auto node = project_capability_node(descriptor);
    auto node_text = serialize_executable_tool_node(node);
    ASSERT_TRUE(node_text);
    // The node goes through its own reader and writer, whose member order is not the descriptor's:
    // safety comes last there but follows runtime here.
    auto node_read = parse_executable_tool_node(*node_text);
    ASSERT_TRUE(node_read) << node_read.error().message();
    EXPECT_EQ(*node_read, node);
    EXPECT_TRUE(node_text->starts_with(R"({"schemaVersion":1,"nodeId":"tool:mcp:files.read","capabilityId")"));
    // The node writes safety right after runtime.
    EXPECT_NE(node_text->find(R"("runtime":{"kind":"mcp","version":"1"},"safety":{)"), std::string::npos);
}

TEST(CapabilityRecords, NodeWithoutOptionalsKeepsItsThreeListsAsEmptyArrays)
{
    ExecutableToolNodeV1 node;
    node.node_id = "tool:c";
    node.capability_id = "c";
    auto text = serialize_executable_tool_node(node);
    ASSERT_TRUE(text);
    auto members = json::parse(*text);
    // With no optional member set, the count shows that the writer adds none of them and drops
    // none of the others.
    EXPECT_EQ(members.size(), 17u);
    EXPECT_EQ(members.at("inputPorts"), json::array());
    EXPECT_EQ(members.at("outputPorts"), json::array());
    EXPECT_EQ(members.at("formFields"), json::array());
    EXPECT_EQ(*parse_executable_tool_node(*text), node);
}

// Replaces the first occurrence of `from` in the minimal descriptor.
std::string edited(std::string const& from, std::string const& to)
{
    std::string text = minimal_descriptor;
    auto at = text.find(from);
    // A non-fatal check, since the fatal ones cannot be used in a function that returns a value.
    // If the piece is missing, the replace below throws std::out_of_range, so a stale search text
    // cannot pass unnoticed.
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// Puts nested empty arrays in place of the input schema: nested(2) gives [[]]. With the descriptor
// object as one more level, max_record_nesting - 1 arrays reach the limit exactly and
// max_record_nesting arrays go one past it.
std::string nested(std::size_t levels)
{
    // levels counts the schema's own arrays; the descriptor object is level 1.
    return edited(R"("inputSchema":{"type":"object"})",
                  R"("inputSchema":)" + std::string(levels, '[') + std::string(levels, ']'));
}

TEST(CapabilityRecords, DescriptorReaderAcceptsAndRefuses)
{
    struct Case {
        char const* name;
        std::string text;
        bool reads;
        // Given only where the wording matters; the other refused rows check just the kind of
        // error.
        char const* error_part = "";
    };
    // Known members may appear once, while unknown ones are skipped even when repeated, as "x" is.
    // An example object is stricter than a source object: it refuses a member it does not know.
    // schemaVersion must be a whole number from 0 to 255, so 256, -1 and 1.0 all fail. Inside a
    // schema the reader does not apply the rule on duplicates, and a null input schema is kept as
    // a value.
    Case const cases[] = {
        {"whitespace around", " \t\r\n" + minimal_descriptor + "\n ", true},
        {"text after the object", minimal_descriptor + "x", false},
        {"second title", edited(R"("title":"A")", R"("title":"A","title":"A")"), false, "duplicate field `title`"},
        {"unknown member skipped", edited(R"("title":"A")", R"("x":{"y":[1]},"x":2,"title":"A")"), true},
        {"null guidelines", edited(R"("title":"A")", R"("promptGuidelines":null,"title":"A")"), false},
        {"null title", edited(R"("title":"A")", R"("title":null)"), false},
        {"null source", edited(R"("source":{"category":"builtin"})", R"("source":null)"), false},
        {"missing title", edited(R"("title":"A",)", ""), false, "missing field `title`"},
        {"schemaVersion 0", edited(R"("schemaVersion":1)", R"("schemaVersion":0)"), true},
        {"schemaVersion 255", edited(R"("schemaVersion":1)", R"("schemaVersion":255)"), true},
        {"schemaVersion 256", edited(R"("schemaVersion":1)", R"("schemaVersion":256)"), false},
        {"schemaVersion -1", edited(R"("schemaVersion":1)", R"("schemaVersion":-1)"), false},
        {"schemaVersion 1.0", edited(R"("schemaVersion":1)", R"("schemaVersion":1.0)"), false},
        {"category in capitals", edited(R"("category":"builtin")", R"("category":"MCP")"), false, "unknown variant"},
        {"unknown member in source", edited(R"("category":"builtin")", R"("category":"mcp","extra":1)"), true},
        {"unavailable without reason", edited(R"({"status":"available"})", R"({"status":"unavailable"})"), false},
        {"reason before status", edited(R"({"status":"available"})", R"({"reason":"r","status":"needs_review"})"), true},
        {"repeated reason", edited(R"({"status":"available"})", R"({"status":"unavailable","reason":"a","reason":"b"})"),
         false, "duplicate field `reason`"},
        {"unknown member in an example",
         edited(R"("title":"A")", R"("directIntentExamples":[{"prompt":"p","extra":1}],"title":"A")"), false,
         "unknown field `extra`"},
        {"null input schema kept", edited(R"("inputSchema":{"type":"object"})", R"("inputSchema":null)"), true},
        {"repeated key inside a schema", edited(R"("inputSchema":{"type":"object"})",
                                                R"("inputSchema":{"type":"string","type":"object"})"),
         true},
        {"not an object", "[1]", false},
        {"nesting at the limit", nested(max_record_nesting - 1), true},
        {"nesting past the limit", nested(max_record_nesting), false},
    };
    for (auto const& c : cases) {
        auto read = parse_tool_capability_descriptor(c.text);
        // The message is fetched only when the read failed, because a successful result holds no
        // error to ask for.
        EXPECT_EQ(read.has_value(), c.reads) << c.name << (read ? "" : ": " + read.error().message());
        if (!read) {
            // Malformed text, wrong values and too deep nesting are all reported as the same kind,
            // so a caller can handle them alike.
            EXPECT_EQ(read.error().kind(), AppErrorKind::Serialization) << c.name;
            EXPECT_NE(read.error().message().find(c.error_part), std::string::npos)
                << c.name << ": " << read.error().message();
        }
    }
}

TEST(CapabilityRecords, ReaderNormalisesWhatItDoesNotWriteBack)
{
    // An explicit null output becomes an absent one. The schema hash treats the two alike, so the
    // stored hash still fits.
    auto with_null_output = parse_tool_capability_descriptor(
        edited(R"("inputSchema":{"type":"object"})", R"("outputSchema":null,"inputSchema":{"type":"object"})"));
    ASSERT_TRUE(with_null_output);
    EXPECT_FALSE(with_null_output->output_schema);

    // A reason next to "available" is accepted but not kept, so writing the record gives the
    // minimal text again.
    auto available_with_reason =
        parse_tool_capability_descriptor(edited(R"({"status":"available"})", R"({"status":"available","reason":"x"})"));
    ASSERT_TRUE(available_with_reason);
    EXPECT_EQ(*serialize_tool_capability_descriptor(*available_with_reason), minimal_descriptor);

    // The table above shows only that a repeated schema key is readable; this shows which value
    // stays, here "object" over "string".
    auto kept_last = parse_tool_capability_descriptor(
        edited(R"("inputSchema":{"type":"object"})", R"("inputSchema":{"type":"string","type":"object"})"));
    ASSERT_TRUE(kept_last);
    EXPECT_EQ(kept_last->input_schema, json::parse(R"({"type":"object"})"));
}

TEST(CapabilityRecords, NodeReaderRefusesWrongShapes)
{
    auto node = project_capability_node(full_descriptor());
    auto text = *serialize_executable_tool_node(node);
    // Works on a copy, so each case starts from the valid text, and changes only the first match.
    auto replaced = [&](std::string const& from, std::string const& to) {
        std::string copy = text;
        auto at = copy.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return copy.replace(at, from.size(), to);
    };
    // Goes through a parsed object, so the members come out key-sorted and not in the writer's
    // order. The reader does not depend on that order, and the cases below rely on this.
    auto without = [&](std::initializer_list<char const*> keys) {
        auto members = json::parse(text);
        for (auto const* key : keys)
            members.erase(key);
        return members.dump();
    };
    struct Case {
        char const* name;
        std::string text;
        char const* error_part;
    };
    // With several members missing, the reader names the first in its own order: schemaVersion
    // comes before nodeId, and nodeId before title. Variant names are matched exactly, so "String"
    // is refused where "string" is valid. The last two rows look only for the member's name in the
    // message.
    Case const cases[] = {
        {"missing nodeId and title", without({"nodeId", "title"}), "missing field `nodeId`"},
        {"missing schemaVersion too", without({"nodeId", "title", "schemaVersion"}), "missing field `schemaVersion`"},
        {"control not in its list", replaced(R"("control":"text")", R"("control":"textarea")"), "unknown variant `textarea`"},
        {"value type in capitals", replaced(R"("valueType":"string")", R"("valueType":"String")"), "unknown variant `String`"},
        {"port without schema", replaced(R"(,"schema":{"type":"string"})", ""), "missing field `schema`"},
        {"null options", replaced(R"("required":true})", R"("required":true,"options":null})"), "options"},
        {"schemaVersion as text", replaced(R"("schemaVersion":1)", R"("schemaVersion":"1")"), "schemaVersion"},
    };
    for (auto const& c : cases) {
        auto read = parse_executable_tool_node(c.text);
        // Fatal, because the next line asks for the error, which exists only after a refusal.
        ASSERT_FALSE(read) << c.name;
        EXPECT_NE(read.error().message().find(c.error_part), std::string::npos) << c.name << ": " << read.error().message();
    }
}

TEST(CapabilityRecords, WritingTextThatIsNotUtf8IsASerializationError)
{
    auto descriptor = full_descriptor();
    // The bytes FF and FE do not occur in valid UTF-8. The writer has to hand back an error here
    // and not let an exception out.
    descriptor.title = "\xff\xfe";
    auto text = serialize_tool_capability_descriptor(descriptor);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), AppErrorKind::Serialization);
}

} // namespace
} // namespace tarvex::tools

namespace tarvex::tools {
namespace {

TEST(CapabilityRecordComparison, NumbersOfAnotherKindDifferAndKeyOrderDoesNot)
{
    ExecutableToolNodeV1 a;
    // The same members as in b below but written in another order, at the top level only; arrays
    // and number kinds are equal.
    a.input_schema = json::parse(R"({"b":1,"a":{"x":[1,-2,2.5]}})");
    a.form_fields.push_back(NodeFormFieldV1{"p", "P", NodeFormControlV1::Number, false, {}, json(1), std::nullopt});
    auto b = a;
    b.input_schema = json::parse(R"({"a":{"x":[1,-2,2.5]},"b":1})");
    EXPECT_FALSE(capability_node_ne(a, b));

    // The JSON library holds 1 and 1.0 to be equal, so operator== misses this change.
    // capability_node_ne sees it, which matters because the two are written as different text.
    b.form_fields[0].default_value = json(1.0);
    EXPECT_TRUE(a == b); // the plain comparison cannot tell them apart
    EXPECT_TRUE(capability_node_ne(a, b));

    // Signed and unsigned integers count as one kind. Only integer against float makes a
    // difference, also for negative numbers and inside arrays.
    EXPECT_TRUE(capability_json_equal(json(1), json(1u)));
    EXPECT_FALSE(capability_json_equal(json(-1), json(-1.0)));
    EXPECT_FALSE(capability_json_equal(json::parse("[1]"), json::parse("[1.0]")));
    EXPECT_FALSE(capability_json_equal(json::parse(R"({"a":1})"), json::parse(R"({"b":1})")));

    // The kind of number counts in a port's schema as well, not just in a field's default value.
    auto c = a;
    c.input_ports.push_back(TypedNodePortV1{"p", "P", NodePortValueTypeV1::Any, false, json(2)});
    auto d = c;
    d.input_ports[0].schema = json(2.0);
    EXPECT_TRUE(capability_node_ne(c, d));
}

TEST(CapabilityCatalogEntry, OptionalMembersAndKeyOrder)
{
    // Filled by position, so a change in the order of the struct's members would shift these
    // values.
    CapabilityCatalogEntry entry{"cap", "v1", "h", "name", "d", std::nullopt, {}, {}, json::object(),
                                 "mcp:files", "available", std::nullopt, "read", true, false};
    // The absent snippet and reason and both empty lists are left out, yet "preferred" is written
    // although it is false. Keys come out sorted, unlike the descriptor, which has a fixed order
    // of its own.
    EXPECT_EQ(serialize_capability_catalog_entry(entry).dump(),
              R"({"actionClass":"read","availability":"available","capabilityId":"cap","capabilityVersion":"v1",)"
              R"("description":"d","inputSchema":{},"name":"name","preferred":false,"requiresApproval":true,)"
              R"("schemaHash":"h","source":"mcp:files"})");
    entry.availability = "unavailable";
    entry.unavailable_reason = "provider_disconnected";
    entry.prompt_snippet = "s";
    entry.prompt_guidelines = {"g"};
    entry.direct_intent_examples = {{"p", {"r"}}};
    auto full = serialize_capability_catalog_entry(entry);
    // Indexing a JSON object by a key it lacks yields null, so a member left out fails the
    // comparison instead of stopping the test.
    EXPECT_EQ(full["unavailableReason"], "provider_disconnected");
    EXPECT_EQ(full["directIntentExamples"], json::parse(R"([{"prompt":"p","recentUserPrompts":["r"]}])"));
    EXPECT_EQ(full["promptGuidelines"], json::array({"g"}));
    EXPECT_EQ(full["promptSnippet"], "s");
}

TEST(SchemaValueType, Table)
{
    struct Case {
        char const* schema;
        NodePortValueTypeV1 expected;
    };
    // An enum gives String when no usable type stands beside it, even if its items are numbers:
    // {"type":"null","enum":[1]} is a String. A list of types is not resolved and gives Any, as
    // does an empty schema.
    Case const cases[] = {
        {R"({"type":"integer"})", NodePortValueTypeV1::Integer},
        {R"({"type":["string","null"]})", NodePortValueTypeV1::Any},
        {R"({"enum":["a","b"]})", NodePortValueTypeV1::String},
        {R"({"type":"null","enum":[1]})", NodePortValueTypeV1::String},
        {R"({})", NodePortValueTypeV1::Any},
    };
    for (auto const& c : cases)
        EXPECT_EQ(json_schema_value_type(json::parse(c.schema)), c.expected) << c.schema;
}

} // namespace
} // namespace tarvex::tools
