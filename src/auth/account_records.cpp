// The account service's records, read by their shapes through the core readers.
#include "auth/account.hpp"

#include <fmt/format.h>

#include "auth/answer_members.hpp"
#include "core/json_read.hpp"
#include "core/json_value.hpp"

namespace tarvex::auth {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The readers here fail with their texts, which read_record gives whole as its serialization error.
TextResult<ordered_json> read_shape(json const& value, RecordShape const& shape);

TextResult<ordered_json> read_field(json const& value, FieldSpec const& field)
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

TextResult<ordered_json> read_shape(json const& value, RecordShape const& shape)
{
    // A wrong member is named before the first missing field, with the reader's bare text.
    JsonStructReader reader(value, shape.fields.size(), {.map = {.record = shape.name, .member_text = member_reason_only}});
    // Elements beyond the last field are refused before any field is read.
    if (reader.is_array() && value.size() > shape.fields.size())
        reader.fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    std::vector<ordered_json> read(shape.fields.size());
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        auto const& field = shape.fields[i];
        auto read_member = [&field](json const& member, json::json_pointer const&, JsonDocument const&) {
            return read_field(member, field);
        };
        // Optional fields take null themselves and stay null when absent, as do the fields an
        // array may leave off after its shortest length.
        bool const may_be_absent = reader.is_array() ? i >= shape.min_array_elements : is_optional(field.type);
        read[i] = may_be_absent ? reader.defaulted<ordered_json>(field.key, read_member, ordered_json(nullptr))
                                : reader.required<ordered_json>(field.key, read_member);
    }
    if (auto done = reader.finish(true); !done)
        return std::unexpected(std::move(done).error());
    ordered_json record = ordered_json::object();
    for (std::size_t i = 0; i < shape.fields.size(); ++i)
        if (shape.fields[i].written)
            record[std::string(shape.fields[i].key)] = std::move(read[i]);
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
    out["display_name"] = text_or_null<ordered_json>(profile.display_name);
    out["display_name_confirmed_at"] = text_or_null<ordered_json>(profile.display_name_confirmed_at);
    out["display_name_updated_at"] = text_or_null<ordered_json>(profile.display_name_updated_at);
    out["profile_status"] = profile.profile_status;
    return out;
}

} // namespace tarvex::auth
