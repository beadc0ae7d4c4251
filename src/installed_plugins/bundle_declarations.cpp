#include "installed_plugins/bundle_declarations.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <set>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/error_retell.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"
#include "installed_plugins/plugin_paths.hpp"
#include "installed_plugins/plugin_runtime.hpp"

namespace tarvex::installed_plugins {

namespace fs = std::filesystem;

namespace {

template <class T>
using Read = Result<T>;

constexpr std::string_view missing_launch_text = "Bundle MCP 缺少可用的 command 或 Streamable HTTP url。";
constexpr std::string_view sse_text = "Bundle MCP 声明了 SSE；当前托管连接器只接受 stdio 或 Streamable HTTP。";

// A member of an object, or none when the key is absent (null counts as present).
json const* member(json const& object, std::string_view key)
{
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// The first of two keys that is present: `fallback` is read only when `key` is absent.
json const* member_or(json const& object, std::string_view key, std::string_view fallback)
{
    if (auto const* value = member(object, key))
        return value;
    return member(object, fallback);
}

bool is_oauth_text(json const& value)
{
    return value.is_string() && equals_ignoring_ascii_case(value.get_ref<std::string const&>(), "oauth");
}

bool declares_oauth(json const& server)
{
    auto const* auth = member_or(server, "auth", "authentication");
    if (!auth)
        return false;
    if (is_oauth_text(*auth))
        return true;
    if (!auth->is_object())
        return false;
    auto const* type = member(*auth, "type");
    return type && is_oauth_text(*type);
}

std::optional<std::string> trimmed_text(json const* value)
{
    if (!value || !value->is_string())
        return std::nullopt;
    auto trimmed = trim_unicode_whitespace(value->get_ref<std::string const&>());
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// One server entry as a declaration; the reason slot is the NeedsConfiguration text.
BundleMcpServer read_server(std::string_view owner_plugin_id, std::string const& name, json const& value)
{
    BundleMcpServer server;
    server.owner_plugin_id = std::string(owner_plugin_id);
    server.declared_name = name;
    std::optional<std::string> reason;
    bool oauth = false;
    std::set<std::string> missing;

    if (!value.is_object()) {
        reason = std::string(missing_launch_text);
    } else {
        server.command = trimmed_text(member(value, "command"));
        if (server.command && !is_system_text(*server.command))
            reason = "MCP command 不能包含 NUL 字符。";

        if (auto const* args = member(value, "args")) {
            if (args->is_array()) {
                for (auto const& arg : *args) {
                    if (!arg.is_string()) {
                        reason = "MCP args 必须全部是字符串。";
                        break;
                    }
                    // The system would end it at the NUL: the server would run with another text.
                    if (!is_system_text(arg.get_ref<std::string const&>())) {
                        reason = "MCP args 不能包含 NUL 字符。";
                        break;
                    }
                    server.args.push_back(arg.get<std::string>());
                }
            } else {
                reason = "MCP args 必须是字符串数组。";
            }
        }

        if (auto const* env = member(value, "env")) {
            if (env->is_object()) {
                // The sorted object gives the keys in byte order.
                for (auto const& [key, text] : env->items()) {
                    if (!text.is_string()) {
                        reason = "MCP env 的值必须全部是字符串。";
                        break;
                    }
                    if (!is_system_text(key) || !is_system_text(text.get_ref<std::string const&>())) {
                        reason = "MCP env 不能包含 NUL 字符。";
                        break;
                    }
                    // "PATH=DIR:" would name PATH in the server's environment.
                    if (!is_environment_name(key)) {
                        reason = "MCP env 的变量名不能包含 \"=\"。";
                        break;
                    }
                    server.env.emplace(key, text.get<std::string>());
                }
            } else {
                reason = "MCP env 必须是对象。";
            }
        }

        // A present "url" of another kind hides "remoteUrl", as "type" hides "transport".
        server.url = trimmed_text(member_or(value, "url", "remoteUrl"));
        std::string type;
        if (auto const* declared = member_or(value, "type", "transport"); declared && declared->is_string())
            type = ascii_lowercase(declared->get_ref<std::string const&>());
        if (!server.command && server.url &&
            (type.empty() || type == "http" || type == "streamable_http" || type == "streamable-http")) {
            server.transport = BundleMcpTransport::StreamableHttp;
        } else if (!server.command && !reason) {
            reason = std::string(type == "sse" ? sse_text : missing_launch_text);
        }

        oauth = declares_oauth(value);

        if (auto const* headers = member(value, "headers")) {
            if (!headers->is_object()) {
                reason = "MCP headers 必须是对象。";
            } else {
                for (auto const& [header, text] : headers->items()) {
                    if (!text.is_string()) {
                        reason = "MCP HTTP headers 的值必须是字符串。";
                        continue;
                    }
                    if (!equals_ignoring_ascii_case(header, "authorization")) {
                        reason = "当前 MCP 状态机不能安全表达自定义 HTTP header: " + header;
                        continue;
                    }
                    auto const& token = text.get_ref<std::string const&>();
                    if (!is_system_text(token)) {
                        reason = "MCP HTTP headers 的值不能包含 NUL 字符。";
                        continue;
                    }
                    // The token is sent in the Authorization header as it stands.
                    if (!is_placeholder_value(token) && !is_header_text(token)) {
                        reason = "MCP HTTP headers 的值不能包含控制字符。";
                        continue;
                    }
                    if (is_placeholder_value(token)) {
                        missing.insert(header);
                        continue;
                    }
                    std::string_view bearer = token;
                    if (bearer.starts_with("Bearer ") || bearer.starts_with("bearer "))
                        bearer.remove_prefix(7);
                    server.bearer = std::string(bearer);
                }
            }
        }
    }

    for (auto const& [key, text] : server.env)
        if (is_placeholder_value(text))
            missing.insert(key);
    for (std::size_t i = 0; i < server.args.size(); ++i)
        if (is_placeholder_value(server.args[i]))
            missing.insert("args[" + std::to_string(i) + "]");
    if (server.url && is_placeholder_value(*server.url))
        missing.insert("remote_url");

    bool const browser = mentions_playwright(server.declared_name) ||
                         (server.command && mentions_playwright(*server.command)) || any_mentions_playwright(server.args);
    if (browser)
        server.readiness = BundleMcpManagedBrowserConnector{};
    else if (reason)
        server.readiness = BundleMcpNeedsConfiguration{std::move(*reason)};
    else if (oauth)
        server.readiness = BundleMcpMissingInputs{{"oauth"}};
    else if (!missing.empty())
        server.readiness = BundleMcpMissingInputs{{missing.begin(), missing.end()}};
    else
        server.readiness = BundleMcpReady{};

    server.auth_kind = oauth                                     ? BundleMcpAuthKind::OAuth
                       : server.bearer || !server.env.empty()    ? BundleMcpAuthKind::ApiKey
                                                                 : BundleMcpAuthKind::None;
    server.mcp_plugin_id = browser ? "playwright" : bundle_mcp_plugin_id(owner_plugin_id, server.declared_name);
    return server;
}

// Where a read takes its files from: an install folder or the repository at sync.
struct DeclarationFiles {
    // Whether a regular file is at a path that passed the plugin path rule.
    std::function<bool(std::string const& normalized)> is_file;
    // read_bundle_mcp_file over this source; a missing file is a read failure.
    std::function<Read<json>(std::string_view relative)> read_document;
    // The Claude manifest's text, none when it is not a file; failure is the cause only, its
    // kind kept.
    std::function<Read<std::optional<std::string>>()> read_manifest;
};

Read<json> parse_document(std::string_view text, std::string const& shown_path)
{
    auto parsed = parse_json_text(text);
    if (!parsed)
        return std::unexpected(AppError::serialization("解析 Bundle MCP 配置失败 " + shown_path + ": " + parsed.error().message));
    return std::move(*parsed);
}

// Steps after the integrity check: the selected components' files, then the manifest's
// "mcpServers", gathered in one map.
Read<std::vector<BundleMcpServer>> collect(DeclarationFiles const& files, std::string_view owner_plugin_id,
                                           std::vector<PluginComponent const*> const& selected)
{
    BundleMcpDeclarationMap declarations;
    for (auto const* component : selected) {
        auto normalized = normalize_plugin_relative_path(component->path);
        if (!normalized)
            return std::unexpected(std::move(normalized).error());
        if (!files.is_file(*normalized))
            continue;
        auto document = files.read_document(*normalized);
        if (!document)
            return std::unexpected(std::move(document).error());
        if (auto added = validate_bundle_mcp(owner_plugin_id, *document, declarations); !added)
            return std::unexpected(std::move(added).error());
    }
    if (!selected.empty()) {
        auto text = files.read_manifest();
        if (!text)
            return std::unexpected(with_message_prefix("读取 Bundle manifest 失败: ", text.error()));
        if (*text) {
            auto manifest = parse_json_text(**text);
            if (!manifest)
                return std::unexpected(AppError::serialization("解析 Bundle manifest 失败: " + manifest.error().message));
            json const* servers = manifest->is_object() ? member(*manifest, "mcpServers") : nullptr;
            if (servers && servers->is_string()) {
                auto document = files.read_document(servers->get_ref<std::string const&>());
                if (!document)
                    return std::unexpected(std::move(document).error());
                if (auto added = validate_bundle_mcp(owner_plugin_id, *document, declarations); !added)
                    return std::unexpected(std::move(added).error());
            } else if (servers && servers->is_object()) {
                if (auto added = validate_bundle_mcp(owner_plugin_id, *servers, declarations); !added)
                    return std::unexpected(std::move(added).error());
            } else if (servers) {
                return std::unexpected(AppError::validation("Bundle manifest mcpServers 格式不受支持。"));
            }
        }
    }
    std::vector<BundleMcpServer> out;
    out.reserve(declarations.size());
    for (auto& [name, server] : declarations)
        out.push_back(std::move(server));
    return out;
}

std::string joined(std::vector<std::string> const& segments)
{
    std::string out;
    for (auto const& segment : segments)
        out += (out.empty() ? "" : "/") + segment;
    return out;
}

} // namespace

std::string bundle_mcp_plugin_id(std::string_view owner_plugin_id, std::string_view declared_name)
{
    Sha256Stream digest;
    std::string_view const zero("\0", 1);
    digest.update(std::string_view("bundle"));
    digest.update(zero);
    digest.update(owner_plugin_id);
    digest.update(zero);
    digest.update(declared_name);
    auto const bytes = digest.finish();
    return "bundle-" + hex_lower(std::span<std::uint8_t const>(bytes.data(), 16));
}

bool mentions_playwright(std::string_view text) { return ascii_lowercase(text).find("playwright") != std::string::npos; }

bool any_mentions_playwright(std::vector<std::string> const& texts)
{
    return std::any_of(texts.begin(), texts.end(), [](std::string const& text) { return mentions_playwright(text); });
}

Result<void> validate_bundle_mcp(std::string_view owner_plugin_id, json const& document,
                                 BundleMcpDeclarationMap& declarations)
{
    json const* servers = &document;
    if (document.is_object())
        if (auto const* inner = member(document, "mcpServers"))
            servers = inner;
    if (!servers->is_object())
        return std::unexpected(AppError::validation("Bundle MCP 配置必须是 mcpServers 对象。"));
    // nlohmann's object holds its members in byte order of their names.
    for (auto const& [name, value] : servers->items()) {
        if (trim_unicode_whitespace(name).empty())
            return std::unexpected(AppError::validation("Bundle MCP server 名称不能为空。"));
        auto server = read_server(owner_plugin_id, name, value);
        auto [found, added] = declarations.try_emplace(name, server);
        if (!added && found->second != server)
            return std::unexpected(AppError::validation("Bundle MCP server 重复且定义冲突: " + name));
    }
    return {};
}

Result<json> read_bundle_mcp_file(fs::path const& folder, std::string_view relative)
{
    auto normalized = normalize_plugin_relative_path(relative);
    if (!normalized)
        return std::unexpected(std::move(normalized).error());
    auto path = folder;
    for (auto const& segment : plugin_path_segments(*normalized))
        path /= segment;
    auto text = read_regular_file(path, max_plugin_bytes);
    if (!text)
        return std::unexpected(with_message_prefix("读取 Bundle MCP 配置失败 " + path.string() + ": ", text.error()));
    return parse_document(*text, path.string());
}

Result<std::vector<BundleMcpServer>> read_bundle_mcp_declarations(fs::path const& folder, PluginInstallLock const& lock)
{
    if (auto verified = verify_plugin_integrity(folder, lock.files); !verified)
        return std::unexpected(std::move(verified).error());
    if (!lock.enabled)
        return std::vector<BundleMcpServer>{};
    std::vector<PluginComponent const*> selected;
    for (auto const& component : lock.components)
        if (component.kind == PluginComponentKind::Mcp && component_enabled(lock, component))
            selected.push_back(&component);

    // Only files the check has just verified are read: a file the lock does not list was never
    // acknowledged at install, and counts as absent.
    std::set<std::string> listed;
    for (auto const& file : lock.files)
        if (auto normalized = normalize_plugin_relative_path(file.path))
            listed.insert(joined(plugin_path_segments(*normalized)));
    auto is_listed = [&listed](std::string_view normalized) {
        return listed.contains(joined(plugin_path_segments(normalized)));
    };
    DeclarationFiles files{
        .is_file = [&](std::string const& normalized) { return is_listed(normalized); },
        .read_document = [&](std::string_view relative) -> Read<json> {
            auto normalized = normalize_plugin_relative_path(relative);
            if (normalized && !is_listed(*normalized))
                return std::unexpected(AppError::validation("读取 Bundle MCP 配置失败 " +
                                                            (folder / *normalized).string() + ": 文件未列入插件 lock"));
            return read_bundle_mcp_file(folder, relative);
        },
        .read_manifest = [&]() -> Read<std::optional<std::string>> {
            if (!is_listed(claude_manifest_path))
                return std::optional<std::string>();
            auto text = read_regular_file(folder / ".claude-plugin" / "plugin.json", max_plugin_bytes);
            if (!text)
                return std::unexpected(std::move(text).error());
            return std::optional<std::string>(std::move(*text));
        },
    };
    return collect(files, lock.plugin_id, selected);
}

Result<std::vector<BundleMcpServer>>
read_repository_bundle_mcp_declarations(ArchiveFiles const& files, std::string_view plugin_path,
                                        PluginMarketEntry const& entry)
{
    while (plugin_path.ends_with('/'))
        plugin_path.remove_suffix(1);
    auto const prefix = std::string(plugin_path) + "/";
    auto find = [&](std::string_view normalized) {
        return files.find(prefix + joined(plugin_path_segments(normalized)));
    };
    std::vector<PluginComponent const*> selected;
    for (auto const& component : entry.components)
        if (component.kind == PluginComponentKind::Mcp)
            selected.push_back(&component);
    DeclarationFiles source{
        .is_file = [&](std::string const& normalized) { return find(normalized) != files.end(); },
        .read_document = [&](std::string_view relative) -> Read<json> {
            auto normalized = normalize_plugin_relative_path(relative);
            if (!normalized)
                return std::unexpected(std::move(normalized).error());
            auto const shown = prefix + joined(plugin_path_segments(*normalized));
            auto found = find(*normalized);
            if (found == files.end())
                return std::unexpected(
                    with_message_prefix("读取 Bundle MCP 配置失败 " + shown + ": ", AppError::io_from_errno(ENOENT)));
            return parse_document(found->second, shown);
        },
        // Installation writes the Codex manifest's "mcpServers" into the Claude manifest it
        // derives when the plugin brings none.
        .read_manifest = [&]() -> Read<std::optional<std::string>> {
            auto found = find(claude_manifest_path);
            if (found == files.end())
                found = find(codex_manifest_path);
            if (found == files.end())
                return std::optional<std::string>();
            return std::optional<std::string>(found->second);
        },
    };
    return collect(source, entry.id, selected);
}

} // namespace tarvex::installed_plugins
