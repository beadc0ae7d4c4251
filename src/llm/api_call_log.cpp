#include "llm/api_call_log.hpp"

#include "core/ids.hpp"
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

} // namespace tarvex::llm
