#include "config/settings.hpp"

#include <set>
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

using ReadResult = std::expected<void, std::string>;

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
std::expected<ChatPermissionMode, std::string> read_permission_mode(json const& value,
                                                                    std::optional<std::size_t> members_in_text)
{
    if (value.is_string())
        return parse_chat_permission_mode(value.get_ref<std::string const&>());
    if (value.is_object()) {
        auto members = members_in_text.value_or(value.size());
        if (members != 1)
            return std::unexpected(std::string("invalid value: map, expected map with a single key"));
        // Through the object's own iterator: the pair of `items()` refers into a temporary.
        auto const member = value.begin();
        auto const& name = member.key();
        auto const& inner = member.value();
        auto mode = parse_chat_permission_mode(name);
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

struct Member {
    std::string_view key;
    json const* value;
};

// Members in reading order; a repeated key in text is kept so that it fails where it stands.
std::expected<AppSettings, std::string> read_object(std::vector<Member> const& members,
                                                    std::optional<std::size_t> mode_members_in_text,
                                                    AppSettingsReadNotes* notes)
{
    AppSettings record = blank_record();
    std::array<bool, app_settings_field_count> seen{};
    for (auto const& member : members) {
        auto position = app_settings_field_key(member.key);
        if (!position)
            continue;
        if (seen[*position])
            return std::unexpected(fmt::format("duplicate field `{}`", member.key));
        seen[*position] = true;
        auto read = read_field(record, *position, *member.value, mode_members_in_text);
        if (!read)
            return std::unexpected(std::move(read).error());
    }
    for (std::size_t position = 0; position < app_settings_field_count; ++position) {
        if (seen[position])
            continue;
        if (is_required(position))
            return std::unexpected(fmt::format("missing field `{}`", app_settings_keys[position]));
        fill_missing(record, position, notes);
    }
    return record;
}

std::string invalid_length_text(std::size_t length)
{
    return fmt::format("invalid length {}, expected {} with {} elements", length, record_name,
                       app_settings_field_count);
}

std::expected<AppSettings, std::string> read_array(json const& values, AppSettingsReadNotes* notes)
{
    AppSettings record = blank_record();
    auto given = std::min(values.size(), app_settings_field_count);
    for (std::size_t position = 0; position < given; ++position) {
        auto read = read_field(record, position, values[position]);
        if (!read)
            return std::unexpected(std::move(read).error());
    }
    for (std::size_t position = given; position < app_settings_field_count; ++position) {
        if (is_required(position))
            return std::unexpected(invalid_length_text(position));
        fill_missing(record, position, notes);
    }
    if (values.size() > app_settings_field_count)
        return std::unexpected(invalid_length_text(values.size()));
    return record;
}

// Keys of the top-level object as written, and how many members the permission mode's object
// had. nlohmann keeps one value per key, so this is the only place a repeated key shows.
struct TextScan {
    std::vector<std::string> keys;
    std::set<std::string, std::less<>> seen;
    bool in_mode_value = false;
    std::size_t mode_members = 0;
};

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

std::expected<ChatPermissionMode, std::string> parse_chat_permission_mode(std::string_view name)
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

std::expected<AppSettings, std::string> deserialize_app_settings(json const& value, AppSettingsReadNotes* notes)
{
    if (value.is_array())
        return read_array(value, notes);
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, record_name));
    std::vector<Member> members;
    members.reserve(value.size());
    for (auto const& [key, member] : value.items())
        members.push_back({key, &member});
    return read_object(members, std::nullopt, notes);
}

std::expected<AppSettings, std::string> deserialize_app_settings(std::string_view text, AppSettingsReadNotes* notes)
{
    TextScan scan;
    auto track = [&scan](int depth, json::parse_event_t event, json& parsed) {
        if (event != json::parse_event_t::key)
            return true;
        // Depth 1 keys belong to a top-level object only; a top-level array's objects are deeper.
        if (depth == 1) {
            auto key = parsed.get<std::string>();
            bool first_time = scan.seen.insert(key).second;
            scan.in_mode_value = first_time && key == app_settings_keys[AgentPermissionMode];
            scan.keys.push_back(std::move(key));
            // Keep the first value of a repeated key; reading fails at the repeat anyway.
            return first_time;
        }
        if (depth == 2 && scan.in_mode_value)
            ++scan.mode_members;
        return true;
    };
    json value;
    try {
        value = json::parse(text, track, true);
    } catch (json::exception const& error) {
        return std::unexpected(std::string(error.what()));
    }
    if (!value.is_object())
        return deserialize_app_settings(value, notes);

    std::vector<Member> members;
    members.reserve(scan.keys.size());
    for (auto const& key : scan.keys)
        members.push_back({key, &value.at(key)});
    std::optional<std::size_t> mode_members;
    if (auto mode = value.find(app_settings_keys[AgentPermissionMode]); mode != value.end() && mode->is_object())
        mode_members = scan.mode_members;
    return read_object(members, mode_members, notes);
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
    // The writer's own output is valid JSON by construction.
    return nlohmann::ordered_json::parse(serialize_app_settings(settings), nullptr, false);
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

std::expected<config::AppSettings, std::string> JsonRead<config::AppSettings>::read(json const& value)
{
    return config::deserialize_app_settings(value);
}

std::expected<config::ChatPermissionMode, std::string> JsonRead<config::ChatPermissionMode>::read(json const& value)
{
    return config::read_permission_mode(value, std::nullopt);
}

} // namespace tarvex
