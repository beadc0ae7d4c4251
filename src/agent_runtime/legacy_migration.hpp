#pragma once
// Legacy session migration: chat sessions kept before the agent runtime existed (user or
// assistant messages, no agent_sessions row) become runtime sessions through the migration bridge,
// each with its agent_sessions row ('migrated', 'ready') and its messages linked to their runtime
// entries, one transaction per session.
//
// A session that cannot be migrated (the bridge fails, its messages changed meanwhile, its write
// is refused) is logged and left as it was, and the run goes on: a later readiness selects it
// again. Set-up, the launch check and the queries end the run with an error.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/migration_bridge.hpp"
#include "core/result.hpp"
#include "platform_node_runtime/records.hpp"

namespace tarvex::agent_runtime {

class AgentRuntimeService;

inline constexpr std::string_view migrated_agent_session_prefix = "agent-migrated-";
inline constexpr std::string_view migration_warning =
    "单条旧会话迁移失败；保留原始会话并继续启动 Pi Runtime";

// "agent-migrated-" and the SHA-256 of the chat session id in lower-case hex.
[[nodiscard]] std::string migrated_agent_session_id(std::string_view chat_session_id);

// The bridge's configuration for the service: the managed node, migrate-session.mjs beside
// host.mjs, "sessions/migrated" and "workspaces/legacy" under the agent runtime's data folder.
[[nodiscard]] Result<MigrationBridgeConfig>
migration_config_for(AgentRuntimeService& service, platform_node_runtime::PlatformNodeRuntime const& node);

// One run with the given configuration (its directories created first).
[[nodiscard]] boost::asio::awaitable<Result<void>> run_legacy_migration(AgentRuntimeService& service,
                                                                        MigrationBridgeConfig config);

// What readiness calls: the service's configuration, then one run.
[[nodiscard]] boost::asio::awaitable<Result<void>>
migrate_legacy_sessions(AgentRuntimeService& service, platform_node_runtime::PlatformNodeRuntime const& node);

} // namespace tarvex::agent_runtime
