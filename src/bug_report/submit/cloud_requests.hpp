#pragma once
// The two plain cloud requests of the area: the reports sent from this installation, and a
// support message as the user typed it. Neither reads the bug reporter or the database.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bug_report/submit/report_records.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::config {
struct AppSettings;
}

namespace tarvex::bug_report {

inline constexpr std::chrono::milliseconds history_timeout{20'000};
inline constexpr std::chrono::milliseconds support_timeout{20'000};
inline constexpr std::size_t support_error_body_chars = 500;

struct SupportMessageRequest {
    std::string title;
    std::string description;
    std::string current_page;
    std::optional<std::string> locale;
};

[[nodiscard]] std::expected<SupportMessageRequest, std::string> read_support_message_request(nlohmann::json const& value);

// The history's items, each with its seven keys in order; a failure is an `other` error whose
// message says what went wrong (never shown to the front-end).
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> read_bug_report_history(std::string_view body);
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::ordered_json>>
list_bug_report_history(Runtime& runtime, config::AppSettings settings);

[[nodiscard]] nlohmann::json build_support_message_body(SupportMessageRequest const& request,
                                                        config::AppSettings const& settings);
// The cloud's answer, or the failure's Chinese text.
[[nodiscard]] boost::asio::awaitable<std::expected<BugReportResponse, std::string>>
submit_support_message(Runtime& runtime, SupportMessageRequest request, config::AppSettings settings);

} // namespace tarvex::bug_report
