#pragma once
// The bug reporter: the program's short-term memory of what went wrong. So far it keeps the
// recent events of interest and the page the front-end shows; report building comes later.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bug_report/diagnostics_log.hpp"
#include "core/log.hpp"

namespace tarvex::config {
class SettingsStore;
}

namespace tarvex::bug_report {

inline constexpr std::size_t recent_events_capacity = 100;
inline constexpr std::size_t recent_api_results_capacity = 20;

// One request to a cloud service and how it ended: ok, or the reason ("network_unavailable",
// "response_invalid", "http_status_failure") with the status when an answer arrived.
struct ApiResultInput {
    std::uint64_t elapsed_ms = 0;
    std::string method;
    std::string address;
    std::optional<std::string> error_code;
    std::optional<std::uint16_t> status;
    bool ok = false;
};

struct ApiResultRecord {
    ApiResultInput result; // texts masked
    std::int64_t recorded_at_ms = 0; // Unix milliseconds
};

class BugReporter {
public:
    explicit BugReporter(std::string app_version) : app_version_(std::move(app_version)) {}

    [[nodiscard]] std::string const& app_version() const { return app_version_; }

    // Keeps WARN and ERROR events and every event of the program's own targets.
    void observe_log_event(log::Event const& event);
    void set_current_page(std::string page);
    // The settings that automatic reports read; bound once the settings are loaded. Held weakly:
    // the store is bound to the runtime and must end with the managed state, before the runtime
    // does, while the reporter lives as long as logging may reach it.
    void bind_report_context(std::shared_ptr<config::SettingsStore> const& settings);
    [[nodiscard]] std::shared_ptr<config::SettingsStore> report_context() const;
    // Keeps the 20 newest request outcomes, texts masked. Never fails.
    void report_api_result(ApiResultInput input);

    [[nodiscard]] std::vector<DiagnosticsEvent> recent_events() const;
    [[nodiscard]] std::optional<std::string> current_page() const;
    [[nodiscard]] std::vector<ApiResultRecord> recent_api_results() const;

private:
    std::string app_version_;
    mutable std::mutex mutex_; // "bug reporter lock"
    std::deque<DiagnosticsEvent> recent_events_;
    std::optional<std::string> current_page_;
    std::weak_ptr<config::SettingsStore> report_context_;
    std::deque<ApiResultRecord> recent_api_results_;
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
