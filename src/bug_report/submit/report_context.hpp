#pragma once
// The chat data a manual report may carry: the chosen project and session of the signed-in
// owner, the project's recent sessions, the session's recent messages, the recent agent runs and
// their audit events, each list bounded, every text redacted as it is read. Reads only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::bug_report {

inline constexpr std::int64_t report_recent_sessions_limit = 20;
inline constexpr std::int64_t report_messages_limit = 30;
inline constexpr std::int64_t report_runs_limit = 20;
inline constexpr std::size_t report_audit_events_limit = 50;

struct BugReportContextSelection {
    std::optional<std::string> project_id;
    std::optional<std::string> session_id;
    bool include_logs = false;
};

struct BugReportProjectRow {
    std::string id;
    std::string name;
    std::string root_path;
    std::string updated_at;
    std::optional<std::string> last_opened_at;
};

struct BugReportSessionRow {
    std::string id;
    std::optional<std::string> title;
    std::optional<std::string> preview;
    std::optional<std::string> project_id;
    std::optional<std::string> project_name;
    std::optional<std::string> project_path;
    std::string adapter_kind;
    std::optional<std::string> adapter_session_id;
    std::optional<std::string> workflow_id;
    std::int64_t message_count = 0;
    std::string updated_at;
};

struct BugReportMessageRow {
    std::string id;
    std::string role;
    std::string message_kind;
    std::string content;
    std::string created_at;
    std::optional<std::string> feedback;
    bool has_tool_calls = false;
    std::optional<nlohmann::json> token_usage;
};

struct BugReportAgentRunRow {
    std::string id;
    std::optional<std::string> project_id;
    std::string session_id;
    std::string status;
    std::string working_dir;
    std::string provider_id;
    std::string model_id;
    std::optional<std::string> stop_reason;
    std::optional<std::string> error_category;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> started_at;
    std::optional<std::string> completed_at;
};

struct BugReportAuditEvent {
    std::string execution_id;
    std::string action;
    std::optional<std::string> detail;
    std::string created_at;
};

struct BugReportSelectedContext {
    BugReportContextSelection selection;
    std::optional<BugReportProjectRow> project;
    std::optional<BugReportSessionRow> session;
    std::vector<BugReportSessionRow> recent_project_sessions;
    std::vector<BugReportMessageRow> recent_messages;
    std::vector<BugReportAgentRunRow> agent_runs;
    std::vector<BugReportAuditEvent> agent_audit_events;
    bool truncated = false;
};

// The id to look up and the id the report shows: the text trimmed, read as a UUID in any of
// its four forms when it is one; the shown form redacted. None when absent or blank.
struct SelectionId {
    std::string lookup;
    std::string shown;
};
[[nodiscard]] std::optional<SelectionId> normalize_selection_id(std::optional<std::string> const& id);

// None without a selection, without consent or without ids. The owner scopes every statement:
// absent matches only rows without an owner.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<BugReportSelectedContext>>>
select_report_context(storage::StorageEngine const& storage, std::optional<std::string> owner,
                      std::optional<BugReportContextSelection> selection);

[[nodiscard]] nlohmann::json serialize_selected_context(BugReportSelectedContext const& context);

} // namespace tarvex::bug_report
