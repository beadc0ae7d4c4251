#include "mcp/import/mcp_import_error.hpp"

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "storage/storage.hpp"

namespace tarvex::mcp {

McpImportFailure new_mcp_import_error(DesktopErrorCode code, std::string_view stage, std::string_view kind,
                                      bool retryable)
{
    return McpImportFailure{code, std::string(stage), std::string(kind), new_uuid_v4(), retryable, {}};
}

McpImportFailure mcp_import_validation_error(std::string_view kind)
{
    return new_mcp_import_error(DesktopErrorCode::Mcp6004, "config_validation", kind, false);
}

McpImportFailure mcp_import_persistence_error()
{
    return new_mcp_import_error(DesktopErrorCode::Storage4103, "persistence", "storage_write", true);
}

nlohmann::ordered_json mcp_import_failure_json(McpImportFailure const& failure)
{
    nlohmann::ordered_json value;
    value["code"] = desktop_error_code_text(failure.code);
    value["stage"] = failure.stage;
    value["kind"] = failure.kind;
    value["incidentId"] = failure.incident_id;
    value["retryable"] = failure.retryable;
    auto params = nlohmann::ordered_json::object();
    for (auto const& [key, text] : failure.safe_params)
        params[key] = text;
    value["safeParams"] = std::move(params);
    return value;
}

std::string mcp_import_last_error_json(McpImportFailure const& failure)
{
    nlohmann::ordered_json value;
    value["code"] = desktop_error_code_text(failure.code);
    value["incidentId"] = failure.incident_id;
    value["kind"] = failure.kind;
    value["stage"] = failure.stage;
    return value.dump();
}

std::string mcp_import_event_message(McpImportFailure const& failure)
{
    return fmt::format("{}:{}:{}", desktop_error_code_text(failure.code), failure.stage, failure.kind);
}

boost::asio::awaitable<McpImportResult<void>>
execute_mcp_import_write(storage::StorageEngine const& storage, std::vector<storage::SqlStatement> statements)
{
    auto writer = storage.writer();
    auto written = co_await writer.exec_transaction(std::move(statements));
    if (written)
        co_return McpImportResult<void>{};
    auto failure = mcp_import_persistence_error();
    // The record keeps no text of the cause; the log line ties the incident to it.
    log::warn("tarvex::mcp", "MCP 配置写入失败",
              {{"incidentId", failure.incident_id}, {"error", format_app_error(written.error())}});
    co_return std::unexpected(std::move(failure));
}

} // namespace tarvex::mcp
