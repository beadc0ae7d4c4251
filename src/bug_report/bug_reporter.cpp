#include "bug_report/bug_reporter.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "bug_report/redaction.hpp"
#include "core/fault.hpp"
#include "core/ids.hpp"
#include "core/json_value.hpp"
#include "core/number_text.hpp"
#include "core/text.hpp"

namespace tarvex::bug_report {

namespace {

bool is_program_target(std::string_view target) { return target == "tarvex" || target.starts_with("tarvex::"); }

constexpr std::string_view reportable_codes[] = {
    "TVX-LLM-2202",     "TVX-CORE-9001",    "TVX-CLOUD-2102",   "TVX-AGENT-3103",   "TVX-UPDATE-5003",
    "TVX-UPDATE-5004",  "TVX-RUNTIME-3003", "TVX-STORAGE-4101", "TVX-STORAGE-4102", "TVX-STORAGE-4103",
};

constexpr std::string_view fault_phases[] = {"startup", "command", "runtime", "update", "frontend"};

std::string_view trimmed(std::string_view text) { return trim_unicode_whitespace(text); }

std::optional<std::string_view> string_field(nlohmann::json const& fields, std::string_view name)
{
    auto found = fields.find(name);
    if (found == fields.end() || !found->is_string())
        return std::nullopt;
    return std::string_view(found->get_ref<std::string const&>());
}

// 1 to `max` bytes, each an ASCII letter, a digit or one of `extra`.
bool is_token(std::string_view text, std::size_t max, std::string_view extra)
{
    if (text.empty() || text.size() > max)
        return false;
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               extra.find(c) != std::string_view::npos;
    });
}

std::optional<std::string> token_field(nlohmann::json const& fields, std::string_view name, std::size_t max,
                                       std::string_view extra)
{
    auto text = string_field(fields, name);
    if (!text)
        return std::nullopt;
    auto value = trimmed(*text);
    if (!is_token(value, max, extra))
        return std::nullopt;
    return std::string(value);
}

// A decimal text with an optional "+" or "-" that fits a signed 64-bit number.
std::optional<std::int64_t> signed_decimal(std::string_view text)
{
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!text.starts_with('-')) {
        auto value = parse_plus_decimal(text, max);
        return value ? std::optional(static_cast<std::int64_t>(*value)) : std::nullopt;
    }
    auto magnitude = text.substr(1);
    if (magnitude.starts_with('+'))
        return std::nullopt;
    auto value = parse_plus_decimal(magnitude, max + 1);
    if (!value)
        return std::nullopt;
    return *value == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*value);
}

std::optional<std::uint64_t> read_elapsed(nlohmann::json const& fields)
{
    auto found = fields.find(fault_field::elapsed_ms);
    if (found == fields.end())
        return std::nullopt;
    std::optional<std::uint64_t> value;
    if (found->is_number_unsigned())
        value = found->get<std::uint64_t>();
    else if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        value = static_cast<std::uint64_t>(found->get<std::int64_t>());
    else if (found->is_string())
        value = parse_plus_decimal(trimmed(found->get_ref<std::string const&>()));
    if (!value)
        return std::nullopt;
    return std::min(*value, max_fault_elapsed_ms);
}

std::optional<std::int64_t> read_signed(nlohmann::json const& fields, std::string_view name)
{
    auto found = fields.find(name);
    if (found == fields.end())
        return std::nullopt;
    if (found->is_number_unsigned()) {
        auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (found->is_number_integer())
        return found->get<std::int64_t>();
    if (found->is_string())
        return signed_decimal(trimmed(found->get_ref<std::string const&>()));
    return std::nullopt;
}

bool is_fault_event(std::string_view name)
{
    return name == desktop_fault_event ||
           std::find(std::begin(startup_fault_events), std::end(startup_fault_events), name) !=
               std::end(startup_fault_events);
}

bool is_startup_event(std::string_view name)
{
    return std::find(std::begin(startup_fault_events), std::end(startup_fault_events), name) !=
           std::end(startup_fault_events);
}

// A start-up event whose fields do not make a fault still names one.
DesktopFault startup_fault(std::string_view event_name, nlohmann::json const& fields)
{
    DesktopFault fault;
    fault.error_code = "TVX-CORE-9001";
    fault.incident_id = new_uuid_v4();
    fault.operation = std::string(event_name);
    fault.source_kind = "startup";
    fault.phase = event_name == "desktop_macos_reopen_failed" ? "runtime" : "startup";
    fault.elapsed_ms = read_elapsed(fields);
    fault.app_version = token_field(fields, fault_field::app_version, 64, "+._-");
    return fault;
}

std::string throttle_key(std::string_view code, std::string_view operation, std::string_view version)
{
    return std::string(code) + ":" + std::string(operation) + ":" + std::string(version);
}

} // namespace

std::int64_t utc_seconds_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

nlohmann::json api_result_to_json(ApiResultRecord const& record)
{
    return nlohmann::json{
        {"timestamp", record.timestamp},
        {"method", record.method},
        {"endpoint", record.endpoint},
        {"ok", record.ok},
        {"status_code", value_or_null(record.status_code)},
        {"latency_ms", value_or_null(record.latency_ms)},
        {"error", value_or_null(record.error)},
    };
}

std::optional<DesktopFault> parse_desktop_fault(nlohmann::json const& fields)
{
    if (!fields.is_object())
        return std::nullopt;
    auto event = string_field(fields, fault_field::event);
    if (!event || !is_fault_event(*event))
        return std::nullopt;
    DesktopFault fault;
    auto code = string_field(fields, fault_field::error_code);
    if (!code || !parse_desktop_error_code(trimmed(*code)))
        return std::nullopt;
    fault.error_code = std::string(trimmed(*code));
    auto incident = string_field(fields, fault_field::incident_id);
    auto uuid = incident ? parse_uuid_text(trimmed(*incident)) : std::nullopt;
    if (!uuid)
        return std::nullopt;
    fault.incident_id = std::move(*uuid);
    auto operation = token_field(fields, fault_field::operation, 96, "._:-");
    auto source_kind = token_field(fields, fault_field::source_kind, 96, "._:-");
    if (!operation || !source_kind)
        return std::nullopt;
    fault.operation = std::move(*operation);
    fault.source_kind = std::move(*source_kind);

    fault.phase = "command";
    if (auto phase = string_field(fields, fault_field::phase)) {
        auto value = trimmed(*phase);
        if (std::find(std::begin(fault_phases), std::end(fault_phases), value) != std::end(fault_phases))
            fault.phase = std::string(value);
    }
    fault.elapsed_ms = read_elapsed(fields);
    fault.app_version = token_field(fields, fault_field::app_version, 64, "+._-");
    if (auto status = read_signed(fields, fault_field::http_status); status && *status >= 100 && *status <= 599)
        fault.http_status = static_cast<std::uint16_t>(*status);
    if (auto sqlite = read_signed(fields, fault_field::sqlite_code);
        sqlite && *sqlite >= 0 && *sqlite <= std::numeric_limits<std::int32_t>::max())
        fault.sqlite_code = static_cast<std::int32_t>(*sqlite);
    return fault;
}

nlohmann::json desktop_fault_to_json(DesktopFault const& fault, std::string_view fallback_version)
{
    nlohmann::json value = {
        {fault_field::event, desktop_fault_event},          {fault_field::incident_id, fault.incident_id},
        {fault_field::error_code, fault.error_code},        {fault_field::operation, fault.operation},
        {fault_field::source_kind, fault.source_kind},      {fault_field::phase, fault.phase},
    };
    if (fault.app_version) {
        value[fault_field::app_version] = *fault.app_version;
    } else {
        auto fallback = trimmed(fallback_version);
        value[fault_field::app_version] = fallback.empty() ? std::string("unknown") : redact_text(fallback);
    }
    if (fault.elapsed_ms)
        value[fault_field::elapsed_ms] = *fault.elapsed_ms;
    if (fault.http_status)
        value[fault_field::http_status] = *fault.http_status;
    if (fault.sqlite_code)
        value[fault_field::sqlite_code] = *fault.sqlite_code;
    return value;
}

bool is_auto_reportable_code(std::string_view code)
{
    return std::find(std::begin(reportable_codes), std::end(reportable_codes), code) != std::end(reportable_codes);
}

void keep_structured_fault_events(std::vector<DiagnosticsEvent>& events)
{
    std::erase_if(events, [](DiagnosticsEvent const& event) {
        if (!event.fields.is_object())
            return true;
        auto name = string_field(event.fields, fault_field::event);
        return !name || *name != desktop_fault_event;
    });
}

void BugReporter::observe_log_event(log::Event const& event)
{
    if (event.level < log::Level::Warn && !is_program_target(event.target))
        return;
    auto collected = collect_event_fields(event);
    observe_collected(event.level, event.target, std::move(collected.line), std::move(collected.fields));
}

void BugReporter::observe_collected(log::Level level, std::string_view target_text, std::string message,
                                    nlohmann::json fields)
{
    if (level < log::Level::Warn && !is_program_target(target_text))
        return;
    auto target = redact_text(target_text);
    auto event_id = new_uuid_v4();
    std::optional<std::string> event_name;
    if (auto name = string_field(fields, fault_field::event))
        event_name = redact_text(*name);

    auto fault = parse_desktop_fault(fields);
    if (!fault && event_name && is_startup_event(*event_name))
        fault = startup_fault(*event_name, fields);
    if (fault) {
        message = std::string(desktop_operation_failed);
        fields = desktop_fault_to_json(*fault, app_version_);
    } else {
        message = redact_text(trim_unicode_whitespace(message));
    }

    // The decision's conditions that need no state come first, outside the lock.
    bool const reportable = level == log::Level::Error && target.find("bug_report") == std::string::npos &&
                            target.find("diagnostics_log") == std::string::npos && fault &&
                            is_auto_reportable_code(fault->error_code);
    std::optional<AutomaticReportRequest> request;
    std::shared_ptr<AutomaticReportLauncher> launcher;
    {
        std::lock_guard lock(mutex_); // (1)
        recent_events_.push_back(DiagnosticsEvent{
            .timestamp = diagnostics_timestamp_now(),
            .schema_version = std::string(diagnostics_schema),
            .service = "desktop",
            .event_id = event_id,
            .level = std::string(log::level_name(level)),
            .target = target,
            .message = std::move(message),
            .fields = fields,
        });
        while (recent_events_.size() > recent_events_capacity)
            recent_events_.pop_front();
        // The key is stamped before the context is looked at: a fault during start-up holds its
        // key for the whole interval, even once the settings are bound.
        if (reportable && stamp_locked(throttle_key(fault->error_code, fault->operation, app_version_))) {
            if (auto context = report_context_.lock()) {
                auto details = fields;
                details["event_id"] = event_id;
                std::string trigger = event_name && is_startup_event(*event_name) ? *event_name
                                                                                  : std::string(desktop_fault_event);
                request = AutomaticReportRequest{
                    .trigger_kind = std::move(trigger),
                    .title = "桌面结构化故障",
                    .description = std::string(desktop_operation_failed),
                    .current_page = std::nullopt,
                    .fault = {std::string(desktop_operation_failed), std::move(details)},
                    .reporter = weak_from_this().lock(),
                    .context = std::move(context),
                };
                launcher = launcher_.lock();
            }
        }
    }
    if (request && request->reporter && launcher)
        launcher->launch(std::move(*request));
}

bool BugReporter::stamp_locked(std::string const& key)
{
    auto const now = clock_();
    auto found = automatic_report_stamps_.find(key);
    std::int64_t const last = found == automatic_report_stamps_.end() ? 0 : found->second;
    if (now - last < automatic_report_interval_seconds)
        return false;
    automatic_report_stamps_[key] = now;
    return true;
}

bool BugReporter::allow_automatic_report(std::string const& key)
{
    std::lock_guard lock(mutex_);
    return stamp_locked(key);
}

void BugReporter::set_current_page(std::string page)
{
    std::lock_guard lock(mutex_);
    current_page_ = std::move(page);
}

void BugReporter::report_api_result(ApiResultInput input)
{
    ApiResultRecord record{
        .latency_ms = input.elapsed_ms,
        .timestamp = diagnostics_timestamp_now(),
        .method = redact_text(input.method),
        .endpoint = redact_text(input.address),
        .error = input.error_code ? std::optional(redact_text(*input.error_code)) : std::nullopt,
        .status_code = input.status,
        .ok = input.ok,
    };
    std::lock_guard lock(mutex_);
    recent_api_results_.push_back(std::move(record));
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

void BugReporter::set_automatic_report_launcher(std::shared_ptr<AutomaticReportLauncher> const& launcher)
{
    std::lock_guard lock(mutex_);
    launcher_ = launcher;
}

std::shared_ptr<AutomaticReportLauncher> BugReporter::automatic_report_launcher() const
{
    std::lock_guard lock(mutex_);
    return launcher_.lock();
}

BugReporterSnapshot BugReporter::snapshot() const
{
    std::lock_guard lock(mutex_);
    return {{recent_events_.begin(), recent_events_.end()},
            {recent_api_results_.begin(), recent_api_results_.end()},
            current_page_};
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
