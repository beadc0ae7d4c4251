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

// The failure is the reader's text, quoted whole in the command's invalid-argument answer.
[[nodiscard]] TextResult<SupportMessageRequest> read_support_message_request(nlohmann::json const& value);

// The history's items, each with its seven keys in order. The failure is the reader's text, quoted
// whole after "错误报告历史响应解析失败: " in the listing's `other` error.
[[nodiscard]] TextResult<nlohmann::ordered_json> read_bug_report_history(std::string_view body);
// A failure is an `other` error whose message says what went wrong (never shown to the front-end).
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::ordered_json>>
list_bug_report_history(Runtime& runtime, config::AppSettings settings);

[[nodiscard]] nlohmann::json build_support_message_body(SupportMessageRequest const& request,
                                                        config::AppSettings const& settings);
// The cloud's answer, or a cloudApi error whose message is the failure's Chinese text.
[[nodiscard]] boost::asio::awaitable<Result<BugReportResponse>>
submit_support_message(Runtime& runtime, SupportMessageRequest request, config::AppSettings settings);

} // namespace tarvex::bug_report
