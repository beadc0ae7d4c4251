#pragma once
// The log of cloud API calls (one `api_call_log` row per managed-gateway response) and the audit
// of requests through the user's own provider accounts (one `llm_request_audit` row per request),
// each written on the write actor as a job: writer.submit(InsertApiCallLog{...}).

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "storage/job_transaction.hpp"

namespace tarvex::llm {

// One api_call_log row with a fresh id.
struct InsertApiCallLog {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::None;
    std::string endpoint;
    std::int32_t response_status = 0;
    std::int64_t latency_ms = 0;
    [[nodiscard]] Result<void> run(storage::Connection& connection) const;
};

// One llm_request_audit row (access mode 'byok') with a fresh id.
struct InsertLlmRequestAudit {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::None;
    std::string provider_id;
    std::optional<std::string> account_id;
    std::string model_id;
    std::int64_t latency_ms = 0;
    std::string status;                        // "succeeded" or "failed"
    std::optional<std::string> error_category;
    std::optional<std::string> usage_json;     // compact JSON text
    [[nodiscard]] Result<void> run(storage::Connection& connection) const;
};

} // namespace tarvex::llm
