#pragma once
// AppSettings: the one record of application-wide settings, its JSON form and its defaults.
// Plain data: no lock and no checks beyond JSON types. The settings store holds the live one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_read.hpp"
#include "core/result.hpp"

namespace tarvex::config {

// The permission mode of agent work; travels as its name.
enum class ChatPermissionMode : std::uint8_t { Default, AutoReview, FullAccess, Custom };

inline constexpr std::array<std::string_view, 4> chat_permission_mode_names = {"default", "auto_review", "full_access",
                                                                               "custom"};

[[nodiscard]] std::string_view chat_permission_mode_name(ChatPermissionMode mode);
// Exact name, byte for byte; the error is the reader's unknown-variant message, a text because
// the argument reader and the settings reader quote it whole.
[[nodiscard]] TextResult<ChatPermissionMode> parse_chat_permission_mode(std::string_view name);

// Fields in declaration order: the order of keys when writing and of values in the array form.
struct AppSettings {
    std::uint64_t settings_revision = 0;
    std::string install_id;
    std::string locale;
    std::string currency;
    std::string date_format;
    std::string number_separator;
    std::string decimal_separator;
    std::string tarvex_proxy_url;
    std::optional<std::string> device_token;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> access_token_expires_at;
    std::optional<std::int64_t> auth_session_expires_at;
    std::optional<std::string> user_email;
    std::optional<std::string> user_id;
    std::optional<std::string> display_name;
    std::optional<std::string> display_name_confirmed_at;
    bool onboarding_completed = false;
    bool post_signup_onboarding_required = false;
    bool post_signup_onboarding_completed = false;
    std::optional<std::string> onboarding_role;
    std::optional<std::string> onboarding_primary_use_case;
    std::optional<std::string> onboarding_project_source;
    std::optional<std::string> onboarding_first_action;
    bool auto_process_on_file_drop = true;
    ChatPermissionMode agent_permission_mode = ChatPermissionMode::FullAccess;
    std::uint32_t max_concurrent_nodes = 16;

    friend bool operator==(AppSettings const&, AppSettings const&) = default;
};

inline constexpr std::size_t app_settings_field_count = 26;

// The JSON keys in declaration order.
inline constexpr std::array<std::string_view, app_settings_field_count> app_settings_keys = {
    "settings_revision",
    "install_id",
    "locale",
    "currency",
    "date_format",
    "number_separator",
    "decimal_separator",
    "tarvex_proxy_url",
    "device_token",
    "refresh_token",
    "access_token_expires_at",
    "auth_session_expires_at",
    "user_email",
    "user_id",
    "display_name",
    "display_name_confirmed_at",
    "onboarding_completed",
    "post_signup_onboarding_required",
    "post_signup_onboarding_completed",
    "onboarding_role",
    "onboarding_primary_use_case",
    "onboarding_project_source",
    "onboarding_first_action",
    "auto_process_on_file_drop",
    "agent_permission_mode",
    "max_concurrent_nodes",
};

// The field's position for an exact (case-sensitive) key; none for any other key.
[[nodiscard]] std::optional<std::size_t> app_settings_field_key(std::string_view key);

// What reading had to make up, for callers that must persist it.
struct AppSettingsReadNotes {
    bool install_id_made = false;
};

// Reads the object or the array form. JSON text is read member by member in text order, so a
// key given twice is refused; a parsed value holds each key once and is read in its own order.
// The failure is the reader's text: start-up quotes it after "AppSettings 解析失败: " and the
// save command's argument failure quotes it whole.
[[nodiscard]] TextResult<AppSettings> deserialize_app_settings(std::string_view text,
                                                               AppSettingsReadNotes* notes = nullptr);
[[nodiscard]] TextResult<AppSettings> deserialize_app_settings(json const& value,
                                                               AppSettingsReadNotes* notes = nullptr);

// Compact JSON, all 26 keys in declaration order, absent values as null. Never fails.
[[nodiscard]] std::string serialize_app_settings(AppSettings const& settings);
// The same form as a JSON value that keeps the key order, for command answers.
[[nodiscard]] nlohmann::ordered_json app_settings_to_json(AppSettings const& settings);

// A deep copy that shares nothing with the original.
[[nodiscard]] AppSettings clone_app_settings(AppSettings const& settings);
// The initial record, with a new install id.
[[nodiscard]] AppSettings default_app_settings();
// A random version-4 UUID, 36 lower-case characters.
[[nodiscard]] std::string default_install_id();
// The https origin of the cloud API.
[[nodiscard]] std::string default_proxy_url();

} // namespace tarvex::config

namespace tarvex {

// Readers in core's JsonRead form: the failure is the text that the argument's error quotes.
template <>
struct JsonRead<config::AppSettings> {
    static TextResult<config::AppSettings> read(json const& value);
};

template <>
struct JsonRead<config::ChatPermissionMode> {
    static TextResult<config::ChatPermissionMode> read(json const& value);
};

} // namespace tarvex
