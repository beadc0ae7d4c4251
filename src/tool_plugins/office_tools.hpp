#pragma once
// The office tools' share of the tool plugins: each tool's argument schema.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvex::tool_plugins {

// The JSON Schema of an office tool's arguments, by its short name ("route", "render",
// "inspect", "slatework", "batch_edit"; any other name, "validate" among them, requires `path`).
// Built afresh on each call; never fails.
[[nodiscard]] nlohmann::json office_tool_input_schema(std::string_view operation);

} // namespace tarvex::tool_plugins
