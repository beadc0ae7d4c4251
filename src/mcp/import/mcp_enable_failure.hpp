#pragma once
// How the failure text of an enable or connect attempt becomes the failure record. It sits with
// the record because the import's apply is its lowest user; the lifecycle and the plugin
// commands sort their failures through it too.

#include <string_view>

#include "mcp/import/mcp_import_error.hpp"

namespace tarvex::mcp {

// Sorts the failure text of an enable or connect attempt by the words it contains; the wording
// of the lifecycle's texts is this function's interface. A fresh incident id each call.
[[nodiscard]] McpImportFailure classify_mcp_enable_failure(std::string_view text);

} // namespace tarvex::mcp
