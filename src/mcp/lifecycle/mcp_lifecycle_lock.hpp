#pragma once
// The one lock of the program that serialises every MCP plugin lifecycle change (install,
// enable, disable, removal, import apply, bundle activation and removal, the auto-connect pass).
// The area's start-up makes it as managed state before anything can take it; it lives as long
// as the application's state. Not re-entrant: a holder never calls an operation that takes it.

#include "core/async_mutex.hpp"

namespace tarvex::mcp {

struct McpLifecycleLock {
    explicit McpLifecycleLock(Runtime& runtime) : mutex(runtime) {}
    AsyncMutex mutex;
};

} // namespace tarvex::mcp
