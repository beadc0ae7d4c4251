#include "bug_report/submit/frontend_capture.hpp"

#include <algorithm>

#include "bug_report/diagnostics_log.hpp"
#include "bug_report/redaction.hpp"
#include "core/fault.hpp"
#include "core/ids.hpp"
#include "core/json_read.hpp"
#include "core/json_value.hpp"
#include "core/text.hpp"
#include "core/version.hpp"

namespace tarvex::bug_report {

namespace {

using nlohmann::json;

constexpr std::string_view event_types[] = {"window_error",         "updater_error",        "react_render_error",
                                            "unhandled_rejection",  "desktop_client_fault", "startup_show_window_error"};
constexpr std::string_view source_kinds[] = {"frontend",      "shell_ipc",      "browser_api",
                                             "shell_event",   "react_render",   "shell_plugin",
                                             "local_storage", "frontend_state", "shell_updater_plugin"};
constexpr std::string_view phases[] = {"update", "frontend", "startup", "command", "runtime"};
constexpr std::string_view known_operations[] = {
    "approval.approve", "approval.listener.register", "approval.reject", "auth.logout", "agent.runtime.cancel",
    "agent.runtime.events.listen", "agent.runtime.startup_prepare", "agent.runtime.readiness.listen",
    "chat.archived.list", "chat.attachments.drag_drop.listen", "chat.cloud.archive", "chat.cloud.sync",
    "chat.feedback.save", "chat.history.load", "chat.mcp.list", "chat.mcp.toggle", "chat.plugins.list",
    "chat.session.archive", "chat.session.rename", "chat.session.restore", "chat.sessions.list", "chat.skills.list",
    "clipboard.code.copy", "clipboard.selection.copy", "confirmation.auto_resolve", "confirmation.create",
    "desktop.startup.react_render", "desktop.window.show", "frontend.unhandled_rejection", "frontend.window_error",
    "locale.settings.persist", "project.delete", "project.list", "project.rename", "promotion.listener.register",
    "python_runtime.download", "settings.save", "selection.explain", "settings.load", "tool.approve", "tool.reject",
    "tool_plugins.status.list", "true_sources.bundle.get", "ui_artifact.event_refresh", "ui_artifact.compose",
    "update.check", "update.download", "update.install", "update.signature_verify", "workflow.promote",
};

constexpr std::string_view default_error_code = "TVX-CORE-9001";
constexpr std::string_view default_operation = "frontend.window_error";

template <std::size_t N>
std::optional<std::string> in_list(std::optional<std::string> const& text, std::string_view const (&list)[N])
{
    if (!text)
        return std::nullopt;
    auto trimmed = trim_unicode_whitespace(*text);
    if (std::find(std::begin(list), std::end(list), trimmed) == std::end(list))
        return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> trace_id_of(std::optional<std::string> const& text)
{
    if (!text)
        return std::nullopt;
    auto trimmed = trim_unicode_whitespace(*text);
    if (auto uuid = parse_uuid_text(trimmed))
        return uuid;
    constexpr std::string_view prefix = "frontend-";
    if (trimmed.size() < 10 || trimmed.size() > 96 || !trimmed.starts_with(prefix))
        return std::nullopt;
    bool const allowed = std::all_of(trimmed.begin() + prefix.size(), trimmed.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
    return allowed ? std::optional(std::string(trimmed)) : std::nullopt;
}

// Trigger kind and title of an automatic report by event type.
std::pair<std::string_view, std::string_view> trigger_of(std::string_view event_type)
{
    if (event_type == "updater_error")
        return {"desktop_updater_error", "桌面自动更新失败"};
    if (event_type == "react_render_error")
        return {"frontend_react_render_error", "React 页面渲染失败"};
    if (event_type == "startup_show_window_error")
        return {"desktop_startup_window_show_failed", "桌面主窗口显示失败"};
    return {"frontend_unhandled_error", "前端未处理异常"};
}

template <class T>
auto exact()
{
    return exact_member<T>;
}

} // namespace

bool is_well_formed_error_code(std::string_view code)
{
    auto first = code.find('-');
    if (first == std::string_view::npos || code.substr(0, first) != "TVX")
        return false;
    auto second = code.find('-', first + 1);
    if (second == std::string_view::npos)
        return false;
    auto area = code.substr(first + 1, second - first - 1);
    auto number = code.substr(second + 1);
    if (area.size() < 2 || area.size() > 16 || number.size() != 4)
        return false;
    return std::all_of(area.begin(), area.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) &&
           std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> normalize_source_kind(std::string_view text)
{
    return in_list(std::optional<std::string>(text), source_kinds);
}

TextResult<FrontendErrorReportRequest> read_frontend_error_request(json const& value)
{
    // "phase" is another spelling of "startup_phase"; giving both is a repeated field.
    if (value.is_object() && value.contains("phase") && value.contains("startup_phase"))
        return std::unexpected(std::string("duplicate field `startup_phase`"));
    JsonStructReader reader(value, 18, {.map = {.record = "FrontendErrorReportRequest"}});
    FrontendErrorReportRequest r;
    r.current_page = reader.required<std::string>("current_page", exact<std::string>());
    r.message = reader.required<std::string>("message", exact<std::string>());
    r.stack = reader.optional<std::string>("stack", exact<std::string>());
    r.trace_id = reader.optional<std::string>("trace_id", exact<std::string>());
    r.event_type = reader.optional<std::string>("event_type", exact<std::string>());
    r.error_name = reader.optional<std::string>("error_name", exact<std::string>());
    r.filename = reader.optional<std::string>("filename", exact<std::string>());
    r.lineno = reader.optional<std::uint32_t>("lineno", exact<std::uint32_t>());
    r.colno = reader.optional<std::uint32_t>("colno", exact<std::uint32_t>());
    r.url = reader.optional<std::string>("url", exact<std::string>());
    r.user_agent = reader.optional<std::string>("user_agent", exact<std::string>());
    bool const phase_alias = value.is_object() && value.contains("phase");
    r.startup_phase = reader.optional<std::string>(phase_alias ? "phase" : "startup_phase", exact<std::string>());
    r.elapsed_ms = reader.optional<std::uint64_t>("elapsed_ms", exact<std::uint64_t>());
    r.component_stack = reader.optional<std::string>("component_stack", exact<std::string>());
    r.incident_id = reader.optional<std::string>("incident_id", exact<std::string>());
    r.error_code = reader.optional<std::string>("error_code", exact<std::string>());
    r.operation = reader.optional<std::string>("operation", exact<std::string>());
    r.source_kind = reader.optional<std::string>("source_kind", exact<std::string>());
    return reader.finish(std::move(r));
}

namespace {

// A member reader: its text goes whole into the request reader's failure.
TextResult<BugReportContextSelection> read_selection(json const& value, json::json_pointer const& where,
                                                     JsonDocument const& document)
{
    JsonStructReader reader(value, where, document, 3, {.map = {.record = "BugReportContextSelection"}});
    BugReportContextSelection selection;
    selection.project_id = reader.optional<std::string>("project_id", exact<std::string>());
    selection.session_id = reader.optional<std::string>("session_id", exact<std::string>());
    selection.include_logs = reader.defaulted<bool>("include_logs", exact<bool>(), false);
    return reader.finish(std::move(selection));
}

} // namespace

TextResult<ManualBugReportRequest> read_manual_report_request(json const& value)
{
    JsonStructReader reader(value, 10, {.map = {.record = "ManualBugReportRequest"}});
    ManualBugReportRequest r;
    r.title = reader.required<std::string>("title", exact<std::string>());
    r.description = reader.required<std::string>("description", exact<std::string>());
    r.current_page = reader.required<std::string>("current_page", exact<std::string>());
    r.locale = reader.optional<std::string>("locale", exact<std::string>());
    r.context = reader.optional<BugReportContextSelection>("context", read_selection);
    r.report_kind = reader.optional<std::string>("report_kind", exact<std::string>());
    r.incident_id = reader.optional<std::string>("incident_id", exact<std::string>());
    r.error_code = reader.optional<std::string>("error_code", exact<std::string>());
    r.operation = reader.optional<std::string>("operation", exact<std::string>());
    r.source_kind = reader.optional<std::string>("source_kind", exact<std::string>());
    return reader.finish(std::move(r));
}

std::optional<AutomaticReportRequest> capture_frontend_error(FrontendErrorReportRequest const& request,
                                                             BugReporter& reporter)
{
    auto const event_type = in_list(request.event_type, event_types).value_or("desktop_client_fault");
    std::string error_code(default_error_code);
    if (request.error_code) {
        auto trimmed = trim_unicode_whitespace(*request.error_code);
        if (is_well_formed_error_code(trimmed))
            error_code = std::string(trimmed);
    }
    if (!is_auto_reportable_code(error_code))
        return std::nullopt;
    // Read as received: a blank around the id makes a new one on this road.
    auto incident_id = (request.incident_id ? parse_uuid_text(*request.incident_id) : std::nullopt)
                           .value_or(new_uuid_v4());
    auto const operation = in_list(request.operation, known_operations).value_or(std::string(default_operation));
    auto const source_kind = in_list(request.source_kind, source_kinds).value_or("frontend_state");
    auto const trace_id = trace_id_of(request.trace_id);
    auto const phase = in_list(request.startup_phase, phases).value_or("frontend");
    auto const elapsed = request.elapsed_ms ? std::optional(std::min(*request.elapsed_ms, max_fault_elapsed_ms))
                                            : std::nullopt;
    auto const key = error_code + ":" + operation + ":" + std::string(app_version);
    auto page = redact_text(request.current_page);
    if (!reporter.allow_automatic_report(key))
        return std::nullopt;
    auto const [trigger, title] = trigger_of(event_type);
    json details = {
        {"schema_version", diagnostics_schema},
        {"event", desktop_fault_event},
        {"incident_id", incident_id},
        {"error_code", error_code},
        {"operation", operation},
        {"source_kind", source_kind},
        {"frontend_trace_id", text_or_null(trace_id)},
        {"event_type", event_type},
        {"phase", phase},
        {"elapsed_ms", value_or_null(elapsed)},
        {"app_version", app_version},
        {"platform", platform_text},
    };
    return AutomaticReportRequest{
        .trigger_kind = std::string(trigger),
        .title = std::string(title),
        .description = std::string(desktop_operation_failed),
        .current_page = std::move(page),
        .fault = {std::string(desktop_operation_failed), std::move(details)},
        .reporter = reporter.weak_from_this().lock(),
        .context = nullptr,
    };
}

BugReportSubmission build_manual_report_submission(ManualBugReportRequest request, bool system_report,
                                                   std::optional<BugReportSelectedContext> context)
{
    std::optional<StructuredFault> fault;
    if (request.incident_id && request.error_code && request.operation && request.source_kind) {
        auto incident = parse_uuid_text(trim_unicode_whitespace(*request.incident_id));
        auto code = std::string(trim_unicode_whitespace(*request.error_code));
        auto operation = in_list(request.operation, known_operations);
        auto source_kind = normalize_source_kind(*request.source_kind);
        if (incident && is_well_formed_error_code(code) && operation && source_kind) {
            fault = StructuredFault{std::string(desktop_operation_failed),
                                    json{{"schema_version", diagnostics_schema},
                                         {"event", desktop_fault_event},
                                         {"incident_id", *incident},
                                         {"error_code", code},
                                         {"operation", *operation},
                                         {"source_kind", *source_kind},
                                         {"phase", "command"},
                                         {"app_version", app_version},
                                         {"platform", platform_text}}};
        }
    }
    return BugReportSubmission{
        .trigger_kind = std::string(system_report ? system_report_trigger : manual_feedback_trigger),
        .title = std::string(trim_unicode_whitespace(request.title)),
        .description = std::string(trim_unicode_whitespace(request.description)),
        .current_page = std::move(request.current_page),
        .locale = std::move(request.locale),
        .fault = std::move(fault),
        .selected_context = std::move(context),
        .manual = true,
    };
}

} // namespace tarvex::bug_report
