#pragma once
// The agent's memory tool: one request of 1 to 100 operations, applied once per idempotency key,
// all or nothing, in the memory of the calling chat session. Account, profile and project come
// only from that session's row, never from the request.

#include <optional>
#include <string>
#include <vector>

#include "memory/memory_core.hpp"

namespace tarvex::memory {

struct MemoryToolScope {
    std::string account_id;
    std::string profile_id;
    std::string session_id;
    std::string surface;
    std::optional<std::string> project_id;
};

struct MemoryToolPlan {
    std::vector<WriteStatement> statements;
    std::vector<std::string> result_ids;
};

struct MemoryToolBatchResult {
    std::vector<std::string> ids;
    bool replayed = false;
};
[[nodiscard]] nlohmann::ordered_json memory_tool_batch_result_json(MemoryToolBatchResult const& result);

// securityViolation "工具会话不存在或已失效" when no chat session has the id.
[[nodiscard]] boost::asio::awaitable<Result<MemoryToolScope>> resolve_memory_tool_session_scope(MemoryCore const& core,
                                                                                              std::string session_id);

// Reads what the operations need and turns them into statements; writes nothing. Every statement
// that changes an existing entry names the revision it checked.
[[nodiscard]] boost::asio::awaitable<Result<MemoryToolPlan>>
plan_memory_tool_operations(MemoryCore const& core, MemoryToolScope const& scope,
                            std::vector<MemoryToolOperation> const& operations);

// The whole batch for the chat session the trusted tool context names.
[[nodiscard]] boost::asio::awaitable<Result<MemoryToolBatchResult>>
apply_memory_tool_batch(MemoryCore const& core, std::string chat_session_id, MemoryToolRequest request);

} // namespace tarvex::memory
