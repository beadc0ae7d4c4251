#pragma once
// The log of cloud API calls: one `api_call_log` row per call, written on the write actor as a
// job: writer.submit(InsertApiCallLog{...}).

#include <cstdint>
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

} // namespace tarvex::llm
