#pragma once
// The writes of the storage core's own tables (`node_rules`, `audit_log`), as jobs of the write
// actor: writer.submit(InsertAuditLog{...}).

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "storage/job_transaction.hpp"

namespace tarvex::storage {

using json = nlohmann::json;

// One node_rules row, inserted or updated by id; created_at stays from the first write.
struct UpsertNodeRule {
    static constexpr JobTransaction transaction = JobTransaction::None;
    std::string id;
    std::string node_category;
    std::string rule_type;
    std::string name;
    json match_conditions;
    json action_payload;
    std::optional<json> references;
    std::int32_t priority = 0;
    std::uint64_t hit_count = 0; // stored capped at the largest signed 64-bit value
    std::string created_by;
    bool confirmed_by_user = false;
    [[nodiscard]] Result<void> run(Connection& connection) const;
};

// One audit_log row with a fresh id.
struct InsertAuditLog {
    static constexpr JobTransaction transaction = JobTransaction::None;
    std::string action;
    json detail;
    [[nodiscard]] Result<void> run(Connection& connection) const;
};

} // namespace tarvex::storage
