#pragma once
// The review queue of user-node runs: every run's output waits in `script_review_queue` beside
// its `script_audit` row until the user decides on it. The writer of one run and the reader of a
// node's history.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "storage/job_transaction.hpp"

namespace tarvex::storage {
class Row;
}

namespace tarvex::scripts {

// One entry of a script node's review history.
struct ScriptReviewRecord {
    std::string id;
    std::string status; // "pending", "approved" or "rejected"
    std::optional<std::string> reviewed_by;
    std::optional<std::string> review_notes;
    std::string created_at;
    std::optional<std::string> reviewed_at;
    std::string output_data; // JSON text of the script's output
};

// Rows of "SELECT id, status, reviewed_by, review_notes, created_at, reviewed_at, output_data ...",
// read leniently: a missing or mistyped column is empty (or absent), never a failure.
[[nodiscard]] std::vector<ScriptReviewRecord> read_script_review_records(std::span<storage::Row const> rows);

// The audit row of one run and its output waiting for review as 'pending': both rows or
// neither, so a review row never names an audit row that is missing and a retry starts clean.
struct RecordScriptRun {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::Immediate;
    std::string audit_id;
    std::string review_id;
    std::string node_id;
    std::string input_hash;
    std::uint64_t duration_ms = 0;
    std::uint64_t fuel_used = 0;
    std::uint64_t mem_peak_kb = 0;
    std::string output_hash;
    std::string output_data; // compact JSON text of the output
    std::optional<std::string> error; // display text of a failed run
    [[nodiscard]] Result<void> run(storage::Connection& connection) const;
};

} // namespace tarvex::scripts
