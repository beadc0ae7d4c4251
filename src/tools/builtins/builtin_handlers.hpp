#pragma once
// The handlers of the built-in tools. A handler only binds: each call copies what the handler
// captured and hands back the pending operation; nothing runs before the registry awaits it.

#include "tools/builtins/internet_search.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::tools {

// Answers the call's arguments unchanged; never fails.
[[nodiscard]] ToolHandler ask_user_handler();
// Runs the search with its own copy of the settings.
[[nodiscard]] ToolHandler internet_search_handler(Runtime& runtime, InternetSearchSettings settings);

} // namespace tarvex::tools
