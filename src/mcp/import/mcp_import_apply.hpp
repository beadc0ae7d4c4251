#pragma once
// Apply, the second step of an import: a pending preview is taken out (at most once), and its
// servers are applied one after another in a task of their own. Each server stores its literal
// credentials, writes its row and, unless it is disabled or waits for credentials, connects on
// the managed runtime and publishes its tools; a server that fails never stops the others and
// is rolled back on its own.
//
// Lock order: the MCP lifecycle lock (per server, before its previous row is read, until its
// result is built), then inside it the connection manager's lock, never the other way round.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mcp/import/mcp_apply_result.hpp"
#include "mcp/import/mcp_config_import_service.hpp"

namespace tarvex::mcp {

// Fails only with "preview_missing_or_consumed", "preview_expired" (now at or after the
// deadline) or "apply_task_failed".
[[nodiscard]] boost::asio::awaitable<McpImportResult<std::vector<McpServerApplyResult>>>
apply_import_preview(std::shared_ptr<McpConfigImportService> service, std::string preview_id);
// The same for an entry already taken out of the table (none: missing or consumed).
[[nodiscard]] boost::asio::awaitable<McpImportResult<std::vector<McpServerApplyResult>>>
apply_pending_import(std::shared_ptr<McpConfigImportService> service, std::optional<PendingMcpConfigImport> pending);

// One server; every problem becomes its result row.
[[nodiscard]] boost::asio::awaitable<McpServerApplyResult>
apply_mcp_config_import(McpConfigImportService& service, ValidatedMcpServer const& server,
                        ManagedNpxLaunch const* launch);

} // namespace tarvex::mcp
