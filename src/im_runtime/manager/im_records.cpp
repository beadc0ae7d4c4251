#include "im_runtime/manager/im_records.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "core/crypto.hpp"
#include "core/json_canonical.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "core/toml_read.hpp"

namespace tarvex::im_runtime {

namespace {

namespace fs = std::filesystem;

constexpr std::array all_platforms{ImPlatform::Wechat, ImPlatform::Lark, ImPlatform::Telegram, ImPlatform::Whatsapp};

ordered_json text_or_null(std::optional<std::string> const& text)
{
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

// The pieces of an allow-list: split at commas, trimmed, empty pieces dropped.
std::vector<std::string_view> allow_from_pieces(std::string_view list)
{
    std::vector<std::string_view> pieces;
    while (true) {
        auto const comma = list.find(',');
        auto piece = trim_unicode_whitespace(list.substr(0, comma));
        if (!piece.empty())
            pieces.push_back(piece);
        if (comma == std::string_view::npos)
            return pieces;
        list.remove_prefix(comma + 1);
    }
}

bool is_ascii_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// A TOML value as the JSON value of the same kind; a date or time as its TOML text. The reader
// bounded the document's nesting, and with it this walk.
json toml_to_json(toml::node const& node)
{
    if (auto const* text = node.as_string())
        return text->get();
    if (auto const* integer = node.as_integer())
        return integer->get();
    if (auto const* number = node.as_floating_point())
        return number->get();
    if (auto const* flag = node.as_boolean())
        return flag->get();
    if (auto const* array = node.as_array()) {
        json out = json::array();
        for (auto const& element : *array)
            out.push_back(toml_to_json(element));
        return out;
    }
    if (auto const* table = node.as_table()) {
        json out = json::object();
        for (auto const& [key, value] : *table)
            out[std::string(key.str())] = toml_to_json(value);
        return out;
    }
    std::ostringstream text;
    if (auto const* date = node.as_date())
        text << *date;
    else if (auto const* time = node.as_time())
        text << *time;
    else if (auto const* date_time = node.as_date_time())
        text << *date_time;
    return text.str();
}

std::string_view secret_keys_of(ImPlatform platform, std::size_t index)
{
    switch (platform) {
    case ImPlatform::Wechat: return index == 0 ? "token" : "";
    case ImPlatform::Lark: return index == 0 ? "app_id" : index == 1 ? "app_secret" : "";
    default: return "";
    }
}

bool is_secret_key(ImPlatform platform, std::string_view key)
{
    for (std::size_t i = 0; i < 2; ++i)
        if (auto const secret = secret_keys_of(platform, i); !secret.empty() && secret == key)
            return true;
    return false;
}

} // namespace

std::string_view pinned_upstream_commit() { return TARVEX_CC_CONNECT_COMMIT; }

std::string_view im_platform_wire_name(ImPlatform platform)
{
    switch (platform) {
    case ImPlatform::Wechat: return "wechat";
    case ImPlatform::Lark: return "lark";
    case ImPlatform::Telegram: return "telegram";
    case ImPlatform::Whatsapp: return "whatsapp";
    }
    return "wechat";
}

std::string_view connector_platform_name(ImPlatform platform)
{
    switch (platform) {
    case ImPlatform::Wechat: return "weixin";
    case ImPlatform::Lark: return "feishu";
    case ImPlatform::Telegram: return "telegram";
    case ImPlatform::Whatsapp: return "whatsapp";
    }
    return "weixin";
}

Result<ImPlatform> parse_im_platform(std::string_view text)
{
    for (auto const platform : all_platforms)
        if (im_platform_wire_name(platform) == text)
            return platform;
    return std::unexpected(AppError::internal("im_platform_projection_invalid"));
}

Result<void> ensure_im_platform_enabled(ImPlatform platform)
{
    if (platform == ImPlatform::Wechat || platform == ImPlatform::Lark)
        return {};
    return std::unexpected(AppError::invalid_input("im_platform_not_enabled_in_v1"));
}

std::string im_account_id(ImPlatform platform) { return "cc-connect-" + std::string(im_platform_wire_name(platform)); }

std::string im_credential_ref(std::string_view account_id) { return "account:" + std::string(account_id); }

std::string_view im_connection_phase_text(ImConnectionPhase phase)
{
    switch (phase) {
    case ImConnectionPhase::Disconnected: return "disconnected";
    case ImConnectionPhase::WaitingForQr: return "waiting_for_qr";
    case ImConnectionPhase::Authorizing: return "authorizing";
    case ImConnectionPhase::Connecting: return "connecting";
    case ImConnectionPhase::NeedsAuthorization: return "needs_authorization";
    case ImConnectionPhase::Connected: return "connected";
    case ImConnectionPhase::NeedsReconnect: return "needs_reconnect";
    case ImConnectionPhase::Failed: return "failed";
    }
    return "disconnected";
}

ordered_json to_json(ImAccount const& account)
{
    ordered_json out = ordered_json::object();
    out["id"] = account.id;
    out["platform"] = im_platform_wire_name(account.platform);
    out["provider"] = account.provider;
    out["displayNameMasked"] = text_or_null(account.display_name_masked);
    out["status"] = account.status;
    out["configured"] = account.configured;
    out["lastErrorCode"] = text_or_null(account.last_error_code);
    out["lastConnectedAt"] = text_or_null(account.last_connected_at);
    out["config"] = ordered_json::parse(account.config.dump());
    return out;
}

ordered_json to_json(ImConnectionStatus const& status)
{
    ordered_json out = ordered_json::object();
    out["platform"] = im_platform_wire_name(status.platform);
    out["phase"] = im_connection_phase_text(status.phase);
    out["qrImageDataUrl"] = text_or_null(status.qr_image_data_url);
    out["errorCode"] = text_or_null(status.error_code);
    out["updatedAt"] = status.updated_at;
    return out;
}

namespace {
ordered_json active_processes_json(ImRuntimeStatus const& status, bool sorted_keys)
{
    ordered_json processes = ordered_json::array();
    for (auto const& process : status.active_processes) {
        ordered_json entry = ordered_json::object();
        entry["id"] = process.id;
        if (sorted_keys) {
            entry["modelAlias"] = model_alias;
            entry["platform"] = im_platform_wire_name(process.platform);
        } else {
            entry["platform"] = im_platform_wire_name(process.platform);
            entry["modelAlias"] = model_alias;
        }
        processes.push_back(std::move(entry));
    }
    return processes;
}
} // namespace

ordered_json to_json(ImRuntimeStatus const& status)
{
    ordered_json out = ordered_json::object();
    out["installStatus"] = status.install_status;
    out["processStatus"] = status.process_status;
    out["localOnly"] = true;
    out["upstreamCommit"] = pinned_upstream_commit();
    out["runtimeVersion"] = pinned_runtime_version;
    out["baseUrl"] = nullptr;
    out["lastErrorCode"] = text_or_null(status.last_error_code);
    out["activeProcesses"] = active_processes_json(status, false);
    return out;
}

ordered_json im_runtime_diagnostics_json(ImRuntimeStatus const& status)
{
    ordered_json out = ordered_json::object();
    out["agentType"] = "acp";
    out["localOnly"] = true;
    out["ok"] = true;
    out["processes"] = active_processes_json(status, true);
    out["singlePiRuntime"] = true;
    out["status"] = status.process_status == "running" ? "ready" : "stopped";
    out["upstreamCommit"] = pinned_upstream_commit();
    out["upstreamVersion"] = pinned_runtime_version;
    out["webAdminEnabled"] = false;
    return out;
}

ordered_json to_json(ImStorageConsent const& consent)
{
    ordered_json out = ordered_json::object();
    out["rawMessageStorageEnabled"] = consent.raw_message_storage_enabled;
    out["retentionDays"] = consent.retention_days ? ordered_json(*consent.retention_days) : ordered_json(nullptr);
    return out;
}

ordered_json to_json(ImMigrationReceipt const& receipt)
{
    ordered_json out = ordered_json::object();
    out["id"] = receipt.id;
    out["source"] = receipt.source;
    out["accountCount"] = receipt.account_count;
    out["threadCount"] = receipt.thread_count;
    out["messageEventCount"] = receipt.message_event_count;
    out["outboxCount"] = receipt.outbox_count;
    out["requiresRebind"] = receipt.requires_rebind;
    out["createdAt"] = receipt.created_at;
    return out;
}

std::string connection_status_time_now() { return rfc3339_utc_now(UtcDesignator::ZeroOffset); }

bool has_explicit_allow_from(ImAccount const& account)
{
    if (!account.config.is_object())
        return false;
    auto const found = account.config.find("allow_from");
    if (found == account.config.end() || !found->is_string())
        return false;
    auto const pieces = allow_from_pieces(found->get_ref<std::string const&>());
    return !pieces.empty() && std::ranges::none_of(pieces, [](std::string_view piece) { return piece == "*"; });
}

bool is_resumable_im_account(ImAccount const& account, std::optional<ImPlatform> window)
{
    return account.provider == connector_provider && account.status == "connected" && account.configured &&
           (has_explicit_allow_from(account) || (window && *window == account.platform));
}

std::optional<ImAccount> find_connected_im_account(std::vector<ImAccount> accounts, ImPlatform platform)
{
    for (auto& account : accounts)
        if (account.platform == platform && account.provider == connector_provider && account.status == "connected" &&
            account.configured)
            return std::move(account);
    return std::nullopt;
}

ImConnectionPhase derive_im_connection_phase(ImAccount const* account, bool process_runs)
{
    if (!account)
        return ImConnectionPhase::Disconnected;
    if (account->status == "error")
        return ImConnectionPhase::Failed;
    if (account->status == "needs_reconnect")
        return ImConnectionPhase::NeedsReconnect;
    if (account->status == "connected") {
        if (!account->configured)
            return ImConnectionPhase::NeedsReconnect;
        if (!has_explicit_allow_from(*account))
            return ImConnectionPhase::NeedsAuthorization;
        return process_runs ? ImConnectionPhase::Connected : ImConnectionPhase::Failed;
    }
    return ImConnectionPhase::Disconnected;
}

Result<std::string> validate_im_allow_from(std::string_view user_id)
{
    auto const invalid = [] { return std::unexpected(AppError::invalid_input("im_runtime_allow_from_invalid")); };
    auto const trimmed = trim_unicode_whitespace(user_id);
    if (trimmed.empty() || trimmed.size() > 256 || !is_valid_utf8(trimmed))
        return invalid();
    if (trimmed.size() == 1 && (trimmed == "*" || trimmed == ","))
        return invalid();
    if (trimmed.find(',') != std::string_view::npos)
        return invalid();
    for (std::size_t at = 0; at < trimmed.size();) {
        auto const c = utf8_char_at(trimmed, at);
        auto const value = c.value;
        if (value <= 0x1F || (value >= 0x7F && value <= 0x9F) || is_unicode_whitespace(value) || value == U'"' ||
            value == U'\'')
            return invalid();
        at += c.length;
    }
    return std::string(trimmed);
}

std::string im_runtime_start_failure_code(AppError const& error)
{
    constexpr std::string_view exited = "im_runtime_cc_connect_exited:";
    if (error.kind() == AppErrorKind::RuntimeUnavailable && error.message().size() >= exited.size() &&
        error.message().starts_with(exited))
        return "im_runtime_process_exited";
    return "im_runtime_start_failed";
}

std::string_view classify_cc_connect_output(std::string_view line)
{
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && is_ascii_blank(line[at]))
            ++at;
        auto const start = at;
        while (at < line.size() && !is_ascii_blank(line[at]))
            ++at;
        auto const token = line.substr(start, at - start);
        if (token.empty())
            continue;
        if (equals_ignoring_ascii_case(token, "warn") || equals_ignoring_ascii_case(token, "level=warn"))
            return "runtime_warning";
        if (equals_ignoring_ascii_case(token, "error") || equals_ignoring_ascii_case(token, "level=error")) {
            auto const lowered = ascii_lowercase(line);
            auto const has = [&](std::string_view text) { return lowered.find(text) != std::string::npos; };
            if (has("unauthorized") || has("forbidden") || has("invalid token"))
                return "authentication";
            if (has("address already in use"))
                return "address_in_use";
            if (has("config"))
                return has("error") ? "configuration" : "runtime_error";
            return "runtime_error";
        }
    }
    return "runtime_event";
}

std::string quote_config_string(std::string_view text)
{
    // The canonical JSON string is the literal the connector's TOML reads as a basic string.
    std::string out;
    append_canonical_string(out, text);
    return out;
}

namespace {
// A key goes bare only when TOML reads it as written; anything else would let a stored option
// name add tables or keys of its own, so it is quoted.
std::string config_key(std::string_view key)
{
    bool const bare = !key.empty() && std::ranges::all_of(key, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    return bare ? std::string(key) : quote_config_string(key);
}
} // namespace

void append_platform_options(std::string& out, json const& options)
{
    if (!options.is_object())
        return;
    // nlohmann's object keeps its keys in byte order.
    for (auto const& [key, value] : options.items()) {
        std::string rendered;
        if (value.is_boolean()) {
            rendered = value.get<bool>() ? "true" : "false";
        } else if (value.is_number()) {
            rendered = value.dump();
        } else if (value.is_string()) {
            rendered = quote_config_string(value.get_ref<std::string const&>());
        } else if (value.is_array() && std::ranges::all_of(value, [](json const& e) { return e.is_string(); })) {
            rendered = "[";
            for (std::size_t i = 0; i < value.size(); ++i)
                rendered += (i == 0 ? "" : ", ") + quote_config_string(value[i].get_ref<std::string const&>());
            rendered += "]";
        } else {
            continue;
        }
        out += config_key(key) + " = " + rendered + "\n";
    }
}

std::string connector_config_text(ConnectorConfigInput const& input)
{
    auto const path_text = [](fs::path const& path) { return quote_config_string(utf8_lossy(path.string())); };
    std::string out;
    out += "language = \"zh\"\n";
    out += "data_dir = " + path_text(input.data_dir) + "\n";
    out += "max_attachment_size_mb = 100\n\n";
    out += "[log]\nlevel = \"info\"\n\n";
    out += "[management]\nenabled = false\n\n";
    out += "[[projects]]\nname = \"tarvex\"\n";
    out += "disabled_commands = [\"shell\", \"restart\", \"upgrade\", \"commands\", \"cron\", \"timer\", \"relay\"]\n\n";
    out += "[projects.agent]\ntype = \"acp\"\n\n";
    out += "[projects.agent.options]\n";
    out += "work_dir = " + path_text(input.home_dir) + "\n";
    out += "cmd = \"node\"\n";
    out += "args = [" + path_text(input.bridge_script) + "]\n";
    out += "display_name = \"Tarvex\"\nmode = \"default\"\n\n";
    out += "[projects.display]\nmode = \"quiet\"\nthinking_messages = false\ntool_messages = false\n";
    for (auto const& account : input.accounts) {
        if (!is_resumable_im_account(account, input.window))
            continue;
        out += "\n[[projects.platforms]]\ntype = " + quote_config_string(connector_platform_name(account.platform)) +
               "\n\n[projects.platforms.options]\n";
        if (account.platform == ImPlatform::Wechat) {
            out += "token = \"${TARVEX_CC_WEIXIN_TOKEN}\"\n";
        } else if (account.platform == ImPlatform::Lark) {
            out += "app_id = \"${TARVEX_CC_FEISHU_APP_ID}\"\n";
            out += "app_secret = \"${TARVEX_CC_FEISHU_APP_SECRET}\"\n";
        } else {
            continue;
        }
        append_platform_options(out, account.config);
    }
    return out;
}

Result<std::string> connector_search_path(fs::path const& node_dir, std::optional<std::string_view> inherited)
{
    auto const first = node_dir.string();
    if (first.find(':') != std::string::npos)
        return std::unexpected(AppError::config("im_runtime_path_invalid"));
    // Equal as paths: repeated and trailing separators and "." components do not count.
    auto const normal = [](std::string_view entry) { return fs::path(entry).lexically_normal().string(); };
    auto const strip = [](std::string text) {
        while (text.size() > 1 && text.ends_with('/'))
            text.pop_back();
        return text;
    };
    auto const node_normal = strip(normal(first));
    std::string joined = first;
    if (!inherited)
        return joined;
    std::string_view rest = *inherited;
    while (true) {
        auto const colon = rest.find(':');
        auto const entry = rest.substr(0, colon);
        if (entry.empty() || strip(normal(entry)) != node_normal)
            joined += ":" + std::string(entry);
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return joined;
}

Result<std::optional<std::string>> qr_image_data_url(fs::path const& path)
{
    std::error_code error;
    auto const status = fs::status(path, error);
    if (error) {
        if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
            return std::nullopt;
        return std::unexpected(AppError::io_from_errno(error.value()));
    }
    if (!fs::is_regular_file(status))
        return std::nullopt;
    auto const size = fs::file_size(path, error);
    if (error)
        return std::unexpected(AppError::io_from_errno(error.value()));
    if (size == 0 || size > max_qr_image_bytes)
        return std::nullopt;
    auto bytes = TRY(read_regular_file(path, max_qr_image_bytes));
    constexpr std::string_view png_signature = "\x89PNG\r\n\x1a\n";
    if (!std::string_view(bytes).starts_with(png_signature))
        return std::nullopt;
    return "data:image/png;base64," + base64_encode(bytes);
}

Result<SetupOptions> read_setup_options(std::string_view toml_text, ImPlatform platform)
{
    auto parsed = parse_toml_text(toml_text);
    if (!parsed)
        return std::unexpected(AppError::config("im_runtime_setup_config_invalid"));
    auto& document = *parsed;
    auto const* projects = document["projects"].as_array();
    if (!projects)
        return std::unexpected(AppError::config("im_runtime_setup_project_missing"));
    auto const wanted = connector_platform_name(platform);
    toml::table const* options = nullptr;
    for (auto const& project : *projects) {
        auto const* table = project.as_table();
        if (!table)
            continue;
        auto const* name = (*table)["name"].as_string();
        auto const* platforms = (*table)["platforms"].as_array();
        if (!name || name->get() != "tarvex" || !platforms)
            continue;
        for (auto const& entry : *platforms) {
            auto const* entry_table = entry.as_table();
            auto const* type = entry_table ? (*entry_table)["type"].as_string() : nullptr;
            if (!type || type->get() != wanted)
                continue;
            options = (*entry_table)["options"].as_table();
            if (!options)
                return std::unexpected(AppError::config("im_runtime_setup_options_missing"));
            break;
        }
        if (options)
            break;
    }
    if (!options)
        return std::unexpected(AppError::config("im_runtime_setup_platform_missing"));
    SetupOptions split;
    for (auto const& [key, value] : *options) {
        auto converted = toml_to_json(value);
        if (is_secret_key(platform, key.str())) {
            if (!converted.is_string() || converted.get_ref<std::string const&>().empty())
                return std::unexpected(AppError::config("im_runtime_setup_credentials_missing"));
            split.secrets[std::string(key.str())] = std::move(converted);
        } else {
            split.settings[std::string(key.str())] = std::move(converted);
        }
    }
    // Every secret key is required here: a Lark set-up without its app secret would be stored as
    // a linked account that can never start.
    for (std::size_t i = 0; i < 2; ++i)
        if (auto const key = secret_keys_of(platform, i); !key.empty() && !split.secrets.contains(key))
            return std::unexpected(AppError::config("im_runtime_setup_credentials_missing"));
    return split;
}

} // namespace tarvex::im_runtime

namespace tarvex {

using im_runtime::ImPlatform;

TextResult<ImPlatform> JsonRead<ImPlatform>::read(json const& value)
{
    if (!value.is_string())
        return std::unexpected(invalid_type_text(value, "enum ImPlatform"));
    auto const& text = value.get_ref<std::string const&>();
    for (auto const platform : im_runtime::all_platforms)
        if (im_runtime::im_platform_wire_name(platform) == text)
            return platform;
    return std::unexpected("unknown variant `" + text + "`, expected one of `wechat`, `lark`, `telegram`, `whatsapp`");
}

namespace {
template <class T>
auto member_of = [](json const& value, json::json_pointer const&, JsonDocument const&) { return JsonRead<T>::read(value); };
} // namespace

TextResult<im_runtime::ImConnectRequest> JsonRead<im_runtime::ImConnectRequest>::read(json const& value)
{
    JsonStructReader reader(value, 1, {.map = {.record = "ImConnectRequest"}});
    im_runtime::ImConnectRequest request;
    request.platform = reader.required<ImPlatform>("platform", member_of<ImPlatform>);
    return reader.finish(std::move(request));
}

TextResult<im_runtime::ImSetAllowFromRequest> JsonRead<im_runtime::ImSetAllowFromRequest>::read(json const& value)
{
    JsonStructReader reader(value, 2, {.map = {.record = "ImSetAllowFromRequest"}});
    im_runtime::ImSetAllowFromRequest request;
    request.platform = reader.required<ImPlatform>("platform", member_of<ImPlatform>);
    request.user_id = reader.required<std::string>("userId", member_of<std::string>);
    return reader.finish(std::move(request));
}

TextResult<im_runtime::ImStorageConsent> JsonRead<im_runtime::ImStorageConsent>::read(json const& value)
{
    JsonStructReader reader(value, 2, {.map = {.record = "ImStorageConsent"}});
    im_runtime::ImStorageConsent consent;
    consent.raw_message_storage_enabled = reader.required<bool>("rawMessageStorageEnabled", member_of<bool>);
    consent.retention_days = reader.optional<std::int64_t>("retentionDays", member_of<std::int64_t>);
    return reader.finish(std::move(consent));
}

} // namespace tarvex
