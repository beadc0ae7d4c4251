#include "bug_report/bug_reporter.hpp"

#include <chrono>

#include "bug_report/redaction.hpp"

namespace tarvex::bug_report {

namespace {

bool is_program_target(std::string_view target) { return target == "tarvex" || target.starts_with("tarvex::"); }

} // namespace

void BugReporter::observe_log_event(log::Event const& event)
{
    if (event.level < log::Level::Warn && !is_program_target(event.target))
        return;
    auto record = make_diagnostics_event(event);
    std::lock_guard lock(mutex_);
    recent_events_.push_back(std::move(record));
    while (recent_events_.size() > recent_events_capacity)
        recent_events_.pop_front();
}

void BugReporter::set_current_page(std::string page)
{
    std::lock_guard lock(mutex_);
    current_page_ = std::move(page);
}

void BugReporter::report_api_result(ApiResultInput input)
{
    input.method = redact_text(input.method);
    input.address = redact_text(input.address);
    if (input.error_code)
        input.error_code = redact_text(*input.error_code);
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    std::lock_guard lock(mutex_);
    recent_api_results_.push_back({std::move(input), now.count()});
    while (recent_api_results_.size() > recent_api_results_capacity)
        recent_api_results_.pop_front();
}

std::vector<ApiResultRecord> BugReporter::recent_api_results() const
{
    std::lock_guard lock(mutex_);
    return {recent_api_results_.begin(), recent_api_results_.end()};
}

void BugReporter::bind_report_context(std::shared_ptr<config::SettingsStore> const& settings)
{
    std::lock_guard lock(mutex_);
    report_context_ = settings;
}

std::shared_ptr<config::SettingsStore> BugReporter::report_context() const
{
    std::lock_guard lock(mutex_);
    return report_context_.lock();
}

std::vector<DiagnosticsEvent> BugReporter::recent_events() const
{
    std::lock_guard lock(mutex_);
    return {recent_events_.begin(), recent_events_.end()};
}

std::optional<std::string> BugReporter::current_page() const
{
    std::lock_guard lock(mutex_);
    return current_page_;
}

std::shared_ptr<BugReporter> create_bug_reporter(std::string app_version)
{
    return std::make_shared<BugReporter>(std::move(app_version));
}

} // namespace tarvex::bug_report
