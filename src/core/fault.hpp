#pragma once
// User-visible fault codes and the fault record that a failed command answers. The error's
// text never reaches the front-end: the conversion logs one structured event with the code,
// a fresh incident id, the operation and the kind, so an incident id leads to the log line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tarvex {

enum class DesktopErrorCode : std::uint8_t {
    Auth1001, Auth1002, Auth1003, Auth1004, Auth1005, Auth1006, Auth1007, Auth1008,
    Net2001, Net2002,
    Cloud2101, Cloud2102,
    Llm2201, Llm2202,
    Runtime3001, Runtime3002, Runtime3003,
    Agent3101, Agent3102, Agent3103, Agent3104,
    File4001, File4002, File4003, File4004,
    Storage4101, Storage4102, Storage4103,
    Update5001, Update5002, Update5003, Update5004,
    Mcp6001, Mcp6002, Mcp6003, Mcp6004,
    Core9001,
};

// "TVX-AREA-NNNN".
[[nodiscard]] std::string_view desktop_error_code_text(DesktopErrorCode code);

// A full disk refuses writes only, so it answers the code of a failed storage write, whatever
// the conversion (is_storage_full).
inline constexpr DesktopErrorCode storage_full_code = DesktopErrorCode::Storage4103;

// Exact, byte for byte; the error names the text and lists the accepted ones.
[[nodiscard]] Result<DesktopErrorCode> parse_desktop_error_code(std::string_view text);

enum class FaultPhase : std::uint8_t { Startup, Command, Runtime, Update, Frontend };
[[nodiscard]] std::string_view fault_phase_text(FaultPhase phase);

struct ClientFaultV1 {
    std::uint8_t schema_version = 1;
    DesktopErrorCode code = DesktopErrorCode::Core9001;
    std::string incident_id;
    std::optional<std::uint32_t> retry_after_seconds;
};

// {"schemaVersion","code","incidentId"[,"retryAfterSeconds"]}, in this order.
[[nodiscard]] nlohmann::ordered_json serialize_client_fault(ClientFaultV1 const& fault);
// The same members as a value tree (keys sorted), for faults embedded in a larger built value.
[[nodiscard]] nlohmann::json client_fault_value(ClientFaultV1 const& fault);
[[nodiscard]] Result<ClientFaultV1> parse_client_fault(nlohmann::json const& value);

// A fault with a fresh incident id; logs nothing.
[[nodiscard]] ClientFaultV1 new_client_fault(DesktopErrorCode code);

// The general fault constructor: logs the structured fault event and returns the record. The
// cause (the error's developer form, or the failure text) goes into the log event only, beside
// the incident id, so that an incident id leads to what went wrong.
[[nodiscard]] ClientFaultV1 new_command_error(DesktopErrorCode code, std::string_view operation,
                                              std::string_view source_kind, std::optional<std::uint16_t> http_status,
                                              std::optional<std::int32_t> sqlite_code, FaultPhase phase,
                                              std::optional<std::uint64_t> elapsed_ms, std::string_view cause = {});

// new_command_error in phase "command" without elapsed time.
[[nodiscard]] ClientFaultV1 command_fault(DesktopErrorCode code, std::string_view operation,
                                          std::string_view source_kind,
                                          std::optional<std::uint16_t> http_status = std::nullopt,
                                          std::optional<std::int32_t> sqlite_code = std::nullopt,
                                          std::string_view cause = {});

// Without a SQLite code of the caller's, the record carries the error's own database code.
[[nodiscard]] ClientFaultV1 convert_app_error(AppError error, std::string_view operation,
                                              std::optional<std::uint16_t> http_status,
                                              std::optional<std::int32_t> sqlite_code);
// What command handlers call on an error.
[[nodiscard]] ClientFaultV1 into_command_error(AppError error, std::string_view operation);
// Always TVX-CORE-9001 with source kind "other"; the message is logged as the cause only.
[[nodiscard]] ClientFaultV1 command_error_from_message(std::string message, std::string_view operation);
// For the commands whose every failure answers TVX-CORE-9001: the error's display text through
// command_error_from_message, except a full disk, which answers its storage code as
// into_command_error does.
[[nodiscard]] ClientFaultV1 command_error_as_other(AppError error, std::string_view operation);
// The same for the commands that have always logged an area error's own text as the cause: the
// error's message through command_error_from_message, except a full disk.
[[nodiscard]] ClientFaultV1 command_error_as_message(AppError error, std::string_view operation);
[[nodiscard]] ClientFaultV1 convert_runtime_app_error(AppError error, std::string_view operation,
                                                      DesktopErrorCode fallback);
[[nodiscard]] ClientFaultV1 convert_account_app_error(AppError error, std::string_view operation,
                                                      DesktopErrorCode fallback);

// The fault code that a cloud service error text names (trimmed, then exact), if any.
[[nodiscard]] std::optional<DesktopErrorCode> map_cloud_error_code(std::string_view text);

inline constexpr std::string_view desktop_fault_target = "tarvex::contracts::desktop_fault";

// The structured desktop-fault event: its "event" value and the names of its fields, which the
// bug reporter reads back from the log. One list, so that the writer and the reader move together.
inline constexpr std::string_view desktop_fault_event = "desktop_structured_fault";
namespace fault_field {
inline constexpr std::string_view event = "event";
inline constexpr std::string_view error_code = "error_code";
inline constexpr std::string_view incident_id = "incident_id";
inline constexpr std::string_view operation = "operation";
inline constexpr std::string_view source_kind = "source_kind";
inline constexpr std::string_view http_status = "http_status";
inline constexpr std::string_view sqlite_code = "sqlite_code";
inline constexpr std::string_view phase = "phase";
inline constexpr std::string_view elapsed_ms = "elapsed_ms";
inline constexpr std::string_view app_version = "app_version";
inline constexpr std::string_view cause = "cause";
} // namespace fault_field

} // namespace tarvex
