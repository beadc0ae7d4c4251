#include "auth/account.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

namespace tarvex::auth {

using nlohmann::json;
using nlohmann::ordered_json;

// ---- Failures -------------------------------------------------------------------------------

std::string_view account_failure_kind_name(AccountFailureKind kind)
{
    switch (kind) {
    case AccountFailureKind::Network: return "network";
    case AccountFailureKind::Timeout: return "timeout";
    case AccountFailureKind::ResponseParse: return "responseParse";
    case AccountFailureKind::HttpStatus: return "httpStatus";
    }
    return "network";
}

AccountRequestFailure classify_send_failure(AppError const& client_error)
{
    bool timed_out = client_error.kind() == AppErrorKind::Timeout ||
                     (client_error.kind() == AppErrorKind::Io && client_error.io_kind() == IoErrorKind::TimedOut);
    return {std::nullopt, AppError::cloud_api("桌面认证网络请求失败: " + client_error.message()), std::nullopt,
            timed_out ? AccountFailureKind::Timeout : AccountFailureKind::Network};
}

AccountRequestFailure response_parse_failure(std::uint16_t status, std::string_view error_text)
{
    return {std::nullopt, AppError::cloud_api(fmt::format("桌面认证响应解析失败: {}", error_text)), status,
            AccountFailureKind::ResponseParse};
}

AccountRequestFailure http_status_failure_of(std::uint16_t status, std::string detail, std::string_view address)
{
    auto message = fmt::format("{} 返回 {}: {}", address, status, detail);
    return {std::move(detail), AppError::cloud_api(std::move(message)), status, AccountFailureKind::HttpStatus};
}

AccountRequestFailure http_status_only_failure(std::uint16_t status, std::string_view label)
{
    return {std::nullopt, AppError::cloud_api(fmt::format("{} 返回 HTTP {}", label, status)), status,
            AccountFailureKind::HttpStatus};
}

AccountRequestFailure account_timeout_failure(std::optional<std::uint16_t> status, std::string message)
{
    return {std::nullopt, AppError::timeout(std::move(message)), status, AccountFailureKind::Timeout};
}

std::string account_error_detail(json const& answer)
{
    if (!answer.is_object())
        return "unknown error";
    auto found = answer.find("detail");
    if (found == answer.end())
        return "unknown error";
    json const& detail = *found;
    if (detail.is_string())
        return detail.get<std::string>();
    if (detail.is_array()) {
        std::vector<std::string> texts;
        for (auto const& element : detail) {
            if (element.is_string()) {
                texts.push_back(element.get<std::string>());
                continue;
            }
            if (!element.is_object())
                continue;
            auto msg = element.find("msg");
            if (msg == element.end() || !msg->is_string())
                continue;
            std::string location;
            if (auto loc = element.find("loc"); loc != element.end() && loc->is_array()) {
                for (auto const& item : *loc) {
                    std::string piece;
                    if (item.is_string())
                        piece = item.get<std::string>();
                    else if (item.is_number_integer() && !item.is_number_unsigned())
                        piece = std::to_string(item.get<std::int64_t>());
                    else if (item.is_number_unsigned() &&
                             item.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                        piece = std::to_string(item.get<std::uint64_t>());
                    else
                        continue;
                    if (!location.empty())
                        location += '.';
                    location += piece;
                }
            }
            texts.push_back(location.empty() ? msg->get<std::string>() : location + ": " + msg->get<std::string>());
        }
        if (!texts.empty()) {
            std::string joined;
            for (auto const& text : texts) {
                if (!joined.empty())
                    joined += "; ";
                joined += text;
            }
            return joined;
        }
    }
    return detail.dump(-1, ' ', false, json::error_handler_t::replace);
}

ClientFaultV1 account_failure_to_command_error(AccountRequestFailure failure, std::string_view operation,
                                               DesktopErrorCode code_for_401_403)
{
    std::optional<std::uint16_t> status = failure.status;
    DesktopErrorCode code = DesktopErrorCode::Cloud2101;
    switch (failure.kind) {
    case AccountFailureKind::Network: code = DesktopErrorCode::Net2001; break;
    case AccountFailureKind::Timeout: code = DesktopErrorCode::Net2002; break;
    case AccountFailureKind::ResponseParse:
        if (status == 401 || status == 403)
            code = code_for_401_403;
        else if (status == 408)
            code = DesktopErrorCode::Net2002;
        else if (status && *status >= 500 && *status <= 599)
            code = DesktopErrorCode::Cloud2101;
        else
            code = DesktopErrorCode::Cloud2102;
        break;
    case AccountFailureKind::HttpStatus:
        if (auto mapped = failure.code ? map_cloud_error_code(*failure.code) : std::nullopt)
            code = *mapped;
        else if (status == 401 || status == 403)
            code = code_for_401_403;
        else if (status == 408)
            code = DesktopErrorCode::Net2002;
        else
            code = DesktopErrorCode::Cloud2101;
        break;
    }
    std::optional<std::uint16_t> attached;
    if (status && *status >= 100 && *status <= 599)
        attached = status;
    return command_fault(code, operation, account_failure_kind_name(failure.kind), attached);
}

// ---- Access token claims --------------------------------------------------------------------

namespace {

std::optional<json> jwt_payload(std::string_view token)
{
    auto first = token.find('.');
    if (first == std::string_view::npos)
        return std::nullopt;
    auto second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return std::nullopt;
    auto decoded = base64url_decode(token.substr(first + 1, second - first - 1));
    if (!decoded)
        return std::nullopt;
    auto payload = parse_json(*decoded);
    if (!payload || !payload->is_object())
        return std::nullopt;
    return payload;
}

} // namespace

std::optional<std::int64_t> jwt_claim_i64(std::string_view token, std::string_view claim)
{
    auto payload = jwt_payload(token);
    if (!payload)
        return std::nullopt;
    auto found = payload->find(std::string(claim));
    if (found == payload->end())
        return std::nullopt;
    auto value = read_json<std::int64_t>(*found);
    if (!value)
        return std::nullopt;
    return *value;
}

std::optional<std::string> jwt_claim_string(std::string_view token, std::string_view claim)
{
    auto payload = jwt_payload(token);
    if (!payload)
        return std::nullopt;
    auto found = payload->find(std::string(claim));
    if (found == payload->end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// ---- Records ----------------------------------------------------------------------------------

namespace {

std::string record_name(RecordShape const& shape) { return fmt::format("struct {}", shape.name); }

std::expected<ordered_json, std::string> read_shape(json const& value, RecordShape const& shape);

std::expected<ordered_json, std::string> read_field(json const& value, FieldSpec const& field)
{
    switch (field.type) {
    case FieldType::Text:
        if (!value.is_string())
            return std::unexpected(invalid_type_text(value, "a string"));
        return ordered_json(value.get<std::string>());
    case FieldType::OptionalText:
        if (value.is_null())
            return ordered_json(nullptr);
        if (!value.is_string())
            return std::unexpected(invalid_type_text(value, "a string"));
        return ordered_json(value.get<std::string>());
    case FieldType::OptionalInteger:
        if (value.is_null())
            return ordered_json(nullptr);
        [[fallthrough]];
    case FieldType::Integer: {
        auto number = read_json<std::int64_t>(value);
        if (!number)
            return std::unexpected(std::move(number).error());
        return ordered_json(*number);
    }
    case FieldType::OptionalBoolean:
        if (!value.is_boolean())
            return std::unexpected(invalid_type_text(value, "a boolean"));
        return ordered_json(value.get<bool>());
    case FieldType::OptionalRecord:
        if (value.is_null())
            return ordered_json(nullptr);
        [[fallthrough]];
    case FieldType::Record: return read_shape(value, *field.nested);
    }
    return std::unexpected(std::string("unknown field type"));
}

bool is_optional(FieldType type)
{
    return type == FieldType::OptionalText || type == FieldType::OptionalInteger || type == FieldType::OptionalBoolean ||
           type == FieldType::OptionalRecord;
}

} // namespace

namespace {

std::expected<ordered_json, std::string> read_shape(json const& value, RecordShape const& shape)
{
    std::vector<std::optional<ordered_json>> read(shape.fields.size());
    if (value.is_object()) {
        // A wrong value is named before the first missing field, with the reader's bare text.
        JsonRecordReader reader(value, {.record = shape.name, .member_text = member_reason_only});
        for (std::size_t i = 0; i < shape.fields.size(); ++i) {
            auto const& shape_field = shape.fields[i];
            auto read_member = [&shape_field](json const& member, json::json_pointer const&, JsonDocument const&) {
                return read_field(member, shape_field);
            };
            // Optional fields take null themselves; absent they stay null.
            read[i] = is_optional(shape_field.type) ? reader.defaulted<ordered_json>(shape_field.key, read_member)
                                             : reader.required<ordered_json>(shape_field.key, read_member);
        }
        if (auto failure = reader.error())
            return std::unexpected(std::move(*failure));
    } else if (value.is_array()) {
        // Elements beyond the last field are refused before any field is read.
        if (value.size() > shape.fields.size())
            return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        JsonPositionalReader reader(value, shape.name, shape.fields.size());
        for (std::size_t i = 0; i < shape.fields.size(); ++i) {
            auto read_element = [&field = shape.fields[i]](json const& element) { return read_field(element, field); };
            // Fields past the shortest array may be left off and read as null.
            read[i] = i < shape.min_array_elements ? reader.required<ordered_json>(read_element)
                                                  : reader.defaulted<ordered_json>(read_element, ordered_json(nullptr));
        }
        if (auto done = reader.finish(true); !done)
            return std::unexpected(std::move(done).error());
    } else {
        return std::unexpected(invalid_type_text(value, record_name(shape)));
    }
    ordered_json record = ordered_json::object();
    for (std::size_t i = 0; i < shape.fields.size(); ++i)
        if (shape.fields[i].written)
            record[std::string(shape.fields[i].key)] = read[i] ? std::move(*read[i]) : ordered_json(nullptr);
    return record;
}

} // namespace

Result<ordered_json> read_record(json const& value, RecordShape const& shape)
{
    auto record = read_shape(value, shape);
    if (!record)
        return std::unexpected(AppError::serialization(std::move(record).error()));
    return std::move(*record);
}

std::string const& record_failure_text(AppError const& failure) { return failure.message(); }

namespace {

constexpr FieldSpec account_profile_fields[] = {
    {"id", FieldType::Text},
    {"email", FieldType::Text},
    {"display_name", FieldType::OptionalText},
    {"display_name_confirmed_at", FieldType::OptionalText},
    {"display_name_updated_at", FieldType::OptionalText},
    {"profile_status", FieldType::Text},
};
constexpr RecordShape account_profile_record{"AccountProfile", account_profile_fields, 6};

// The answer may carry a payment time and count that the front-end is not given.
constexpr FieldSpec bound_referral_fields[] = {
    {"code", FieldType::Text},
    {"referrer_user_id", FieldType::Text},
    {"referrer_email", FieldType::OptionalText},
    {"status", FieldType::Text},
    {"success_stage", FieldType::OptionalText},
    {"registered_at", FieldType::OptionalText},
    {"logged_in_at", FieldType::OptionalText},
    {"first_message_at", FieldType::OptionalText},
    {"first_paid_at", FieldType::OptionalText, nullptr, false},
};
constexpr RecordShape bound_referral_record{"BoundReferral", bound_referral_fields, 4};

// paid_invites: sent by some versions of the service; read when present, not handed on.
constexpr FieldSpec referral_stats_fields[] = {
    {"total_invites", FieldType::Integer},
    {"successful_invites", FieldType::Integer},
    {"pending_invites", FieldType::Integer},
    {"paid_invites", FieldType::OptionalInteger, nullptr, false},
};

} // namespace

RecordShape const& account_profile_shape() { return account_profile_record; }

RecordShape const& referral_overview_shape()
{
    static RecordShape const stats{"ReferralStats", referral_stats_fields, 3};
    static FieldSpec const overview_fields[] = {
        {"code", FieldType::Text},
        {"link", FieldType::Text},
        {"status", FieldType::Text},
        {"bound_referral", FieldType::OptionalRecord, &bound_referral_record},
        {"stats", FieldType::Record, &stats},
    };
    static RecordShape const overview{"ReferralOverview", overview_fields, 5};
    return overview;
}

RecordShape const& google_start_response_shape()
{
    static FieldSpec const fields[] = {{"authorization_url", FieldType::Text}, {"state", FieldType::Text}};
    static RecordShape const shape{"GoogleStartResponse", fields, 2};
    return shape;
}

RecordShape const& wechat_start_response_shape()
{
    static FieldSpec const fields[] = {
        {"authorization_url", FieldType::Text}, {"session", FieldType::Text}, {"poll_token", FieldType::Text}};
    static RecordShape const shape{"WeChatStartResponse", fields, 3};
    return shape;
}

namespace {

std::optional<std::string> optional_text(ordered_json const& value)
{
    if (value.is_string())
        return value.get<std::string>();
    return std::nullopt;
}

ordered_json text_or_null(std::optional<std::string> const& value)
{
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

} // namespace

Result<AccountProfile> read_account_profile(json const& value)
{
    auto record = TRY(read_record(value, account_profile_shape()));
    AccountProfile profile;
    profile.id = record["id"].get<std::string>();
    profile.email = record["email"].get<std::string>();
    profile.display_name = optional_text(record["display_name"]);
    profile.display_name_confirmed_at = optional_text(record["display_name_confirmed_at"]);
    profile.display_name_updated_at = optional_text(record["display_name_updated_at"]);
    profile.profile_status = record["profile_status"].get<std::string>();
    return profile;
}

ordered_json account_profile_to_json(AccountProfile const& profile)
{
    ordered_json out = ordered_json::object();
    out["id"] = profile.id;
    out["email"] = profile.email;
    out["display_name"] = text_or_null(profile.display_name);
    out["display_name_confirmed_at"] = text_or_null(profile.display_name_confirmed_at);
    out["display_name_updated_at"] = text_or_null(profile.display_name_updated_at);
    out["profile_status"] = profile.profile_status;
    return out;
}

// ---- Display name -----------------------------------------------------------------------------

namespace {

bool is_refused_control(char32_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

} // namespace

std::optional<std::string> normalize_display_name(std::string_view name)
{
    std::string out;
    std::size_t chars = 0;
    bool pending_blank = false;
    for (std::size_t at = 0; at < name.size();) {
        auto const [c, length, valid] = utf8_char_at(name, at);
        (void)valid; // a malformed byte is a character of its own, refused or kept by its value
        if (is_refused_control(c))
            return std::nullopt;
        if (is_unicode_whitespace(c)) {
            pending_blank = !out.empty();
        } else {
            if (pending_blank) {
                out += ' ';
                ++chars;
                pending_blank = false;
            }
            out.append(name.substr(at, length));
            ++chars;
        }
        at += length;
    }
    if (out.empty() || chars > display_name_max_chars)
        return std::nullopt;
    return out;
}

std::optional<ConfirmedDisplayName> confirmed_display_name(AccountProfile const& profile)
{
    if (profile.profile_status != "complete" || !profile.display_name || !profile.display_name_confirmed_at)
        return std::nullopt;
    auto name = normalize_display_name(*profile.display_name);
    if (!name)
        return std::nullopt;
    auto confirmed = trim_unicode_whitespace(*profile.display_name_confirmed_at);
    if (confirmed.empty())
        return std::nullopt;
    return ConfirmedDisplayName{std::move(*name), std::string(confirmed)};
}

// ---- Sign-in answer -----------------------------------------------------------------------------

std::int64_t unix_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

json const* member(json const& value, std::string_view key)
{
    if (!value.is_object())
        return nullptr;
    auto found = value.find(std::string(key));
    return found == value.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(json const& value, std::string_view key)
{
    auto const* found = member(value, key);
    if (found == nullptr || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::string> non_blank_trimmed(std::optional<std::string> const& text)
{
    if (!text)
        return std::nullopt;
    auto trimmed = trim_unicode_whitespace(*text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

} // namespace

std::optional<std::string> answer_token(json const& answer, std::string_view key)
{
    if (auto const* tokens = member(answer, "tokens"))
        if (auto nested = string_member(*tokens, key))
            return nested;
    return string_member(answer, key);
}

ordered_json build_sign_in_result(json const& answer)
{
    static json const empty = json::object();
    json const* user = member(answer, "user");
    if (user == nullptr)
        user = &empty;
    std::optional<std::string> access_token;
    if (auto const* tokens = member(answer, "tokens"))
        access_token = string_member(*tokens, "access_token");

    auto user_id = string_member(*user, "id");
    if (!user_id && access_token)
        user_id = jwt_subject_claim(*access_token);
    auto display_name = non_blank_trimmed(string_member(*user, "display_name"));
    auto confirmed_at = string_member(*user, "display_name_confirmed_at");
    bool complete = display_name && non_blank_trimmed(confirmed_at);

    ordered_json result = ordered_json::object();
    result["user_id"] = user_id.value_or("");
    result["user_email"] = string_member(*user, "email").value_or("");
    result["access_token_expires_at"] = access_token ? jwt_expiry_claim(*access_token).value_or(0) : 0;
    result["display_name"] = complete ? ordered_json(*display_name) : ordered_json(nullptr);
    result["display_name_confirmed_at"] = complete ? ordered_json(*confirmed_at) : ordered_json(nullptr);
    result["profile_status"] = complete ? "complete" : "needs_display_name";
    result["display_name_suggestion"] = text_or_null(non_blank_trimmed(string_member(*user, "display_name_suggestion")));
    return result;
}

// ---- One-time codes ---------------------------------------------------------------------------

std::optional<ordered_json> read_otp_challenge(json const& answer)
{
    auto token = string_member(answer, "challenge_token");
    if (!token)
        return std::nullopt;
    std::int64_t expires_in = default_otp_expires_in;
    if (auto const* found = member(answer, "expires_in"))
        if (auto number = read_json<std::int64_t>(*found))
            expires_in = *number;
    ordered_json challenge = ordered_json::object();
    challenge["challenge_token"] = std::move(*token);
    challenge["expires_in"] = expires_in;
    return challenge;
}

std::string_view strip_trailing_slashes(std::string_view base)
{
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    return base;
}

} // namespace tarvex::auth
