#include "bug_report/submit/report_records.hpp"

#include "bug_report/diagnostics_log.hpp"
#include "config/settings.hpp"
#include "core/json_read.hpp"
#include "core/json_value.hpp"
#include "core/text.hpp"

namespace tarvex::bug_report {

SettingsSnapshot build_settings_snapshot(config::AppSettings const& settings)
{
    return {settings.locale,
            settings.currency,
            settings.tarvex_proxy_url,
            settings.device_token.has_value(),
            settings.refresh_token.has_value(),
            settings.onboarding_completed};
}

AuthStateSummary build_auth_state(config::AppSettings const& settings)
{
    return {settings.user_email, settings.device_token.has_value(), settings.refresh_token.has_value(),
            settings.access_token_expires_at, settings.onboarding_completed};
}

nlohmann::json serialize_report_observability(ReportObservability const& record)
{
    return {{"schema_version", diagnostics_schema},   {"report_trace_id", record.report_trace_id},
            {"service", "desktop"},                   {"event_source", record.event_source},
            {"trigger_kind", record.trigger_kind},    {"current_page", value_or_null(record.current_page)},
            {"generated_at", record.generated_at}};
}

nlohmann::json serialize_settings_snapshot(SettingsSnapshot const& record)
{
    return {{"locale", record.locale},
            {"currency", record.currency},
            {"tarvex_proxy_url", record.tarvex_proxy_url},
            {"has_device_token", record.has_device_token},
            {"has_refresh_token", record.has_refresh_token},
            {"onboarding_completed", record.onboarding_completed}};
}

nlohmann::json serialize_auth_state(AuthStateSummary const& record)
{
    return {{"user_email", value_or_null(record.user_email)},
            {"has_device_token", record.has_device_token},
            {"has_refresh_token", record.has_refresh_token},
            {"access_token_expires_at", value_or_null(record.access_token_expires_at)},
            {"onboarding_completed", record.onboarding_completed}};
}

nlohmann::json serialize_structured_fault(StructuredFault const& fault)
{
    return {{"message", fault.message}, {"details", fault.details}};
}

TextResult<BugReportResponse> read_bug_report_response(std::string_view body)
{
    auto parsed = parse_json_document(body);
    if (!parsed)
        return std::unexpected(parsed.error().message);
    auto const& value = parsed->root;
    BugReportResponse response;
    if (value.is_array()) {
        if (value.size() < 3)
            return std::unexpected("invalid length " + std::to_string(value.size()) +
                                   ", expected struct BugReportResponse with 3 elements");
        if (value.size() > 3)
            return std::unexpected("trailing elements, expected struct BugReportResponse with 3 elements");
        std::string* fields[] = {&response.id, &response.status, &response.accepted_at};
        for (std::size_t i = 0; i < 3; ++i) {
            if (!value[i].is_string())
                return std::unexpected(invalid_type_text(value[i], "a string"));
            *fields[i] = value[i].get<std::string>();
        }
        return response;
    }
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct BugReportResponse"));
    constexpr std::string_view keys[] = {"id", "status", "accepted_at"};
    std::string* fields[] = {&response.id, &response.status, &response.accepted_at};
    for (std::size_t i = 0; i < 3; ++i) {
        if (parsed->repeated("", keys[i]))
            return std::unexpected("duplicate field `" + std::string(keys[i]) + "`");
        auto found = value.find(keys[i]);
        if (found == value.end())
            return std::unexpected("missing field `" + std::string(keys[i]) + "`");
        if (!found->is_string())
            return std::unexpected(invalid_type_text(*found, "a string"));
        *fields[i] = found->get<std::string>();
    }
    return response;
}

nlohmann::ordered_json write_bug_report_response(BugReportResponse const& response)
{
    nlohmann::ordered_json value;
    value["id"] = response.id;
    value["status"] = response.status;
    value["accepted_at"] = response.accepted_at;
    return value;
}

} // namespace tarvex::bug_report
