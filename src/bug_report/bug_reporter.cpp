#include "bug_report/bug_reporter.hpp"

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
