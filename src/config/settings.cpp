#include "config/settings.hpp"

#include <vector>

#include <fmt/format.h>

#include "core/ids.hpp"

namespace tarvex::config {

namespace {

constexpr std::string_view record_name = "struct AppSettings";
constexpr std::string_view default_proxy_origin = "https://api.tarvex.app";

enum Position : std::size_t {
    SettingsRevision,
    InstallId,
    Locale,
    Currency,
    DateFormat,
    NumberSeparator,
    DecimalSeparator,
    TarvexProxyUrl,
    DeviceToken,
    RefreshToken,
    AccessTokenExpiresAt,
    AuthSessionExpiresAt,
    UserEmail,
    UserId,
    DisplayName,
    DisplayNameConfirmedAt,
    OnboardingCompleted,
    PostSignupOnboardingRequired,
    PostSignupOnboardingCompleted,
    OnboardingRole,
    OnboardingPrimaryUseCase,
    OnboardingProjectSource,
    OnboardingFirstAction,
    AutoProcessOnFileDrop,
    AgentPermissionMode,
    MaxConcurrentNodes,
};

// The readers here fail with their texts, which deserialize_app_settings gives whole.
using ReadResult = TextResult<void>;

template <class T>
ReadResult assign(T& field, json const& value)
{
    auto read = JsonRead<T>::read(value);
    if (!read)
        return std::unexpected(std::move(read).error());
    field = std::move(*read);
    return {};
}

std::string unknown_variant_text(std::string_view name)
{
    std::string expected;
    for (auto const& accepted : chat_permission_mode_names) {
        if (!expected.empty())
            expected += ", ";
        expected += fmt::format("`{}`", accepted);
    }
    return fmt::format("unknown variant `{}`, expected one of {}", name, expected);
}

// The mode as a name, or as an object whose single member is the name with a null value.
// members_in_text counts the object's members as written, duplicates included.
TextResult<ChatPermissionMode> read_permission_mode(json const& value,
                                                    std::optional<std::size_t> members_in_text)
{
    if (value.is_string())
        return parse_chat_permission_mode(value.get_ref<std::string const&>());
    if (value.is_object()) {
        auto members = members_in_text.value_or(value.size());
        if (members != 1)
            return std::unexpected(std::string("invalid value: map, expected map with a single key"));
        // An iterator into the value itself: items() would hand out a proxy that dies with the
        // statement, leaving the key and value dangling.
        auto const member = value.begin();
        auto const& inner = member.value();
        auto mode = parse_chat_permission_mode(member.key());
        if (!mode)
            return mode;
        if (!inner.is_null())
            return std::unexpected(invalid_type_text(inner, "unit variant"));
        return mode;
    }
    return std::unexpected(invalid_type_text(value, "enum ChatPermissionMode"));
}

ReadResult read_field(AppSettings& record, std::size_t position, json const& value,
                      std::optional<std::size_t> mode_members_in_text = std::nullopt)
{
    switch (static_cast<Position>(position)) {
    case SettingsRevision: return assign(record.settings_revision, value);
    case InstallId: return assign(record.install_id, value);
    case Locale: return assign(record.locale, value);
    case Currency: return assign(record.currency, value);
    case DateFormat: return assign(record.date_format, value);
    case NumberSeparator: return assign(record.number_separator, value);
    case DecimalSeparator: return assign(record.decimal_separator, value);
    case TarvexProxyUrl: return assign(record.tarvex_proxy_url, value);
    case DeviceToken: return assign(record.device_token, value);
    case RefreshToken: return assign(record.refresh_token, value);
    case AccessTokenExpiresAt: return assign(record.access_token_expires_at, value);
    case AuthSessionExpiresAt: return assign(record.auth_session_expires_at, value);
    case UserEmail: return assign(record.user_email, value);
    case UserId: return assign(record.user_id, value);
    case DisplayName: return assign(record.display_name, value);
    case DisplayNameConfirmedAt: return assign(record.display_name_confirmed_at, value);
    case OnboardingCompleted: return assign(record.onboarding_completed, value);
    case PostSignupOnboardingRequired: return assign(record.post_signup_onboarding_required, value);
    case PostSignupOnboardingCompleted: return assign(record.post_signup_onboarding_completed, value);
    case OnboardingRole: return assign(record.onboarding_role, value);
    case OnboardingPrimaryUseCase: return assign(record.onboarding_primary_use_case, value);
    case OnboardingProjectSource: return assign(record.onboarding_project_source, value);
    case OnboardingFirstAction: return assign(record.onboarding_first_action, value);
    case AutoProcessOnFileDrop: return assign(record.auto_process_on_file_drop, value);
    case AgentPermissionMode: {
        auto mode = read_permission_mode(value, mode_members_in_text);
        if (!mode)
            return std::unexpected(std::move(mode).error());
        record.agent_permission_mode = *mode;
        return {};
    }
    case MaxConcurrentNodes: return assign(record.max_concurrent_nodes, value);
    }
    return std::unexpected(std::string("field position out of range"));
}

bool is_required(std::size_t position)
{
    return (position >= Locale && position <= DecimalSeparator) || position == AutoProcessOnFileDrop ||
           position == MaxConcurrentNodes;
}

// What a field gets when its key or array position is missing. Required fields never get here.
void fill_missing(AppSettings& record, std::size_t position, AppSettingsReadNotes* notes)
{
    switch (static_cast<Position>(position)) {
    case SettingsRevision: record.settings_revision = 0; break;
    case InstallId:
        record.install_id = default_install_id();
        if (notes != nullptr)
            notes->install_id_made = true;
        break;
    case TarvexProxyUrl: record.tarvex_proxy_url = default_proxy_url(); break;
    case AgentPermissionMode: record.agent_permission_mode = ChatPermissionMode::FullAccess; break;
    // Optional values stay absent and flags stay false, as the record starts out.
    default: break;
    }
}

// A record whose optional values are absent and flags false: the base that reading fills.
AppSettings blank_record()
{
    AppSettings record;
    record.auto_process_on_file_drop = false;
    record.max_concurrent_nodes = 0;
    return record;
}

// The record's reading rules in its map form: members in written order, each failing with its
// reader's own text, a repeated key failing where its repeat stands.
constexpr JsonRecordRules map_rules{.record = "AppSettings",
                                    .order = JsonRecordRules::Order::FirstFaultInWrittenOrder,
                                    .member_text = member_reason_only};

// The number of members an object was written with, repeats included.
std::size_t members_written(json const& value, json::json_pointer const& where, JsonDocument const& document)
{
    std::size_t repeats = 0;
    auto const object = where.to_string();
    for (auto const& [repeated_in, key] : document.repeated_keys)
        repeats += repeated_in == object ? 1 : 0;
    return value.size() + repeats;
}

TextResult<AppSettings> read_object(JsonRecordReader& reader, AppSettingsReadNotes* notes)
{
    AppSettings record = blank_record();
    for (std::size_t position = 0; position < app_settings_field_count; ++position) {
        auto read = [&](json const& value, json::json_pointer const& where,
                        JsonDocument const& document) -> TextResult<bool> {
            auto members = value.is_object() ? std::optional(members_written(value, where, document)) : std::nullopt;
            auto field = read_field(record, position, value, members);
            if (!field)
                return std::unexpected(std::move(field).error());
            return true;
        };
        auto const key = app_settings_keys[position];
        if (is_required(position))
            reader.required<bool>(key, read);
        else if (!reader.defaulted<bool>(key, read))
            fill_missing(record, position, notes);
    }
    return reader.finish(std::move(record));
}

TextResult<AppSettings> read_array(json const& values, AppSettingsReadNotes* notes)
{
    JsonPositionalReader reader(values, "AppSettings", app_settings_field_count, JsonPositionalReader::TooLong::NamesRecord);
    AppSettings record = blank_record();
    for (std::size_t position = 0; position < app_settings_field_count; ++position) {
        auto read = [&](json const& value) -> TextResult<bool> {
            auto field = read_field(record, position, value);
            if (!field)
                return std::unexpected(std::move(field).error());
            return true;
        };
        if (is_required(position))
            reader.required<bool>(read);
        else if (!reader.defaulted<bool>(read))
            fill_missing(record, position, notes);
    }
    return reader.finish(std::move(record));
}

// Writes one object member by member, in the order the calls come.
class ObjectWriter {
public:
    ObjectWriter() { out_.reserve(1024); }

    void text(std::size_t position, std::string_view value)
    {
        key(position);
        // Replacing invalid UTF-8 keeps writing total: the record never fails to serialise.
        out_ += json(value).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    void optional_text(std::size_t position, std::optional<std::string> const& value)
    {
        if (value)
            text(position, *value);
        else
            null(position);
    }
    void unsigned_number(std::size_t position, std::uint64_t value)
    {
        key(position);
        out_ += std::to_string(value);
    }
    void optional_number(std::size_t position, std::optional<std::int64_t> value)
    {
        if (!value)
            return null(position);
        key(position);
        out_ += std::to_string(*value);
    }
    void flag(std::size_t position, bool value)
    {
        key(position);
        out_ += value ? "true" : "false";
    }
    [[nodiscard]] std::string finish() &&
    {
        out_ += '}';
        return std::move(out_);
    }

private:
    void key(std::size_t position)
    {
        out_ += out_.empty() ? "{\"" : ",\"";
        out_ += app_settings_keys[position];
        out_ += "\":";
    }
    void null(std::size_t position)
    {
        key(position);
        out_ += "null";
    }

    std::string out_;
};

} // namespace

std::string_view chat_permission_mode_name(ChatPermissionMode mode)
{
    return chat_permission_mode_names[static_cast<std::size_t>(mode)];
}

TextResult<ChatPermissionMode> parse_chat_permission_mode(std::string_view name)
{
    for (std::size_t index = 0; index < chat_permission_mode_names.size(); ++index) {
        if (chat_permission_mode_names[index] == name)
            return static_cast<ChatPermissionMode>(index);
    }
    return std::unexpected(unknown_variant_text(name));
}

std::optional<std::size_t> app_settings_field_key(std::string_view key)
{
    for (std::size_t position = 0; position < app_settings_keys.size(); ++position) {
        if (app_settings_keys[position] == key)
            return position;
    }
    return std::nullopt;
}

TextResult<AppSettings> deserialize_app_settings(json const& value, AppSettingsReadNotes* notes)
{
    if (value.is_array())
        return read_array(value, notes);
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, record_name));
    JsonRecordReader reader(value, map_rules);
    return read_object(reader, notes);
}

TextResult<AppSettings> deserialize_app_settings(std::string_view text, AppSettingsReadNotes* notes)
{
    // Members are read in text order and the first of a repeated key stands where it was
    // written: the repeat fails the reading when it is reached.
    auto document = parse_json_document(text, {.repeated_keys = RepeatedKeys::KeepFirst});
    if (!document)
        return std::unexpected(std::move(document).error().message);
    auto const& value = document->root;
    if (!value.is_object())
        return deserialize_app_settings(value, notes);
    JsonRecordReader reader(value, json::json_pointer(), *document, map_rules);
    return read_object(reader, notes);
}

std::string serialize_app_settings(AppSettings const& settings)
{
    ObjectWriter writer;
    writer.unsigned_number(SettingsRevision, settings.settings_revision);
    writer.text(InstallId, settings.install_id);
    writer.text(Locale, settings.locale);
    writer.text(Currency, settings.currency);
    writer.text(DateFormat, settings.date_format);
    writer.text(NumberSeparator, settings.number_separator);
    writer.text(DecimalSeparator, settings.decimal_separator);
    writer.text(TarvexProxyUrl, settings.tarvex_proxy_url);
    writer.optional_text(DeviceToken, settings.device_token);
    writer.optional_text(RefreshToken, settings.refresh_token);
    writer.optional_number(AccessTokenExpiresAt, settings.access_token_expires_at);
    writer.optional_number(AuthSessionExpiresAt, settings.auth_session_expires_at);
    writer.optional_text(UserEmail, settings.user_email);
    writer.optional_text(UserId, settings.user_id);
    writer.optional_text(DisplayName, settings.display_name);
    writer.optional_text(DisplayNameConfirmedAt, settings.display_name_confirmed_at);
    writer.flag(OnboardingCompleted, settings.onboarding_completed);
    writer.flag(PostSignupOnboardingRequired, settings.post_signup_onboarding_required);
    writer.flag(PostSignupOnboardingCompleted, settings.post_signup_onboarding_completed);
    writer.optional_text(OnboardingRole, settings.onboarding_role);
    writer.optional_text(OnboardingPrimaryUseCase, settings.onboarding_primary_use_case);
    writer.optional_text(OnboardingProjectSource, settings.onboarding_project_source);
    writer.optional_text(OnboardingFirstAction, settings.onboarding_first_action);
    writer.flag(AutoProcessOnFileDrop, settings.auto_process_on_file_drop);
    writer.text(AgentPermissionMode, chat_permission_mode_name(settings.agent_permission_mode));
    writer.unsigned_number(MaxConcurrentNodes, settings.max_concurrent_nodes);
    return std::move(writer).finish();
}

nlohmann::ordered_json app_settings_to_json(AppSettings const& settings)
{
    // The writer's own output is JSON by construction and holds every key once; the parsed value
    // keeps its keys sorted, so they are placed again in declaration order.
    auto parsed = parse_json_text(serialize_app_settings(settings));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (!parsed)
        return out;
    for (auto const key : app_settings_keys)
        out[std::string(key)] = std::move(parsed->at(std::string(key)));
    return out;
}

AppSettings clone_app_settings(AppSettings const& settings) { return settings; }

AppSettings default_app_settings()
{
    AppSettings record;
    record.settings_revision = 0;
    record.install_id = default_install_id();
    record.locale = "zh-CN";
    record.currency = "USD";
    record.date_format = "YYYY-MM-DD";
    record.number_separator = ",";
    record.decimal_separator = ".";
    record.tarvex_proxy_url = default_proxy_url();
    record.auto_process_on_file_drop = true;
    record.agent_permission_mode = ChatPermissionMode::FullAccess;
    record.max_concurrent_nodes = 16;
    return record;
}

std::string default_install_id() { return new_uuid_v4(); }

std::string default_proxy_url() { return std::string(default_proxy_origin); }

} // namespace tarvex::config

namespace tarvex {

TextResult<config::AppSettings> JsonRead<config::AppSettings>::read(json const& value)
{
    return config::deserialize_app_settings(value);
}

TextResult<config::ChatPermissionMode> JsonRead<config::ChatPermissionMode>::read(json const& value)
{
    // A request names the mode by its text or as a one-key map, in the agent requests' words.
    if (!value.is_string() && !value.is_object())
        return std::unexpected(invalid_type_text(value, "string or map"));
    return config::read_permission_mode(value, std::nullopt);
}

} // namespace tarvex
