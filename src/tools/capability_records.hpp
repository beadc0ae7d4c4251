#pragma once
// The capability records of the tool registry: the descriptor of one tool capability and the
// executable node projected from it, with their sub-records and their one JSON form each.
//
// JSON values (schemas, options, defaults) are nlohmann::json, whose objects keep one member per
// key in ascending byte order of the keys; every text written here follows that order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::tools {

using json = nlohmann::json;

// Arrays and objects nest at most this deep in a record's text, the record's own object being
// level 1 and the schemas inside it included.
inline constexpr std::size_t max_record_nesting = 127;

struct ToolDirectIntentExampleV1 {
    std::string prompt;
    std::vector<std::string> recent_user_prompts;

    bool operator==(ToolDirectIntentExampleV1 const&) const = default;
};

enum class ToolSourceCategory : std::uint8_t { Builtin, NodePackage, Mcp };

[[nodiscard]] std::string_view tool_source_category_text(ToolSourceCategory category);

struct ToolCapabilitySourceV1 {
    ToolSourceCategory category = ToolSourceCategory::Builtin;
    std::optional<std::string> provider_id;
    std::optional<std::string> provider_version;

    bool operator==(ToolCapabilitySourceV1 const&) const = default;
};

struct ToolRuntimeMetadataV1 {
    std::string kind; // a free label, not an enumeration
    std::optional<std::string> version;

    bool operator==(ToolRuntimeMetadataV1 const&) const = default;
};

struct ToolSafetyMetadataV1 {
    std::optional<bool> read_only;
    std::optional<bool> destructive;
    std::optional<bool> idempotent;
    bool requires_approval = false;

    bool operator==(ToolSafetyMetadataV1 const&) const = default;
};

enum class CapabilityAvailabilityKind : std::uint8_t { Available, Unavailable, NeedsReview };

// "available", "unavailable" or "needs_review": the JSON status and the snapshot column.
[[nodiscard]] std::string_view capability_availability_text(CapabilityAvailabilityKind kind);

struct CapabilityAvailabilityV1 {
    CapabilityAvailabilityKind kind = CapabilityAvailabilityKind::Available;
    std::string reason; // meaningful only for Unavailable and NeedsReview

    [[nodiscard]] static CapabilityAvailabilityV1 available() { return {}; }
    [[nodiscard]] static CapabilityAvailabilityV1 unavailable(std::string reason)
    {
        return {CapabilityAvailabilityKind::Unavailable, std::move(reason)};
    }
    [[nodiscard]] static CapabilityAvailabilityV1 needs_review(std::string reason)
    {
        return {CapabilityAvailabilityKind::NeedsReview, std::move(reason)};
    }

    // Available carries no reason, so two Available values are always equal.
    bool operator==(CapabilityAvailabilityV1 const& other) const
    {
        return kind == other.kind && (kind == CapabilityAvailabilityKind::Available || reason == other.reason);
    }
};

struct ToolCapabilityDescriptorV1 {
    std::uint8_t schema_version = 1;
    std::string capability_id;
    std::string runtime_tool_id;
    std::string capability_version;
    std::string llm_alias;
    std::string title;
    std::string description;
    std::optional<std::string> prompt_snippet;
    std::vector<std::string> prompt_guidelines;
    std::vector<ToolDirectIntentExampleV1> direct_intent_examples;
    ToolCapabilitySourceV1 source;
    ToolRuntimeMetadataV1 runtime;
    json input_schema; // any JSON value, null included
    std::optional<json> output_schema;
    std::string schema_hash;
    CapabilityAvailabilityV1 availability;
    ToolSafetyMetadataV1 safety;

    bool operator==(ToolCapabilityDescriptorV1 const&) const = default;
};

enum class NodePortValueTypeV1 : std::uint8_t { String, Integer, Number, Boolean, Array, Object, Any };
enum class NodeFormControlV1 : std::uint8_t { Text, TextArea, Select, Number, Checkbox, Json };

[[nodiscard]] std::string_view node_port_value_type_text(NodePortValueTypeV1 type);
[[nodiscard]] std::string_view node_form_control_text(NodeFormControlV1 control);

struct TypedNodePortV1 {
    std::string id;
    std::string label;
    NodePortValueTypeV1 value_type = NodePortValueTypeV1::Any;
    bool required = false;
    json schema; // null included

    bool operator==(TypedNodePortV1 const&) const = default;
};

struct NodeFormFieldV1 {
    std::string port_id;
    std::string label;
    NodeFormControlV1 control = NodeFormControlV1::Json;
    bool required = false;
    std::vector<json> options;
    std::optional<json> default_value;
    std::optional<std::string> description;

    bool operator==(NodeFormFieldV1 const&) const = default;
};

struct ExecutableToolNodeV1 {
    std::uint8_t schema_version = 1;
    std::string node_id;
    std::string capability_id;
    std::string runtime_tool_id;
    std::string capability_version;
    std::string llm_alias;
    std::string title;
    std::string description;
    std::optional<std::string> prompt_snippet;
    std::vector<std::string> prompt_guidelines;
    std::vector<ToolDirectIntentExampleV1> direct_intent_examples;
    ToolCapabilitySourceV1 source;
    ToolRuntimeMetadataV1 runtime;
    ToolSafetyMetadataV1 safety;
    json input_schema;
    std::optional<json> output_schema;
    std::string schema_hash;
    CapabilityAvailabilityV1 availability;
    std::vector<TypedNodePortV1> input_ports;
    std::vector<TypedNodePortV1> output_ports;
    std::vector<NodeFormFieldV1> form_fields;
    std::vector<std::string> warnings;

    bool operator==(ExecutableToolNodeV1 const&) const = default;
};

// JSON values equal as the capability records compare them: numbers only of the same kind
// (non-negative integer, negative integer, floating point), so 1 and 1.0 differ; objects by
// their keys and values.
[[nodiscard]] bool capability_json_equal(json const& a, json const& b);
// True when the nodes differ in any field, JSON values compared as above.
[[nodiscard]] bool capability_node_ne(ExecutableToolNodeV1 const& a, ExecutableToolNodeV1 const& b);

// One entry of the capability catalogue handed to the agent runtime; its sender fills it.
struct CapabilityCatalogEntry {
    std::string capability_id;
    std::string capability_version;
    std::string schema_hash;
    std::string name;
    std::string description;
    std::optional<std::string> prompt_snippet;
    std::vector<std::string> prompt_guidelines;
    std::vector<ToolDirectIntentExampleV1> direct_intent_examples;
    json input_schema;
    std::string source;
    std::string availability;
    std::optional<std::string> unavailable_reason;
    std::string action_class;
    bool requires_approval = false;
    bool preferred = false;
};
// A JSON object (keys in byte order); absent and empty optional members left out.
[[nodiscard]] json serialize_capability_catalog_entry(CapabilityCatalogEntry const& entry);

// Compact JSON text in the record's written form. Fails (serialization) only when a string of
// the record is not valid UTF-8.
[[nodiscard]] Result<std::string> serialize_tool_capability_descriptor(ToolCapabilityDescriptorV1 const& descriptor);
[[nodiscard]] Result<std::string> serialize_executable_tool_node(ExecutableToolNodeV1 const& node);

// Reads exactly one JSON object (surrounding JSON whitespace allowed) strictly: exact types, a
// known member given twice refused, unknown members skipped (except inside a direct-intent
// example). A failure is a serialization error whose text names the problem.
[[nodiscard]] Result<ToolCapabilityDescriptorV1> parse_tool_capability_descriptor(std::string_view text);
[[nodiscard]] Result<ExecutableToolNodeV1> parse_executable_tool_node(std::string_view text);

} // namespace tarvex::tools
