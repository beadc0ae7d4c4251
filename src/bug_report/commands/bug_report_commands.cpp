#include "bug_report/commands/bug_report_commands.hpp"

#include "bug_report/bug_reporter.hpp"
#include "bug_report/submit/cloud_requests.hpp"
#include "bug_report/submit/frontend_capture.hpp"
#include "bug_report/submit/report_context.hpp"
#include "bug_report/submit/report_upload.hpp"
#include "config/settings.hpp"
#include "config/settings_store.hpp"
#include "storage/storage.hpp"

namespace tarvex::bug_report::commands {

namespace {

using dispatch::CommandContext;
using dispatch::CommandError;
using dispatch::Outcome;

// The request under "req", read by the record's own reader before anything else runs.
template <class T, class Read>
dispatch::CommandResult<T> request_arg(CommandContext& context, Read read)
{
    auto raw = context.arg<nlohmann::json>("req");
    if (!raw)
        return std::unexpected(std::move(raw).error());
    auto decoded = read(*raw);
    if (!decoded)
        return std::unexpected(context.invalid_arg("req", decoded.error()));
    return std::move(*decoded);
}

Outcome handle_capture_frontend_error(CommandContext& context)
{
    auto request = TRY(request_arg<FrontendErrorReportRequest>(context, read_frontend_error_request));
    auto settings = TRY(context.state<config::SettingsStore>("cfg"));
    auto reporter = TRY(context.state<BugReporter>("reporter"));
    auto automatic = capture_frontend_error(request, *reporter);
    if (!automatic)
        return nullptr;
    automatic->context = std::move(settings);
    if (auto launcher = reporter->automatic_report_launcher())
        launcher->launch(std::move(*automatic));
    return nullptr;
}

Outcome handle_track_page(CommandContext& context)
{
    auto page = TRY(context.arg<std::string>("page"));
    auto reporter = TRY(context.state<BugReporter>("reporter"));
    reporter->set_current_page(std::move(page));
    return nullptr;
}

boost::asio::awaitable<Outcome> handle_submit_manual(CommandContext& context)
{
    auto store = CO_TRY(context.state<config::SettingsStore>("cfg"));
    auto storage = CO_TRY(context.state<storage::StorageEngine>("storage"));
    auto reporter = CO_TRY(context.state<BugReporter>("reporter"));
    auto request = CO_TRY(request_arg<ManualBugReportRequest>(context, read_manual_report_request));
    bool const system_report = request.report_kind == "system";
    auto settings = store->read_app_settings();
    std::optional<BugReportSelectedContext> selected;
    if (!system_report) {
        auto selecting = select_report_context(*storage, settings.user_id, request.context);
        auto selection = co_await std::move(selecting);
        selected = CO_TRY(std::move(selection));
    }
    auto submission = build_manual_report_submission(std::move(request), system_report, std::move(selected));
    auto submitting = submit_bug_report(context.app().runtime(), std::move(submission), std::move(reporter),
                                        std::move(settings));
    auto response = co_await std::move(submitting);
    co_return write_bug_report_response(CO_TRY(std::move(response)));
}

boost::asio::awaitable<Outcome> handle_list_history(CommandContext& context)
{
    auto store = CO_TRY(context.state<config::SettingsStore>("cfg"));
    auto listing = list_bug_report_history(context.app().runtime(), store->read_app_settings());
    auto items = co_await std::move(listing);
    co_return CO_TRY(std::move(items));
}

boost::asio::awaitable<Outcome> handle_support_message(CommandContext& context)
{
    auto store = CO_TRY(context.state<config::SettingsStore>("cfg"));
    auto request = CO_TRY(request_arg<SupportMessageRequest>(context, read_support_message_request));
    auto sending = submit_support_message(context.app().runtime(), std::move(request), store->read_app_settings());
    auto sent = co_await std::move(sending);
    if (!sent)
        co_return std::unexpected(CommandError::text(sent.error().message()));
    co_return write_bug_report_response(*sent);
}

constexpr dispatch::CommandEntry entries[] = {
    {"bug_report_capture_frontend_error", dispatch::ImmediateHandler{&handle_capture_frontend_error}, {}},
    {"bug_report_track_page", dispatch::ImmediateHandler{&handle_track_page}, {}},
    {"bug_report_submit_manual", dispatch::TaskHandler{&handle_submit_manual}, dispatch::display_text()},
    {"bug_report_list_history", dispatch::TaskHandler{&handle_list_history},
     dispatch::fault_record("bug_report.history.list")},
    {"support_message_submit", dispatch::TaskHandler{&handle_support_message}, dispatch::display_text()},
};

} // namespace

std::span<dispatch::CommandEntry const> bug_report_commands() { return entries; }

} // namespace tarvex::bug_report::commands
