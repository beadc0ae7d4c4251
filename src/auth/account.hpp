#pragma once
// The account service as this program reads it: the failure of one request and the fault it
// becomes, the claims of an access token, the records of the service's answers and of the
// sign-in commands' replies, and the display-name rule. Pure functions over JSON and text.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fault.hpp"
#include "core/json.hpp"
#include "core/time_text.hpp"

namespace tarvex::auth {

// ---- Failures -------------------------------------------------------------------------------

enum class AccountFailureKind : std::uint8_t { Network, Timeout, ResponseParse, HttpStatus };

// "network", "timeout", "responseParse", "httpStatus": the source kind of the fault.
[[nodiscard]] std::string_view account_failure_kind_name(AccountFailureKind kind);

struct AccountRequestFailure {
    std::optional<std::string> code; // the service's own error text (HttpStatus only)
    AppError error;                  // CloudApi (Timeout for the WeChat flow's own time-outs)
    std::optional<std::uint16_t> status;
    AccountFailureKind kind = AccountFailureKind::Network;
};

// "桌面认证网络请求失败: " + the client's text; Timeout when the client timed out.
[[nodiscard]] AccountRequestFailure classify_send_failure(AppError const& client_error);
// "桌面认证响应解析失败: " + the reading error's text.
[[nodiscard]] AccountRequestFailure response_parse_failure(std::uint16_t status, std::string_view error_text);
// "<address> 返回 <status>: <detail>", the detail kept as the service's code.
[[nodiscard]] AccountRequestFailure http_status_failure_of(std::uint16_t status, std::string detail,
                                                           std::string_view address);
// "<label> 返回 HTTP <status>", without a service code.
[[nodiscard]] AccountRequestFailure http_status_only_failure(std::uint16_t status, std::string_view label);
// A time-out that the caller decided on (the WeChat poll), carried as an error of kind Timeout.
[[nodiscard]] AccountRequestFailure account_timeout_failure(std::optional<std::uint16_t> status, std::string message);

// The error text of a failed answer: "detail" as a string, a list of messages with their
// locations, or the compact JSON of anything else; "unknown error" without "detail".
[[nodiscard]] std::string account_error_detail(nlohmann::json const& answer);

// The fault for a failed request; code_for_401_403 is what a refusal means to this caller.
[[nodiscard]] ClientFaultV1 account_failure_to_command_error(AccountRequestFailure failure, std::string_view operation,
                                                             DesktopErrorCode code_for_401_403);

// ---- Access token claims (decoded, never verified) -------------------------------------------

[[nodiscard]] std::optional<std::int64_t> jwt_claim_i64(std::string_view token, std::string_view claim);
[[nodiscard]] std::optional<std::string> jwt_claim_string(std::string_view token, std::string_view claim);
[[nodiscard]] inline std::optional<std::int64_t> jwt_expiry_claim(std::string_view token)
{
    return jwt_claim_i64(token, "exp");
}
[[nodiscard]] inline std::optional<std::string> jwt_subject_claim(std::string_view token)
{
    return jwt_claim_string(token, "sub");
}

// ---- Records of the account service ----------------------------------------------------------

// OptionalBoolean: may be left out, but null is refused.
enum class FieldType : std::uint8_t { Text, OptionalText, Integer, OptionalInteger, OptionalBoolean, Record, OptionalRecord };

struct RecordShape;

struct FieldSpec {
    std::string_view key;
    FieldType type;
    RecordShape const* nested = nullptr;
    // Read and checked, but not part of the record handed on.
    bool written = true;
};

struct RecordShape {
    std::string_view name; // "AccountProfile": the reader's descriptions say "struct AccountProfile"
    std::span<FieldSpec const> fields;
    // Fewest elements of the array form.
    std::size_t min_array_elements;
};

// Reads an object by key (unknown keys skipped, absent optional fields null) or an array in
// declaration order, strictly typed; gives the record with every written key in declaration
// order, or a serialization error whose text is the reader's description of the first fault
// ("missing field `stats`", ...), as record_failure_text gives it.
[[nodiscard]] Result<nlohmann::ordered_json> read_record(nlohmann::json const& value, RecordShape const& shape);
[[nodiscard]] std::string const& record_failure_text(AppError const& failure);

[[nodiscard]] RecordShape const& account_profile_shape();
[[nodiscard]] RecordShape const& referral_overview_shape();
[[nodiscard]] RecordShape const& google_start_response_shape();
[[nodiscard]] RecordShape const& wechat_start_response_shape();

// The decoded profile of "/me" and "/me/profile".
struct AccountProfile {
    std::string id;
    std::string email;
    std::optional<std::string> display_name;
    std::optional<std::string> display_name_confirmed_at;
    std::optional<std::string> display_name_updated_at;
    std::string profile_status;
};

[[nodiscard]] Result<AccountProfile> read_account_profile(nlohmann::json const& value);
// The six keys in the order id, email, display_name, display_name_confirmed_at,
// display_name_updated_at, profile_status; null for absent values.
[[nodiscard]] nlohmann::ordered_json account_profile_to_json(AccountProfile const& profile);

// ---- Display name -----------------------------------------------------------------------------

inline constexpr std::size_t display_name_max_chars = 40;

// The name with white-space runs collapsed to one blank and the ends trimmed; none when it holds
// a control character or a line/paragraph separator, or is empty or longer than 40 characters.
[[nodiscard]] std::optional<std::string> normalize_display_name(std::string_view name);

struct ConfirmedDisplayName {
    std::string display_name;
    std::string confirmed_at;
};

// For a "complete" profile with a valid name and a non-blank confirmation time.
[[nodiscard]] std::optional<ConfirmedDisplayName> confirmed_display_name(AccountProfile const& profile);

// ---- Sign-in answer -----------------------------------------------------------------------------

inline constexpr std::int64_t default_session_seconds = 604800;
inline constexpr std::int64_t short_session_seconds = 43200;
inline constexpr std::string_view default_device_name = "Tarvex desktop";

[[nodiscard]] inline std::int64_t default_session_expiry() { return unix_seconds_now() + default_session_seconds; }

// The seven-key reply of every sign-in command, in its documented order. Never fails.
[[nodiscard]] nlohmann::ordered_json build_sign_in_result(nlohmann::json const& answer);

// The access and refresh tokens of a sign-in or refresh answer: "tokens".X, else top-level X.
[[nodiscard]] std::optional<std::string> answer_token(nlohmann::json const& answer, std::string_view key);

// ---- One-time codes ---------------------------------------------------------------------------

inline constexpr std::int64_t default_otp_expires_in = 300;

// {challenge_token, expires_in}; none when the answer has no string challenge_token.
[[nodiscard]] std::optional<nlohmann::ordered_json> read_otp_challenge(nlohmann::json const& answer);

// Every trailing "/" removed.
[[nodiscard]] std::string_view strip_trailing_slashes(std::string_view base);

} // namespace tarvex::auth
