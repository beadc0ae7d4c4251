#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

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

} // namespace tarvex::scripts
