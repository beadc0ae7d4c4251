#include "core/fault.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/version.hpp"

namespace tarvex {

namespace {

constexpr std::array<std::string_view, 37> code_texts = {
    "TVX-AUTH-1001",    "TVX-AUTH-1002",    "TVX-AUTH-1003",    "TVX-AUTH-1004",    "TVX-AUTH-1005",
    "TVX-AUTH-1006",    "TVX-AUTH-1007",    "TVX-AUTH-1008",    "TVX-NET-2001",     "TVX-NET-2002",
    "TVX-CLOUD-2101",   "TVX-CLOUD-2102",   "TVX-LLM-2201",     "TVX-LLM-2202",     "TVX-RUNTIME-3001",
    "TVX-RUNTIME-3002", "TVX-RUNTIME-3003", "TVX-AGENT-3101",   "TVX-AGENT-3102",   "TVX-AGENT-3103",
    "TVX-AGENT-3104",   "TVX-FILE-4001",    "TVX-FILE-4002",    "TVX-FILE-4003",    "TVX-FILE-4004",
    "TVX-STORAGE-4101", "TVX-STORAGE-4102", "TVX-STORAGE-4103", "TVX-UPDATE-5001",  "TVX-UPDATE-5002",
    "TVX-UPDATE-5003",  "TVX-UPDATE-5004",  "TVX-MCP-6001",     "TVX-MCP-6002",     "TVX-MCP-6003",
    "TVX-MCP-6004",     "TVX-CORE-9001",
};

static_assert(code_texts.size() == static_cast<std::size_t>(DesktopErrorCode::Core9001) + 1);

constexpr std::uint64_t max_elapsed_ms = 86'400'000; // one day

DesktopErrorCode code_for_io(IoErrorKind kind)
{
    switch (kind) {
    case IoErrorKind::NotFound: return DesktopErrorCode::File4002;
    case IoErrorKind::PermissionDenied: return DesktopErrorCode::File4001;
    case IoErrorKind::TimedOut: return DesktopErrorCode::Net2002;
    default: return DesktopErrorCode::Core9001;
    }
}

DesktopErrorCode code_for_app_error(AppError const& error)
{
    if (is_storage_full(error))
        return storage_full_code;
    switch (error.kind()) {
    case AppErrorKind::Storage: return DesktopErrorCode::Storage4102;
    case AppErrorKind::LlmGateway: return DesktopErrorCode::Llm2201;
    case AppErrorKind::CloudApi: return map_cloud_error_code(error.message()).value_or(DesktopErrorCode::Cloud2101);
    case AppErrorKind::AuthSessionExpired: return DesktopErrorCode::Auth1006;
    case AppErrorKind::RuntimeUnavailable: return DesktopErrorCode::Runtime3001;
    case AppErrorKind::RuntimeDownload: return DesktopErrorCode::Runtime3002;
    case AppErrorKind::RuntimeIntegrity: return DesktopErrorCode::Runtime3003;
    case AppErrorKind::AgentAlreadyRunning: return DesktopErrorCode::Agent3101;
    case AppErrorKind::AgentStartFailed: return DesktopErrorCode::Agent3102;
    case AppErrorKind::Adapter: return DesktopErrorCode::File4003;
    case AppErrorKind::WriteActorClosed: return DesktopErrorCode::Storage4103;
    case AppErrorKind::Io: return code_for_io(error.io_kind());
    case AppErrorKind::Timeout: return DesktopErrorCode::Agent3104;
    default: return DesktopErrorCode::Core9001;
    }
}

ClientFaultV1 fault_from_kind(AppError const& error, std::string_view operation, DesktopErrorCode code)
{
    return new_command_error(code, operation, app_error_kind_name(error), std::nullopt, app_error_sqlite_code(error),
                             FaultPhase::Command, std::nullopt, format_app_error_debug(error));
}

} // namespace

std::string_view desktop_error_code_text(DesktopErrorCode code) { return code_texts[static_cast<std::size_t>(code)]; }

Result<DesktopErrorCode> parse_desktop_error_code(std::string_view text)
{
    auto found = std::find(code_texts.begin(), code_texts.end(), text);
    if (found != code_texts.end())
        return static_cast<DesktopErrorCode>(found - code_texts.begin());
    std::string expected;
    for (auto const& candidate : code_texts) {
        if (!expected.empty())
            expected += ", ";
        expected += fmt::format("`{}`", candidate);
    }
    return std::unexpected(AppError::serialization(fmt::format("unknown variant `{}`, expected one of {}", text, expected)));
}

std::string_view fault_phase_text(FaultPhase phase)
{
    constexpr std::string_view texts[] = {"startup", "command", "runtime", "update", "frontend"};
    return texts[static_cast<std::size_t>(phase)];
}

nlohmann::ordered_json serialize_client_fault(ClientFaultV1 const& fault)
{
    nlohmann::ordered_json value;
    value["schemaVersion"] = fault.schema_version;
    value["code"] = desktop_error_code_text(fault.code);
    value["incidentId"] = fault.incident_id;
    if (fault.retry_after_seconds)
        value["retryAfterSeconds"] = *fault.retry_after_seconds;
    return value;
}

nlohmann::json client_fault_value(ClientFaultV1 const& fault)
{
    return nlohmann::json(serialize_client_fault(fault));
}

Result<ClientFaultV1> parse_client_fault(nlohmann::json const& value)
{
    if (!value.is_object())
        return std::unexpected(AppError::serialization("invalid type, expected struct ClientFaultV1"));
    ClientFaultV1 fault;
    auto schema = value.find("schemaVersion");
    auto code = value.find("code");
    auto incident = value.find("incidentId");
    if (schema == value.end() || !schema->is_number_unsigned() || schema->get<std::uint64_t>() > 255)
        return std::unexpected(AppError::serialization("missing or invalid field `schemaVersion`"));
    if (code == value.end() || !code->is_string())
        return std::unexpected(AppError::serialization("missing or invalid field `code`"));
    if (incident == value.end() || !incident->is_string())
        return std::unexpected(AppError::serialization("missing or invalid field `incidentId`"));
    fault.schema_version = static_cast<std::uint8_t>(schema->get<std::uint64_t>());
    fault.code = TRY(parse_desktop_error_code(code->get_ref<std::string const&>()));
    fault.incident_id = incident->get<std::string>();
    if (auto retry = value.find("retryAfterSeconds"); retry != value.end() && !retry->is_null()) {
        if (!retry->is_number_unsigned() || retry->get<std::uint64_t>() > UINT32_MAX)
            return std::unexpected(AppError::serialization("invalid field `retryAfterSeconds`"));
        fault.retry_after_seconds = static_cast<std::uint32_t>(retry->get<std::uint64_t>());
    }
    return fault;
}

ClientFaultV1 new_client_fault(DesktopErrorCode code)
{
    return ClientFaultV1{.schema_version = 1, .code = code, .incident_id = new_uuid_v4(), .retry_after_seconds = {}};
}

ClientFaultV1 new_command_error(DesktopErrorCode code, std::string_view operation, std::string_view source_kind,
                                std::optional<std::uint16_t> http_status, std::optional<std::int32_t> sqlite_code,
                                FaultPhase phase, std::optional<std::uint64_t> elapsed_ms, std::string_view cause)
{
    auto fault = new_client_fault(code);
    std::uint16_t logged_status = (http_status && *http_status >= 100 && *http_status <= 599) ? *http_status : 0;
    std::int32_t logged_sqlite = (sqlite_code && *sqlite_code >= 0) ? *sqlite_code : -1;
    std::uint64_t logged_elapsed = elapsed_ms ? std::min(*elapsed_ms, max_elapsed_ms) : 0;
    if (log::enabled(log::Level::Error, desktop_fault_target)) {
        log::error(desktop_fault_target, "desktop operation failed",
                   {
                       {fault_field::event, desktop_fault_event},
                       {fault_field::error_code, desktop_error_code_text(code)},
                       {fault_field::incident_id, fault.incident_id},
                       {fault_field::operation, operation},
                       {fault_field::source_kind, source_kind},
                       {fault_field::http_status, logged_status},
                       {fault_field::sqlite_code, logged_sqlite},
                       {fault_field::phase, fault_phase_text(phase)},
                       {fault_field::elapsed_ms, logged_elapsed},
                       {fault_field::app_version, app_version},
                       {fault_field::cause, cause},
                   });
    }
    return fault;
}

ClientFaultV1 command_fault(DesktopErrorCode code, std::string_view operation, std::string_view source_kind,
                            std::optional<std::uint16_t> http_status, std::optional<std::int32_t> sqlite_code,
                            std::string_view cause)
{
    return new_command_error(code, operation, source_kind, http_status, sqlite_code, FaultPhase::Command, std::nullopt,
                             cause);
}

ClientFaultV1 convert_app_error(AppError error, std::string_view operation, std::optional<std::uint16_t> http_status,
                                std::optional<std::int32_t> sqlite_code)
{
    // A database's error carries its own code ("database or disk is full" is 13): the record
    // keeps it unless the caller names another.
    if (!sqlite_code)
        sqlite_code = app_error_sqlite_code(error);
    return new_command_error(code_for_app_error(error), operation, app_error_kind_name(error), http_status,
                             sqlite_code, FaultPhase::Command, std::nullopt, format_app_error_debug(error));
}

ClientFaultV1 into_command_error(AppError error, std::string_view operation)
{
    return convert_app_error(std::move(error), operation, std::nullopt, std::nullopt);
}

ClientFaultV1 command_error_from_message(std::string message, std::string_view operation)
{
    return new_command_error(DesktopErrorCode::Core9001, operation, app_error_kind_name(AppErrorKind::Other),
                             std::nullopt, std::nullopt, FaultPhase::Command, std::nullopt, message);
}

ClientFaultV1 command_error_as_other(AppError error, std::string_view operation)
{
    if (is_storage_full(error))
        return into_command_error(std::move(error), operation);
    return command_error_from_message(format_app_error(error), operation);
}

ClientFaultV1 command_error_as_message(AppError error, std::string_view operation)
{
    if (is_storage_full(error))
        return into_command_error(std::move(error), operation);
    return command_error_from_message(error.message(), operation);
}

ClientFaultV1 convert_runtime_app_error(AppError error, std::string_view operation, DesktopErrorCode fallback)
{
    DesktopErrorCode code = is_storage_full(error) ? storage_full_code : fallback;
    switch (error.kind()) {
    case AppErrorKind::AuthSessionExpired: code = DesktopErrorCode::Auth1006; break;
    case AppErrorKind::RuntimeUnavailable: code = DesktopErrorCode::Runtime3001; break;
    case AppErrorKind::RuntimeDownload: code = DesktopErrorCode::Runtime3002; break;
    case AppErrorKind::RuntimeIntegrity: code = DesktopErrorCode::Runtime3003; break;
    case AppErrorKind::Io:
        if (error.io_kind() == IoErrorKind::TimedOut)
            code = DesktopErrorCode::Net2002;
        break;
    case AppErrorKind::Timeout: code = DesktopErrorCode::Net2002; break;
    default: break;
    }
    return fault_from_kind(error, operation, code);
}

ClientFaultV1 convert_account_app_error(AppError error, std::string_view operation, DesktopErrorCode fallback)
{
    DesktopErrorCode code = is_storage_full(error) ? storage_full_code : fallback;
    switch (error.kind()) {
    case AppErrorKind::Storage:
    case AppErrorKind::WriteActorClosed: code = DesktopErrorCode::Storage4103; break;
    case AppErrorKind::Io:
        if (error.io_kind() == IoErrorKind::TimedOut)
            code = DesktopErrorCode::Net2002;
        break;
    case AppErrorKind::Timeout: code = DesktopErrorCode::Net2002; break;
    default: break;
    }
    return fault_from_kind(error, operation, code);
}

std::optional<DesktopErrorCode> map_cloud_error_code(std::string_view text)
{
    auto trimmed = trim_unicode_whitespace(text);
    constexpr std::pair<std::string_view, DesktopErrorCode> known[] = {
        {"web_login_required", DesktopErrorCode::Auth1005},
        {"refresh_token_revoked", DesktopErrorCode::Auth1006},
        {"invalid_refresh_token", DesktopErrorCode::Auth1006},
        {"refresh token 无效或已过期", DesktopErrorCode::Auth1006},
        {"该登录会话已失效，请重新登录", DesktopErrorCode::Auth1006},
        {"invalid_email_or_password", DesktopErrorCode::Auth1008},
        {"email_or_password_invalid", DesktopErrorCode::Auth1008},
        {"email 或密码错误", DesktopErrorCode::Auth1008},
    };
    for (auto const& [candidate, code] : known)
        if (trimmed == candidate)
            return code;
    return std::nullopt;
}

} // namespace tarvex
