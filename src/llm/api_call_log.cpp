/*
 * Writes one row per job to either of two log tables on the connection it is handed. Both jobs
 * bind their values in the order of the statement's placeholders, and a failed statement is
 * returned to the submitter through TRY.
 */
#include "llm/api_call_log.hpp"

#include "core/ids.hpp"
#include "core/json_value.hpp"
#include "storage/sqlite.hpp"

namespace tarvex::llm {

Result<void> InsertApiCallLog::run(storage::Connection& connection) const
{
    std::vector<nlohmann::json> params{new_uuid_v4(), endpoint, response_status, latency_ms};
    TRY(connection.execute("INSERT INTO api_call_log (id, endpoint, response_status, latency_ms, created_at) "
                           "VALUES (?, ?, ?, ?, datetime('now'))",
                           params));
    return {};
}

Result<void> InsertLlmRequestAudit::run(storage::Connection& connection) const
{
    // Nine columns but eight values: the access mode is a literal in the statement, so provider_id
    // binds to the third column.
    std::vector<nlohmann::json> params{new_uuid_v4(), provider_id,      text_or_null(account_id),     model_id,
                                       latency_ms,    status,           text_or_null(error_category), text_or_null(usage_json)};
    TRY(connection.execute("INSERT INTO llm_request_audit (id, access_mode, provider_id, account_id, model_id, "
                           "latency_ms, status, error_category, usage_json) VALUES (?, 'byok', ?, ?, ?, ?, ?, ?, ?)",
                           params));
    return {};
}

} // namespace tarvex::llm
