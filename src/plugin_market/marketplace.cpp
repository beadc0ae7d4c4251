#include "plugin_market/marketplace.hpp"

#include <algorithm>
#include <set>

#include "core/text.hpp"
#include "core/unicode_case.hpp"
#include "installed_plugins/bundle_declarations.hpp"
#include "installed_plugins/plugin_paths.hpp"
#include "plugin_market/installed_entries.hpp"

namespace tarvex::plugin_market {

using namespace installed_plugins;

namespace {

template <class T>
using ReadText = TextResult<T>; // the JSON reader's texts, quoted whole after "解析 ... 失败: "

auto const text = exact_member<std::string>;

constexpr std::string_view verified_message = "Codex manifest 已验证，可安装固定 Git commit。";
constexpr std::string_view no_license_message = "上游 manifest 未声明许可证；来源和固定 Git commit 已保留供安装前核对。";
constexpr std::string_view hosted_app_message =
    "此包依赖 OpenAI 托管 App；Tarvex 尚未接入该 App 的授权与工具运行时，已阻止安装。";
constexpr std::string_view mcp_auth_message = "MCP 认证将进入现有 OAuth/Keychain 状态机；未配置完成前状态为 needs_config。";
constexpr std::string_view auth_blocked_message =
    "此包要求安装时认证，但当前 Bundle 安装器没有可验证的认证桥，已阻止安装。";
constexpr std::string_view undeclared_license = "未声明";
constexpr std::string_view local_command_notice = "启用后将启动本机命令: ";

struct MarketplacePlugin {
    std::string name;
    std::string source_kind; // source.source
    std::string source_path; // source.path
    std::string installation;
    std::string authentication;
    std::string category;
};

struct MarketplaceFile {
    std::string name;
    std::vector<MarketplacePlugin> plugins;
};

JsonRecordRules rules(std::string_view record)
{
    return {.record = record, .member_text = &member_reason_only};
}

template <class F>
auto object_member(std::string_view expected, F read_fields)
{
    return [expected, read_fields](json const& value, json::json_pointer const&, JsonDocument const&) {
        using T = decltype(read_fields(std::declval<JsonRecordReader&>()));
        if (!value.is_object())
            return ReadText<T>(std::unexpected(invalid_type_text(value, "struct " + std::string(expected))));
        JsonRecordReader reader(value, rules(expected));
        auto record = read_fields(reader);
        return reader.finish(std::move(record));
    };
}

ReadText<MarketplacePlugin> read_marketplace_plugin(json const& value)
{
    struct Source {
        std::string kind, path;
    };
    struct Policy {
        std::string installation, authentication;
    };
    auto source = object_member("MarketplacePluginSource", [](JsonRecordReader& reader) {
        Source out;
        out.kind = reader.required<std::string>("source", text);
        out.path = reader.required<std::string>("path", text);
        return out;
    });
    auto policy = object_member("MarketplacePolicy", [](JsonRecordReader& reader) {
        Policy out;
        out.installation = reader.required<std::string>("installation", text);
        out.authentication = reader.required<std::string>("authentication", text);
        return out;
    });
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct MarketplacePlugin"));
    JsonRecordReader reader(value, rules("MarketplacePlugin"));
    MarketplacePlugin plugin;
    plugin.name = reader.required<std::string>("name", text);
    auto read_source = reader.required<Source>("source", source);
    auto read_policy = reader.required<Policy>("policy", policy);
    plugin.category = reader.required<std::string>("category", text);
    plugin.source_kind = std::move(read_source.kind);
    plugin.source_path = std::move(read_source.path);
    plugin.installation = std::move(read_policy.installation);
    plugin.authentication = std::move(read_policy.authentication);
    return reader.finish(std::move(plugin));
}

ReadText<MarketplaceFile> read_marketplace_file(std::string_view bytes)
{
    auto parsed = parse_json_text(bytes);
    if (!parsed)
        return std::unexpected(parsed.error().message);
    auto const& value = *parsed;
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct MarketplaceFile"));
    auto plugins = [](json const& list, json::json_pointer const&, JsonDocument const&) -> ReadText<std::vector<MarketplacePlugin>> {
        if (!list.is_array())
            return std::unexpected(invalid_type_text(list, "a sequence"));
        std::vector<MarketplacePlugin> out;
        for (auto const& item : list) {
            auto plugin = read_marketplace_plugin(item);
            if (!plugin)
                return std::unexpected(std::move(plugin).error());
            out.push_back(std::move(*plugin));
        }
        return out;
    };
    JsonRecordReader reader(value, rules("MarketplaceFile"));
    MarketplaceFile file;
    file.name = reader.required<std::string>("name", text);
    file.plugins = reader.optional<std::vector<MarketplacePlugin>>("plugins", plugins).value_or(std::vector<MarketplacePlugin>{});
    return reader.finish(std::move(file));
}

bool is_blank(std::string_view value) { return trim_unicode_whitespace(value).empty(); }

std::vector<std::string> default_prompts(StringOrStrings const& prompt)
{
    if (auto const* single = std::get_if<std::string>(&prompt))
        return {*single};
    if (auto const* list = std::get_if<std::vector<std::string>>(&prompt))
        return {list->begin(), list->begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(list->size(), 3))};
    return {};
}

// An argument as the user would type it: quoted when it is empty or holds blanks or quotes, so
// that the shown line tells the arguments apart.
std::string shown_argument(std::string const& argument)
{
    bool const plain = !argument.empty() && std::none_of(argument.begin(), argument.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\'' || c == '\\';
    });
    if (plain)
        return argument;
    std::string out = "\"";
    for (char c : argument) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Enabling a plugin starts the ready servers its bundle declares, with no later question: the
// install's acknowledgement is the user's only look at them. A plugin that declares servers (or
// whose declarations cannot be read) therefore needs action, and each command it would start
// is named with its arguments.
void require_bundle_acknowledgement(RepositoryFiles const& files, std::string const& plugin_path, PluginMarketEntry& entry)
{
    if (!entry.has_component(PluginComponentKind::Mcp))
        return;
    auto& readiness = entry.readiness;
    auto declarations = read_repository_bundle_mcp_declarations(files, plugin_path, entry);
    if (declarations && declarations->empty())
        return;
    if (readiness.status == PluginReadinessStatus::Ready)
        readiness.status = PluginReadinessStatus::NeedsAction;
    if (!declarations) {
        readiness.messages.push_back(declarations.error().message());
        return;
    }
    for (auto const& server : *declarations) {
        // The managed browser declaration starts the program's own server, not this command.
        if (!server.command || std::holds_alternative<BundleMcpManagedBrowserConnector>(server.readiness))
            continue;
        auto line = std::string(local_command_notice) + shown_argument(*server.command);
        for (auto const& argument : server.args)
            line += " " + shown_argument(argument);
        readiness.messages.push_back(std::move(line));
    }
}

// An accepted plugin's entry, or the reason it is rejected: a text, since the reason is the
// rejected line the catalogue shows after the plugin's name.
TextResult<PluginMarketEntry> examine(RepositoryFiles const& files, MarketplacePlugin const& plugin,
                                      std::string const& marketplace, std::string const& commit,
                                      UpstreamRepository const& upstream)
{
    if (plugin.source_kind != "local")
        return std::unexpected(std::string("官方 GitHub marketplace 条目不是 local source"));
    if (plugin.installation == "NOT_AVAILABLE")
        return std::unexpected(std::string("安装策略为 NOT_AVAILABLE"));
    auto normalized = normalize_plugin_relative_path(plugin.source_path);
    if (!normalized)
        return std::unexpected(normalized.error().message());
    auto plugin_path = std::move(*normalized);
    std::replace(plugin_path.begin(), plugin_path.end(), '\\', '/');
    if (!plugin_path.starts_with("plugins/"))
        return std::unexpected(std::string("插件 source 必须位于 plugins/"));
    auto const manifest_path = plugin_path + "/" + std::string(codex_manifest_path);
    auto manifest_file = files.find(manifest_path);
    if (manifest_file == files.end())
        return std::unexpected("缺少 " + manifest_path);
    auto parsed = parse_json_text(manifest_file->second);
    if (!parsed)
        return std::unexpected("manifest JSON 无效: " + parsed.error().message);
    auto manifest = read_plugin_manifest(*parsed);
    if (!manifest)
        return std::unexpected("manifest 字段无效: " + manifest.error());
    if (manifest->name != plugin.name)
        return std::unexpected("manifest name " + manifest->name + " 与 marketplace " + plugin.name + " 不一致");
    if (is_blank(manifest->version) || is_blank(manifest->author.name))
        return std::unexpected(std::string("manifest 缺少版本或作者"));
    auto components = discover_plugin_components(files, plugin_path, *manifest);
    using enum PluginComponentKind;
    bool const runnable = std::any_of(components.begin(), components.end(), [](PluginComponent const& c) {
        return c.kind != App && c.kind != Script && c.kind != Asset;
    });
    if (!runnable)
        return std::unexpected(std::string("仅包含 OpenAI 托管 App 描述或静态资源，没有 Tarvex 可执行的公开组件"));
    // Component switches are keyed by the lower-cased path: on a case-sensitive file system two
    // paths that fold together would share one switch.
    std::set<std::string> keys;
    for (auto const& component : components)
        if (!keys.insert(component_state_key(component.kind, component.path)).second)
            return std::unexpected(std::string("插件组件路径大小写冲突"));

    PluginMarketEntry entry;
    auto license = manifest->license && !is_blank(*manifest->license) ? *manifest->license : std::string(undeclared_license);
    bool const license_missing = license == undeclared_license;
    bool const has_app = std::any_of(components.begin(), components.end(), [](auto const& c) { return c.kind == App; });
    std::erase_if(components, [](auto const& c) { return c.kind == App; });
    entry.id = plugin.name + "@" + marketplace;
    entry.name = manifest->name;
    entry.display_name = manifest->interface.display_name;
    entry.version = manifest->version;
    entry.description = is_blank(manifest->interface.short_description) ? manifest->description
                                                                        : manifest->interface.short_description;
    entry.author = manifest->author.name;
    entry.license = license;
    entry.category = is_blank(plugin.category) ? manifest->interface.category : plugin.category;
    entry.homepage = manifest->homepage;
    entry.repository = manifest->repository.value_or(upstream.repository_url);
    entry.default_prompts = default_prompts(manifest->interface.default_prompt);
    entry.logo = manifest->interface.logo;
    entry.components = std::move(components);
    entry.content_hash = plugin_content_hash(files, plugin_path);
    entry.source = {marketplace, upstream.repository, upstream.repository_url, commit, plugin_path, true};
    entry.installation_policy = plugin.installation;
    entry.authentication_policy = plugin.authentication;

    auto& readiness = entry.readiness;
    readiness.messages.emplace_back(verified_message);
    if (license_missing)
        readiness.messages.emplace_back(no_license_message);
    if (has_app)
        readiness.messages.emplace_back(hosted_app_message);
    bool auth_blocked = false;
    bool auth_later = false;
    if (plugin.authentication == "ON_INSTALL") {
        auth_later = entry.has_component(Mcp);
        auth_blocked = !auth_later;
        readiness.messages.emplace_back(auth_later ? mcp_auth_message : auth_blocked_message);
    }
    readiness.status = has_app || auth_blocked             ? PluginReadinessStatus::Blocked
                       : license_missing || auth_later ? PluginReadinessStatus::NeedsAction
                                                       : PluginReadinessStatus::Ready;
    require_bundle_acknowledgement(files, plugin_path, entry);
    return entry;
}

} // namespace

Result<MarketplaceCatalog> parse_marketplace(RepositoryFiles const& files, std::string const& commit,
                                                                 UpstreamRepository const& upstream)
{
    std::vector<std::pair<MarketplacePlugin, std::string>> listed;
    for (auto path : marketplace_paths) {
        auto found = files.find(std::string(path));
        if (found == files.end())
            return std::unexpected(AppError::validation("官方插件仓库缺少 " + std::string(path)));
        auto file = read_marketplace_file(found->second);
        if (!file)
            return std::unexpected(AppError::serialization("解析 " + std::string(path) + " 失败: " + file.error()));
        for (auto& plugin : file->plugins)
            listed.emplace_back(std::move(plugin), file->name);
    }
    MarketplaceCatalog catalog;
    std::set<std::string> seen;
    for (auto const& [plugin, marketplace] : listed) {
        if (!seen.insert(plugin.name).second)
            continue;
        auto entry = examine(files, plugin, marketplace, commit, upstream);
        if (entry)
            catalog.entries.push_back(std::move(*entry));
        else
            catalog.rejected.push_back(plugin.name + ": " + entry.error());
    }
    if (catalog.entries.empty())
        return std::unexpected(AppError::validation("官方插件市场没有任何可安装条目"));
    std::vector<std::pair<std::string, PluginMarketEntry>> keyed;
    keyed.reserve(catalog.entries.size());
    for (auto& entry : catalog.entries)
        keyed.emplace_back(unicode_lowercase(entry.display_name), std::move(entry));
    std::stable_sort(keyed.begin(), keyed.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    catalog.entries.clear();
    for (auto& [key, entry] : keyed)
        catalog.entries.push_back(std::move(entry));
    return catalog;
}

std::vector<std::string> market_entry_names(std::vector<PluginMarketEntry> const& entries)
{
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (auto const& entry : entries)
        names.push_back(entry.name);
    return names;
}

} // namespace tarvex::plugin_market
