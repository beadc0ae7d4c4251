#pragma once
// The IM connector manager's records and the pure rules over them: platforms and phases, the
// account and status records with their JSON forms, the allowed-sender rules, the connector's
// configuration text, its search path and the classification of its output lines.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"

namespace tarvex::im_runtime {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The pinned connector release this build carries.
inline constexpr std::string_view pinned_runtime_version = "v1.4.1";
[[nodiscard]] std::string_view pinned_upstream_commit();
// The connector's build target on this platform.
inline constexpr std::string_view connector_target = "linux-amd64";

inline constexpr std::string_view connector_provider = "cc-connect";
inline constexpr std::string_view credential_service = "tarvex.im.v1";
inline constexpr std::string_view model_alias = "tarvex";

enum class ImPlatform : std::uint8_t { Wechat, Lark, Telegram, Whatsapp };

[[nodiscard]] std::string_view im_platform_wire_name(ImPlatform platform);
// The connector's own name of the platform ("weixin", "feishu", ...).
[[nodiscard]] std::string_view connector_platform_name(ImPlatform platform);
// A stored platform text; any other text is internal "im_platform_projection_invalid".
[[nodiscard]] Result<ImPlatform> parse_im_platform(std::string_view text);
// Only WeChat and Lark are served in this version.
[[nodiscard]] Result<void> ensure_im_platform_enabled(ImPlatform platform);
// "cc-connect-<wire name>" and its credential reference "account:<id>".
[[nodiscard]] std::string im_account_id(ImPlatform platform);
[[nodiscard]] std::string im_credential_ref(std::string_view account_id);

enum class ImConnectionPhase : std::uint8_t {
    Disconnected,
    WaitingForQr,
    Authorizing,
    Connecting,
    NeedsAuthorization,
    Connected,
    NeedsReconnect,
    Failed,
};
[[nodiscard]] std::string_view im_connection_phase_text(ImConnectionPhase phase);

struct ImAccount {
    std::string id;
    ImPlatform platform = ImPlatform::Wechat;
    std::string provider;
    std::optional<std::string> display_name_masked;
    std::string status;
    bool configured = false;
    std::optional<std::string> last_error_code;
    std::optional<std::string> last_connected_at;
    json config = json::object();
};

struct ImConnectionStatus {
    ImPlatform platform = ImPlatform::Wechat;
    ImConnectionPhase phase = ImConnectionPhase::Disconnected;
    std::optional<std::string> qr_image_data_url;
    std::optional<std::string> error_code;
    std::string updated_at;
    std::optional<std::filesystem::path> qr_image_path; // never sent
};

struct ImActiveProcess {
    std::string id;
    ImPlatform platform = ImPlatform::Wechat;
};

struct ImRuntimeStatus {
    std::string install_status;
    std::string process_status;
    std::optional<std::string> last_error_code;
    std::vector<ImActiveProcess> active_processes;
};

struct ImStorageConsent {
    bool raw_message_storage_enabled = false;
    std::optional<std::int64_t> retention_days;
};

struct ImMigrationReceipt {
    std::string id;
    std::string source;
    std::int64_t account_count = 0;
    std::int64_t thread_count = 0;
    std::int64_t message_event_count = 0;
    std::int64_t outbox_count = 0;
    bool requires_rebind = true;
    std::string created_at;
};

struct ImConnectRequest {
    ImPlatform platform = ImPlatform::Wechat;
};

struct ImSetAllowFromRequest {
    ImPlatform platform = ImPlatform::Wechat;
    std::string user_id;
};

[[nodiscard]] ordered_json to_json(ImAccount const& account);
[[nodiscard]] ordered_json to_json(ImConnectionStatus const& status);
[[nodiscard]] ordered_json to_json(ImRuntimeStatus const& status);
[[nodiscard]] ordered_json to_json(ImStorageConsent const& consent);
[[nodiscard]] ordered_json to_json(ImMigrationReceipt const& receipt);
// The diagnostics object: a plain map, so its keys are in ascending order.
[[nodiscard]] ordered_json im_runtime_diagnostics_json(ImRuntimeStatus const& status);

// The current time as the connection status writes it: UTC with "+00:00".
[[nodiscard]] std::string connection_status_time_now();

// `allow_from` lists at least one sender and none is "*".
[[nodiscard]] bool has_explicit_allow_from(ImAccount const& account);
// A connector account that may be served: connected, configured, and with its senders named or
// its platform's authorization window open.
[[nodiscard]] bool is_resumable_im_account(ImAccount const& account, std::optional<ImPlatform> window);
// The first connected, configured connector account of the platform.
[[nodiscard]] std::optional<ImAccount> find_connected_im_account(std::vector<ImAccount> accounts, ImPlatform platform);
[[nodiscard]] ImConnectionPhase derive_im_connection_phase(ImAccount const* account, bool process_runs);
// The trimmed sender id, or invalidInput "im_runtime_allow_from_invalid".
[[nodiscard]] Result<std::string> validate_im_allow_from(std::string_view user_id);

// "im_runtime_process_exited" for a connector that ended during its start, else
// "im_runtime_start_failed".
[[nodiscard]] std::string im_runtime_start_failure_code(AppError const& error);

// One of "runtime_event", "runtime_warning", "runtime_error", "authentication", "address_in_use",
// "configuration".
[[nodiscard]] std::string_view classify_cc_connect_output(std::string_view line);

// A JSON string literal, which is a TOML basic string.
[[nodiscard]] std::string quote_config_string(std::string_view text);
// One "key = value" line per option, keys in byte order.
void append_platform_options(std::string& out, json const& options);

// What the configuration text is built from.
struct ConnectorConfigInput {
    std::filesystem::path data_dir;
    std::filesystem::path home_dir;
    std::filesystem::path bridge_script;
    std::vector<ImAccount> accounts;       // in listing order
    std::optional<ImPlatform> window;      // the open authorization window's platform
};
[[nodiscard]] std::string connector_config_text(ConnectorConfigInput const& input);

// PATH for the connector: the Node folder first, then the inherited entries that are not that
// folder (empty entries kept); config "im_runtime_path_invalid" when the folder holds ":".
[[nodiscard]] Result<std::string> connector_search_path(std::filesystem::path const& node_dir,
                                                        std::optional<std::string_view> inherited);

// A PNG QR image as a data URL; none when missing, not a regular file, empty, over 1 MiB or not
// a PNG; io when its metadata or content cannot be read.
inline constexpr std::uintmax_t max_qr_image_bytes = 1 << 20;
[[nodiscard]] Result<std::optional<std::string>> qr_image_data_url(std::filesystem::path const& path);

// What a finished set-up wrote for the platform: its settings and its secrets (keys in order).
struct SetupOptions {
    json settings = json::object();
    json secrets = json::object();
};
// Reads the connector's config.toml text after a set-up: config "im_runtime_setup_config_invalid",
// "im_runtime_setup_project_missing", "im_runtime_setup_options_missing",
// "im_runtime_setup_platform_missing" or "im_runtime_setup_credentials_missing".
[[nodiscard]] Result<SetupOptions> read_setup_options(std::string_view toml_text, ImPlatform platform);

} // namespace tarvex::im_runtime

namespace tarvex {
// Readers in core's JsonRead form: the failure is the text that the argument's error quotes.
template <>
struct JsonRead<im_runtime::ImPlatform> {
    static TextResult<im_runtime::ImPlatform> read(json const& value);
};
template <>
struct JsonRead<im_runtime::ImConnectRequest> {
    static TextResult<im_runtime::ImConnectRequest> read(json const& value);
};
template <>
struct JsonRead<im_runtime::ImSetAllowFromRequest> {
    static TextResult<im_runtime::ImSetAllowFromRequest> read(json const& value);
};
template <>
struct JsonRead<im_runtime::ImStorageConsent> {
    static TextResult<im_runtime::ImStorageConsent> read(json const& value);
};
} // namespace tarvex
