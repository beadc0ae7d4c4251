#pragma once
// The clarification tool through which an agent asks the user questions; the front-end shows
// the question set as a dialog, the host answers the arguments back unchanged.

#include "tools/registry/tool_registry.hpp"

namespace tarvex::goal {

// "ask_user" in "tarvex.builtins", no approval, with its closed three-level schema.
[[nodiscard]] tools::RegisteredTool ask_user_tool_definition();

} // namespace tarvex::goal
