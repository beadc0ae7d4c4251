#pragma once
// The projection of a capability descriptor onto its executable node, and the schema hash that
// every descriptor carries. Both are pure and total: the snapshot checks recompute them and
// compare with what they hold, so the same descriptor must always give the same bytes.

#include <optional>
#include <string>

#include "tools/capability_records.hpp"

namespace tarvex::tools {

// The node of a descriptor: its fields copied, "tool:" + capability id as node id, layout
// version 1, and ports, form fields and warning codes derived from the schemas. Never fails; a
// schema that cannot be typed gives a fallback port and a warning code.
[[nodiscard]] ExecutableToolNodeV1 project_capability_node(ToolCapabilityDescriptorV1 const& descriptor);

// The value type of a schema property: its text "type", else string for an "enum" array, else
// any.
[[nodiscard]] NodePortValueTypeV1 json_schema_value_type(json const& property);

// 64 lower-case hexadecimal digits of the SHA-256 of the compact key-sorted text of
// {"input": input schema, "output": output schema or null}.
[[nodiscard]] std::string capability_schema_hash(json const& input_schema, std::optional<json> const& output_schema);

} // namespace tarvex::tools
