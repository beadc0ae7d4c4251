#pragma once
// The bug reporter: the program's short-term memory of what went wrong and the keeper of the
// throttle on automatic reports. It keeps the recent events of interest (structured desktop
// faults normalised), the recent account API results and the page the front-end shows; as the
// logging pipeline's watcher it hands reportable ERROR faults to the automatic report launcher,
// at most one per key (error code, operation, version) every 300 seconds.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bug_report/diagnostics_log.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace tarvex::config {
class SettingsStore;
}

namespace tarvex::bug_report {

inline constexpr std::size_t recent_events_capacity = 100;
inline constexpr std::size_t recent_api_results_capacity = 20;
// At most one automatic report per throttle key in this many seconds, on either road.
inline constexpr std::int64_t automatic_report_interval_seconds = 300;
inline constexpr std::uint64_t max_fault_elapsed_ms = 86'400'000; // one day
inline constexpr std::string_view desktop_operation_failed = "desktop operation failed";

// One request to the account API and how it ended: ok, or the reason ("network_unavailable",
// "response_invalid", "http_status_failure") with the status when an answer arrived.
struct ApiResultInput {
    std::uint64_t elapsed_ms = 0;
    std::string method;
    std::string address;
    std::optional<std::string> error_code;
    std::optional<std::uint16_t> status;
    bool ok = false;
};

// The record kept: the texts redacted, the time of recording beside them.
struct ApiResultRecord {
    std::optional<std::uint64_t> latency_ms;
    std::string timestamp;
    std::string method;
    std::string endpoint;
    std::optional<std::string> error;
    std::optional<std::uint16_t> status_code;
    bool ok = false;
};

// {"timestamp","method","endpoint","ok","status_code","latency_ms","error"}, absent values null.
[[nodiscard]] nlohmann::json api_result_to_json(ApiResultRecord const& record);

// A structured desktop fault after normalisation.
struct DesktopFault {
    std::optional<std::uint64_t> elapsed_ms;
    std::string error_code;
    std::string incident_id; // lower-case hyphenated
    std::string operation;
    std::string source_kind;
    std::string phase;
    std::optional<std::string> app_version;
    std::optional<std::int32_t> sqlite_code;
    std::optional<std::uint16_t> http_status;
};

// The four fault event names; the last three are the start-up ones.
inline constexpr std::string_view startup_fault_events[] = {
    "desktop_startup_window_show_failed", "desktop_startup_window_timeout", "desktop_macos_reopen_failed"};

// The fault an event's fields describe, or none when any required field is missing, of another
// JSON type or outside its rule.
[[nodiscard]] std::optional<DesktopFault> parse_desktop_fault(nlohmann::json const& fields);
// The normalised fields: "event" is always "desktop_structured_fault"; the version falls back to
// the given text (redacted), then "unknown"; optional numbers only when present.
[[nodiscard]] nlohmann::json desktop_fault_to_json(DesktopFault const& fault, std::string_view fallback_version);
// The ten codes that earn an automatic report, byte for byte.
[[nodiscard]] bool is_auto_reportable_code(std::string_view code);
// Keeps the events whose field "event" is the string "desktop_structured_fault", in order.
void keep_structured_fault_events(std::vector<DiagnosticsEvent>& events);

// The fault a report is about: a message and JSON details (null for none).
struct StructuredFault {
    std::string message;
    nlohmann::json details;
};

class BugReporter;

// What one automatic report is made from.
struct AutomaticReportRequest {
    std::string trigger_kind;
    std::string title;
    std::string description;
    std::optional<std::string> current_page;
    StructuredFault fault;
    std::shared_ptr<BugReporter> reporter;
    std::shared_ptr<config::SettingsStore> context;
};

// Starts an automatic report without waiting for it. Implemented by the report assembly above
// this library and registered at start-up; called on the logging thread with no lock held, so
// it may only hand the work on.
class AutomaticReportLauncher {
public:
    virtual ~AutomaticReportLauncher() = default;
    virtual void launch(AutomaticReportRequest request) = 0;
};

struct BugReporterSnapshot {
    std::vector<DiagnosticsEvent> events;
    std::vector<ApiResultRecord> api_results;
    std::optional<std::string> current_page;
};

// Whole seconds of the UTC clock; tests give their own.
using SecondsClock = std::function<std::int64_t()>;
[[nodiscard]] std::int64_t utc_seconds_now();

// (1) mutex_ ("bug reporter lock") guards every member below it; it is held for in-memory work
//     only: redaction, parsing and JSON building happen before, a launch after.
class BugReporter : public std::enable_shared_from_this<BugReporter> {
public:
    explicit BugReporter(std::string app_version, SecondsClock clock = &utc_seconds_now)
        : app_version_(std::move(app_version)), clock_(std::move(clock))
    {
    }

    [[nodiscard]] std::string const& app_version() const { return app_version_; }

    // The log watcher: keeps WARN and ERROR events and every event of the program's own targets,
    // faults normalised, and starts an automatic report for a reportable ERROR fault.
    void observe_log_event(log::Event const& event);
    // The same on fields already collected and redacted.
    void observe_collected(log::Level level, std::string_view target, std::string message, nlohmann::json fields);

    void set_current_page(std::string page);
    // The settings that automatic reports read; bound once the settings are loaded. Held weakly:
    // the store is bound to the runtime and must end with the managed state, before the runtime
    // does, while the reporter lives as long as logging may reach it.
    void bind_report_context(std::shared_ptr<config::SettingsStore> const& settings);
    [[nodiscard]] std::shared_ptr<config::SettingsStore> report_context() const;
    // Held weakly for the same reason: it spawns on the runtime.
    void set_automatic_report_launcher(std::shared_ptr<AutomaticReportLauncher> const& launcher);
    [[nodiscard]] std::shared_ptr<AutomaticReportLauncher> automatic_report_launcher() const;

    // True at most once per key every 300 seconds; the check and its stamp are one step.
    [[nodiscard]] bool allow_automatic_report(std::string const& key);
    // Keeps the 20 newest account API results, texts redacted. Never fails, starts nothing.
    void report_api_result(ApiResultInput input);

    [[nodiscard]] BugReporterSnapshot snapshot() const;
    [[nodiscard]] std::vector<DiagnosticsEvent> recent_events() const;
    [[nodiscard]] std::optional<std::string> current_page() const;
    [[nodiscard]] std::vector<ApiResultRecord> recent_api_results() const;

private:
    bool stamp_locked(std::string const& key);

    std::string app_version_;
    SecondsClock clock_;
    mutable std::mutex mutex_; // (1)
    std::deque<DiagnosticsEvent> recent_events_;
    std::deque<ApiResultRecord> recent_api_results_;
    std::optional<std::string> current_page_;
    std::map<std::string, std::int64_t, std::less<>> automatic_report_stamps_;
    std::weak_ptr<config::SettingsStore> report_context_;
    std::weak_ptr<AutomaticReportLauncher> launcher_;
};

[[nodiscard]] std::shared_ptr<BugReporter> create_bug_reporter(std::string app_version);

// The logging layer that feeds the bug reporter. The installed sinks belong to a process-wide
// static, so the sink only observes the reporter: events after the reporter ended are dropped,
// and the reporter's lifetime stays with the program's state.
class BugReportSink final : public log::Sink {
public:
    explicit BugReportSink(std::weak_ptr<BugReporter> reporter) : reporter_(std::move(reporter)) {}
    void write(log::Event const& event) override
    {
        if (auto reporter = reporter_.lock())
            reporter->observe_log_event(event);
    }

private:
    std::weak_ptr<BugReporter> reporter_;
};

} // namespace tarvex::bug_report
