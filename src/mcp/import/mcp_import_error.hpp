#pragma once
// The one failure record of MCP configuration import and MCP enable: which stage failed and why
// in two fixed snake_case words, the user-visible fault code and a fresh incident id. It never
// carries free text, a server id or a field name, so it may travel to the front-end and into
// rows as it stands. Also the transactional write of the import, whose only failure is this
// record.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/fault.hpp"
#include "core/json.hpp"
#include "storage/write_command.hpp"

namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::mcp {

struct McpImportFailure {
    DesktopErrorCode code = DesktopErrorCode::Mcp6004;
    std::string stage;
    std::string kind;
    // A version-4 UUID drawn when the record is built; a copy keeps it.
    std::string incident_id;
    bool retryable = false;
    // Non-secret details, keys in ascending byte order (only `moduleName` is ever set).
    std::map<std::string, std::string> safe_params;
};
// The same record under the names the import and the market commands give it.
using McpConfigImportError = McpImportFailure;
using McpFailure = McpImportFailure;

template <class T>
using McpImportResult = std::expected<T, McpImportFailure>;

// A record with a fresh incident id and no details.
[[nodiscard]] McpImportFailure new_mcp_import_error(DesktopErrorCode code, std::string_view stage,
                                                    std::string_view kind, bool retryable);
// A refused document, entry, credential or preview request: TVX-MCP-6004, "config_validation".
[[nodiscard]] McpImportFailure mcp_import_validation_error(std::string_view kind);
// A failed database read or write: TVX-STORAGE-4103, "persistence"/"storage_write", retryable.
// The storage error itself is not kept.
[[nodiscard]] McpImportFailure mcp_import_persistence_error();

// {"code","stage","kind","incidentId","retryable","safeParams"}, in this order, all six always.
[[nodiscard]] nlohmann::ordered_json mcp_import_failure_json(McpImportFailure const& failure);
// The compact text of the `last_error` column: {"code","incidentId","kind","stage"}.
[[nodiscard]] std::string mcp_import_last_error_json(McpImportFailure const& failure);
// The message of an error event row: code, stage and kind joined by ":".
[[nodiscard]] std::string mcp_import_event_message(McpImportFailure const& failure);

// Runs the statements in list order as one immediate transaction on the write actor; any
// failure (the actor closed, the reply dropped, a statement or the commit failing) rolls back
// and gives the persistence error. Changed-row counts are not looked at.
[[nodiscard]] boost::asio::awaitable<McpImportResult<void>>
execute_mcp_import_write(storage::StorageEngine const& storage, std::vector<storage::SqlStatement> statements);

} // namespace tarvex::mcp
