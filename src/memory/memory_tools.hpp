#pragma once
// The agent's two memory tools of the provider "tarvex.memory.v2": `memory` (idempotent batches
// of entry changes, approval required) and `session_search` (the chat history, read only). Both
// take account, profile and project from the chat session of the call's context, never from their
// arguments.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::tools {
class ToolRegistry;
struct ToolCallContext;
struct RegisteredTool;
} // namespace tarvex::tools

namespace tarvex::memory {

class MemoryCore;

inline constexpr std::string_view memory_tools_provider_id = "tarvex.memory.v2";

[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>>
run_memory_tool(std::shared_ptr<MemoryCore const> core, nlohmann::json arguments,
                std::optional<tools::ToolCallContext> context);
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>>
session_search_tool(std::shared_ptr<MemoryCore const> core, nlohmann::json arguments,
                    std::optional<tools::ToolCallContext> context);

[[nodiscard]] tools::RegisteredTool memory_tool_definition(std::shared_ptr<MemoryCore const> core);
[[nodiscard]] tools::RegisteredTool session_search_tool_definition(std::shared_ptr<MemoryCore const> core);

// Registers `memory`, then `session_search`; the first failure ends it (an earlier tool stays).
[[nodiscard]] boost::asio::awaitable<Result<void>> build_memory_tool_definitions(tools::ToolRegistry& registry,
                                                                                std::shared_ptr<MemoryCore const> core);

} // namespace tarvex::memory
