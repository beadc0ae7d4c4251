#pragma once

#include <optional>
#include <string>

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

} // namespace tarvex::scripts
