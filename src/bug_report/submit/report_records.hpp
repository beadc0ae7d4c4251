#pragma once
// What one bug report is made from and the records its body carries beside the logs: the
// observability, settings and account sections, the fault, and the cloud's answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bug_report/bug_reporter.hpp"
#include "bug_report/submit/report_context.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::config {
struct AppSettings;
}

namespace tarvex::bug_report {

inline constexpr std::string_view manual_feedback_trigger = "manual_feedback";
inline constexpr std::string_view system_report_trigger = "system_report";
// The maker's support address that support messages name as their recipient.
inline constexpr std::string_view support_recipient_address = "support@tarvex.app";

struct BugReportSubmission {
    std::string trigger_kind;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> current_page;
    std::optional<std::string> locale;
    std::optional<StructuredFault> fault;
    std::optional<BugReportSelectedContext> selected_context;
    bool manual = false;
};

struct SettingsSnapshot {
    std::string locale;
    std::string currency;
    std::string tarvex_proxy_url;
    bool has_device_token = false;
    bool has_refresh_token = false;
    bool onboarding_completed = false;
};

struct AuthStateSummary {
    std::optional<std::string> user_email;
    bool has_device_token = false;
    bool has_refresh_token = false;
    std::optional<std::int64_t> access_token_expires_at;
    bool onboarding_completed = false;
};

struct ReportObservability {
    std::string report_trace_id;
    std::string event_source; // "manual" or "auto"
    std::string trigger_kind;
    std::optional<std::string> current_page;
    std::string generated_at;
};

struct BugReportResponse {
    std::string id;
    std::string status;
    std::string accepted_at;
};

[[nodiscard]] SettingsSnapshot build_settings_snapshot(config::AppSettings const& settings);
[[nodiscard]] AuthStateSummary build_auth_state(config::AppSettings const& settings);
[[nodiscard]] nlohmann::json serialize_report_observability(ReportObservability const& record);
[[nodiscard]] nlohmann::json serialize_settings_snapshot(SettingsSnapshot const& record);
[[nodiscard]] nlohmann::json serialize_auth_state(AuthStateSummary const& record);
[[nodiscard]] nlohmann::json serialize_structured_fault(StructuredFault const& fault);

// The whole body as one JSON document: an object with the three strings (other keys skipped, a
// repeated one refused) or an array of exactly three; white space only around it. The failure is
// the reader's text, quoted whole after "响应解析失败: " in the upload's and the message's errors.
[[nodiscard]] TextResult<BugReportResponse> read_bug_report_response(std::string_view body);
// {"id","status","accepted_at"}, in this order.
[[nodiscard]] nlohmann::ordered_json write_bug_report_response(BugReportResponse const& response);

} // namespace tarvex::bug_report
