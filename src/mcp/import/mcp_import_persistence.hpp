#pragma once
// What the apply of one server writes to the database and to the MCP secret store, and how it
// is undone. Secrets never enter a row: each literal of a server goes into the secret store under
// a fresh account "mcp-import:<uuid>", its credential id; rows hold only that id and a reference.
//
// A credential is staged (a staging row), stored (its secret written), referenced (the plugin
// row names it) or gone. A crash between staging and the row write leaves unreferenced
// "mcp-import:" rows, which the start-up clean-up removes with their secrets.
// (1) Secrets are deleted before their rows, so a row never outlives its secret's removal
//     unnoticed: a left row is swept at the next start.
// (2) Every write goes through execute_mcp_import_write as one transaction.
// (3) Clean-up steps (roll-back, purge, failure events, unregistering) ignore their own errors.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mcp/import/existing_mcp_config.hpp"
#include "mcp/import/mcp_apply_result.hpp"
#include "mcp/import/mcp_import_error.hpp"
#include "mcp/import/validated_mcp_server.hpp"
#include "storage/write_command.hpp"

namespace tarvex::mcp {

class McpConfigImportService;
class SecretStore;

inline constexpr std::string_view mcp_import_credential_prefix = "mcp-import:";

// (credential name, secret text): env literals in map order, then for a remote server the header
// literals as "HTTP_HEADER::" + name.
using McpCredentialPairs = std::vector<std::pair<std::string, std::string>>;
// (credential name, credential id) in pair order.
using McpCredentialIds = std::vector<std::pair<std::string, std::string>>;
// Credential name -> credential id: the row's env_credential_refs.
using McpCredentialRefs = std::map<std::string, std::string>;

[[nodiscard]] McpCredentialPairs collect_literal_secrets(ValidatedMcpServer const& server);
[[nodiscard]] McpCredentialIds allocate_import_credential_ids(McpCredentialPairs const& pairs);
[[nodiscard]] McpCredentialRefs collect_credential_refs(McpCredentialIds const& ids);

[[nodiscard]] std::vector<storage::SqlStatement> build_staging_credential_rows(McpCredentialIds const& ids);
// The reference rows, the plugin row and its config_import event, in this order.
[[nodiscard]] std::vector<storage::SqlStatement>
build_persist_statements(std::string_view status, std::optional<McpImportFailure> const& failure,
                         ValidatedMcpServer const& server, McpCredentialRefs const& refs, std::uint32_t tool_count);
// The compact non_secret_inputs_json of a server.
[[nodiscard]] std::string mcp_import_non_secret_inputs(ValidatedMcpServer const& server);
// The new credential rows deleted, then the previous row written back column by column (or the
// new row deleted when there was none).
[[nodiscard]] std::vector<storage::SqlStatement>
build_restore_statements(std::string const& plugin_id, McpCredentialIds const& ids,
                         std::optional<ExistingMcpPluginConfig> const& previous);

[[nodiscard]] boost::asio::awaitable<McpImportResult<void>>
persist_imported_mcp_servers(storage::StorageEngine const& storage, std::string_view status,
                             std::optional<McpImportFailure> failure, ValidatedMcpServer const& server,
                             McpCredentialRefs const& refs, std::uint32_t tool_count);
[[nodiscard]] boost::asio::awaitable<McpImportResult<void>>
record_mcp_import_failure(storage::StorageEngine const& storage, std::string plugin_id, McpImportFailure failure);

// Stages the ids and stores the secrets; a failed secret write rolls every new id back and gives
// "credential_store_unavailable".
[[nodiscard]] boost::asio::awaitable<McpImportResult<void>>
store_import_credentials(McpConfigImportService& service, McpCredentialPairs const& pairs, McpCredentialIds const& ids);

// (1), (3): never fail.
[[nodiscard]] boost::asio::awaitable<void> rollback_staged_credentials(McpConfigImportService& service,
                                                                      McpCredentialIds ids);
[[nodiscard]] boost::asio::awaitable<void>
purge_superseded_credentials(McpConfigImportService& service, std::optional<ExistingMcpPluginConfig> const& previous,
                             McpCredentialRefs const& refs);

// The end of a draft or needs_config server, given the result of its row write.
[[nodiscard]] boost::asio::awaitable<McpServerApplyResult>
finish_inactive_import(McpConfigImportService& service, ValidatedMcpServer const& server, McpCredentialIds ids,
                       std::optional<ExistingMcpPluginConfig> const& previous, McpImportResult<void> written,
                       McpServerApplyStatus status, std::optional<McpImportFailure> failure);
// The end of a server whose connection, discovery or replacement failed: an enabled previous
// configuration stays in force, otherwise the row is written as failed.
[[nodiscard]] boost::asio::awaitable<McpServerApplyResult>
settle_failed_connection(McpConfigImportService& service, ValidatedMcpServer const& server, McpCredentialIds ids,
                         std::optional<ExistingMcpPluginConfig> const& previous, McpImportFailure failure);

// The start-up sweep of what a crashed import left behind: every "mcp-import:" credential row that
// no plugin row references loses its secret (errors ignored) and then its row, in one write.
// Gives how many were removed.
[[nodiscard]] boost::asio::awaitable<McpImportResult<std::size_t>>
clean_orphaned_import_credentials(McpConfigImportService& service);

} // namespace tarvex::mcp
