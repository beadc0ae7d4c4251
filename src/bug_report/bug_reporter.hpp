#pragma once
// The bug reporter: the program's short-term memory of what went wrong. So far it keeps the
// recent events of interest and the page the front-end shows; report building comes later.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bug_report/diagnostics_log.hpp"
#include "core/log.hpp"

namespace tarvex::bug_report {

inline constexpr std::size_t recent_events_capacity = 100;

class BugReporter {
public:
    explicit BugReporter(std::string app_version) : app_version_(std::move(app_version)) {}

    [[nodiscard]] std::string const& app_version() const { return app_version_; }

    // Keeps WARN and ERROR events and every event of the program's own targets.
    void observe_log_event(log::Event const& event);
    void set_current_page(std::string page);

    [[nodiscard]] std::vector<DiagnosticsEvent> recent_events() const;
    [[nodiscard]] std::optional<std::string> current_page() const;

private:
    std::string app_version_;
    mutable std::mutex mutex_; // "bug reporter lock"
    std::deque<DiagnosticsEvent> recent_events_;
    std::optional<std::string> current_page_;
};

[[nodiscard]] std::shared_ptr<BugReporter> create_bug_reporter(std::string app_version);

// The logging layer that feeds the bug reporter.
class BugReportSink final : public log::Sink {
public:
    explicit BugReportSink(std::shared_ptr<BugReporter> reporter) : reporter_(std::move(reporter)) {}
    void write(log::Event const& event) override { reporter_->observe_log_event(event); }

private:
    std::shared_ptr<BugReporter> reporter_;
};

} // namespace tarvex::bug_report
