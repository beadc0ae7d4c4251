#pragma once
// The front-end's own failures and the manual report's linked fault, in one closed vocabulary:
// a captured fault outside it takes the defaults, a manual reference outside it links nothing.
// Free text the front-end sends (message, stack, file, URL, agent) is read and discarded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bug_report/bug_reporter.hpp"
#include "bug_report/submit/report_context.hpp"
#include "bug_report/submit/report_records.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::bug_report {

struct FrontendErrorReportRequest {
    std::string current_page;
    std::string message;
    std::optional<std::string> stack;
    std::optional<std::string> trace_id;
    std::optional<std::string> event_type;
    std::optional<std::string> error_name;
    std::optional<std::string> filename;
    std::optional<std::uint32_t> lineno;
    std::optional<std::uint32_t> colno;
    std::optional<std::string> url;
    std::optional<std::string> user_agent;
    std::optional<std::string> startup_phase;
    std::optional<std::uint64_t> elapsed_ms;
    std::optional<std::string> component_stack;
    std::optional<std::string> incident_id;
    std::optional<std::string> error_code;
    std::optional<std::string> operation;
    std::optional<std::string> source_kind;
};

struct ManualBugReportRequest {
    std::string title;
    std::string description;
    std::string current_page;
    std::optional<std::string> locale;
    std::optional<BugReportContextSelection> context;
    std::optional<std::string> report_kind;
    std::optional<std::string> incident_id;
    std::optional<std::string> error_code;
    std::optional<std::string> operation;
    std::optional<std::string> source_kind;
};

// The failures are the readers' texts, quoted whole in the commands' invalid-argument answers.
[[nodiscard]] TextResult<FrontendErrorReportRequest> read_frontend_error_request(nlohmann::json const& value);
[[nodiscard]] TextResult<ManualBugReportRequest> read_manual_report_request(nlohmann::json const& value);

// "TVX-", 2 to 16 upper-case letters, "-", 4 digits.
[[nodiscard]] bool is_well_formed_error_code(std::string_view code);
[[nodiscard]] std::optional<std::string> normalize_source_kind(std::string_view text);

// The automatic report a captured fault asks for, or none when its code is not reportable or
// its key was reported within 300 seconds (the throttle is stamped here).
[[nodiscard]] std::optional<AutomaticReportRequest>
capture_frontend_error(FrontendErrorReportRequest const& request, BugReporter& reporter);

[[nodiscard]] BugReportSubmission build_manual_report_submission(ManualBugReportRequest request, bool system_report,
                                                                 std::optional<BugReportSelectedContext> context);

} // namespace tarvex::bug_report
