#include "mcp/market/mcp_registry.hpp"

#include <algorithm>
#include <array>

#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode_case.hpp"

namespace tarvex::mcp {

using nlohmann::json;

namespace {

constexpr std::string_view official_meta_key = "io.modelcontextprotocol.registry/official";

// A member that is absent or null is none; any other non-text makes the element unreadable.
struct ElementError {};

std::optional<std::string> optional_text(json const& object, std::string_view key)
{
    auto found = object.find(std::string(key));
    if (found == object.end() || found->is_null())
        return std::nullopt;
    if (!found->is_string())
        throw ElementError{};
    return found->get<std::string>();
}

json const* optional_object_or_array(json const& object, std::string_view key)
{
    auto found = object.find(std::string(key));
    if (found == object.end() || found->is_null())
        return nullptr;
    return &*found;
}

RegistryServer read_server(json const& value)
{
    if (!value.is_object())
        throw ElementError{};
    RegistryServer server;
    auto name = optional_text(value, "name");
    if (!name)
        throw ElementError{};
    server.name = std::move(*name);
    server.description = optional_text(value, "description");
    server.title = optional_text(value, "title");
    server.version = optional_text(value, "version");
    if (auto const* repository = optional_object_or_array(value, "repository")) {
        if (!repository->is_object())
            throw ElementError{};
        server.repository = RegistryRepository{optional_text(*repository, "url"), optional_text(*repository, "source")};
    }
    if (auto const* remotes = optional_object_or_array(value, "remotes")) {
        if (!remotes->is_array())
            throw ElementError{};
        server.remotes.emplace();
        for (auto const& item : *remotes) {
            if (!item.is_object())
                throw ElementError{};
            auto headers = item.find("headers");
            server.remotes->push_back({optional_text(item, "type"), optional_text(item, "url"),
                                       headers != item.end() && !headers->is_null()});
        }
    }
    if (auto const* packages = optional_object_or_array(value, "packages")) {
        if (!packages->is_array())
            throw ElementError{};
        server.packages.emplace();
        for (auto const& item : *packages) {
            if (!item.is_object())
                throw ElementError{};
            server.packages->push_back({optional_text(item, "registry_name"), optional_text(item, "name"),
                                        optional_text(item, "version"), optional_text(item, "runtime_hint")});
        }
    }
    return server;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> keywords)
{
    return std::any_of(keywords.begin(), keywords.end(),
                       [text](std::string_view keyword) { return text.find(keyword) != std::string_view::npos; });
}

bool is_ascii_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// npm: an optional "@scope/", then a name; lower-case letters, digits and "-._~", starting with a
// letter or digit, at most 214 bytes.
bool is_npm_package_name(std::string_view name)
{
    if (name.empty() || name.size() > 214)
        return false;
    auto part_ok = [](std::string_view part) {
        if (part.empty() || !is_ascii_lower_or_digit(part.front()))
            return false;
        return std::all_of(part.begin(), part.end(), [](char c) {
            return is_ascii_lower_or_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
        });
    };
    if (name.front() == '@') {
        auto slash = name.find('/');
        if (slash == std::string_view::npos)
            return false;
        return part_ok(name.substr(1, slash - 1)) && part_ok(name.substr(slash + 1));
    }
    return part_ok(name);
}

bool is_ascii_alnum(char c) { return is_ascii_lower_or_digit(c) || (c >= 'A' && c <= 'Z'); }

// PyPI: letters, digits, ".", "_" and "-", beginning and ending with a letter or digit.
bool is_pypi_package_name(std::string_view name)
{
    if (name.empty() || !is_ascii_alnum(name.front()) || !is_ascii_alnum(name.back()))
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool is_package_version(std::string_view version)
{
    if (version.empty() || version.front() == '-')
        return false;
    return std::all_of(version.begin(), version.end(),
                       [](char c) { return is_ascii_alnum(c) || c == '.' || c == '+' || c == '-'; });
}

std::vector<std::string> permissions_for(McpRiskLevel level)
{
    switch (level) {
    case McpRiskLevel::Low:
        return {"public metadata"};
    case McpRiskLevel::Medium:
        return {"remote MCP server", "third-party requests"};
    case McpRiskLevel::High:
        return {"private account data", "external service data"};
    case McpRiskLevel::Critical:
        break;
    }
    return {"remote services", "infrastructure resources"};
}

} // namespace

Result<std::vector<RegistryServerEntry>> read_registry_servers_response(std::string_view body)
{
    JsonParseOptions options;
    options.max_depth = registry_answer_depth_limit;
    auto parsed = parse_json_text(body, options);
    if (!parsed)
        return std::unexpected(AppError::serialization(parsed.error().message));
    auto servers = parsed->find("servers");
    if (!parsed->is_object() || servers == parsed->end() || !servers->is_array())
        return std::unexpected(AppError::serialization("missing field `servers`"));
    std::vector<RegistryServerEntry> out;
    for (auto const& element : *servers) {
        if (!element.is_object())
            continue;
        auto server = element.find("server");
        if (server == element.end())
            continue;
        try {
            RegistryServerEntry entry{read_server(*server), nullptr};
            if (auto meta = element.find("_meta"); meta != element.end())
                entry.meta = *meta;
            out.push_back(std::move(entry));
        } catch (ElementError const&) {
            // One broken element never drops the others.
        }
    }
    return out;
}

bool registry_server_is_latest(RegistryServerEntry const& entry)
{
    if (!entry.meta.is_object())
        return true;
    auto official = entry.meta.find(official_meta_key);
    if (official == entry.meta.end() || !official->is_object())
        return true;
    auto latest = official->find("isLatest");
    return !(latest != official->end() && latest->is_boolean() && !latest->get<bool>());
}

std::string slugify_registry_name(std::string_view name)
{
    std::string out;
    bool pending_dash = false;
    for (char c : name) {
        char mapped = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (!is_ascii_lower_or_digit(mapped)) {
            pending_dash = true;
            continue;
        }
        if (pending_dash && !out.empty())
            out += '-';
        pending_dash = false;
        out += mapped;
    }
    return out;
}

std::string classify_registry_category(std::string_view name, std::string_view description)
{
    auto const text = unicode_lowercase(std::string(name) + " " + std::string(description));
    struct Row {
        std::string_view category;
        std::initializer_list<std::string_view> keywords;
    };
    static Row const rows[] = {
        {"code", {"github", "gitlab", "code", "repo"}},
        {"browser", {"browser", "web", "crawl", "fetch"}},
        {"database", {"postgres", "mysql", "database", "sql", "redis"}},
        {"office", {"gmail", "google workspace", "google drive", "calendar", "outlook", "microsoft 365", "office",
                    "notion", "docs", "sheets", "slides", "onedrive", "sharepoint", "mail", "email"}},
        {"travel", {"amap", "gaode", "baidu map", "maps", "route", "poi", "travel", "12306", "railway", "train"}},
        {"payment", {"payment", "pay", "alipay", "refund", "transfer", "wallet"}},
        {"social", {"wechat", "weixin", "wecom", "xiaohongshu", "douyin", "tiktok", "social"}},
        {"reading", {"weread", "reading", "book", "highlight", "note"}},
        {"cloud", {"aws", "azure", "cloudflare", "kubernetes", "docker", "terraform"}},
        {"search", {"search", "memory"}},
    };
    for (auto const& row : rows)
        if (contains_any(text, row.keywords))
            return std::string(row.category);
    return "knowledge";
}

McpRiskLevel classify_registry_risk(RegistryServer const& server)
{
    auto const text = unicode_lowercase(server.name + " " + server.version.value_or("") + " " +
                                        server.description.value_or(""));
    if (contains_any(text, {"kubernetes", "terraform", "docker", "aws", "azure", "cloudflare", "deploy", "payment",
                            "pay", "alipay", "wechat pay", "weixin pay", "refund", "transfer", "wallet", "douyin",
                            "xiaohongshu", "wechat", "weixin"}))
        return McpRiskLevel::Critical;
    if (contains_any(text, {"github", "gitlab", "filesystem", "postgres", "mysql", "database", "slack", "gmail",
                            "google", "drive", "calendar", "outlook", "notion", "office", "onedrive", "sharepoint",
                            "mail", "feishu", "lark", "dingtalk", "dingding", "wecom", "weread", "baidu", "amap",
                            "map", "12306", "stripe", "shopify", "salesforce"}))
        return McpRiskLevel::High;
    return server.remotes ? McpRiskLevel::Medium : McpRiskLevel::Low;
}

std::optional<std::vector<std::string>> registry_package_launch(RegistryPackage const& package,
                                                                std::string_view server_name)
{
    std::string const name = package.name.value_or(std::string(server_name));
    std::string const version = package.version.value_or("latest");
    if (!is_package_version(version))
        return std::nullopt;
    auto const registry = package.registry_name.value_or("");
    if ((registry == "npmjs" || registry == "npm") && is_npm_package_name(name))
        return std::vector<std::string>{"npx", "-y", name + "@" + version};
    if (registry == "pypi" && is_pypi_package_name(name))
        return std::vector<std::string>{"uvx", name + "==" + version};
    return std::nullopt;
}

McpCatalogEntry convert_registry_server(RegistryServerEntry const& registry_entry, std::string_view registry_base)
{
    auto const& server = registry_entry.server;
    bool official = false;
    if (registry_entry.meta.is_object()) {
        auto meta = registry_entry.meta.find(official_meta_key);
        if (meta != registry_entry.meta.end() && meta->is_object()) {
            auto status = meta->find("status");
            official = status != meta->end() && status->is_string() && status->get<std::string>() == "active";
        }
    }

    McpCatalogEntry entry;
    entry.from_registry = true;
    entry.id = slugify_registry_name(server.name);
    entry.display_name = server.title.value_or(server.name);
    entry.description = server.description.value_or("Remote MCP server from the official registry.");
    entry.category = classify_registry_category(server.name, server.description.value_or(""));
    entry.provider = server.name.substr(0, server.name.find('/'));
    if (official)
        entry.official_status = "official";
    else if (!server.repository)
        entry.official_status = "unknown";
    else if (server.repository->source == "github")
        entry.official_status = "verified";
    else if (server.repository->url)
        entry.official_status = "community";
    else
        entry.official_status = "unknown";

    bool const has_package = server.packages && !server.packages->empty();
    if (has_package) {
        auto const& package = server.packages->front();
        entry.transport = "stdio";
        if (auto launch = registry_package_launch(package, server.name)) {
            if (launch->front() == "npx")
                entry.required_dependencies = {"node", "npx"};
            else
                entry.required_dependencies = {"python", "uvx"};
            entry.command_preview = mcp_command_preview(*launch);
            entry.command_line = std::move(*launch);
        }
        if (package.runtime_hint)
            log::debug("tarvex::mcp", "MCP Registry package runtime hint",
                       {{"package", package.name.value_or(server.name)}, {"runtime_hint", *package.runtime_hint}});
    } else {
        bool const http = server.remotes && std::any_of(server.remotes->begin(), server.remotes->end(), [](auto const& r) {
                              return r.type && r.type->find("http") != std::string::npos;
                          });
        entry.transport = http ? "http" : "stdio";
    }
    bool const headers = server.remotes && std::any_of(server.remotes->begin(), server.remotes->end(),
                                                       [](auto const& remote) { return remote.has_headers; });
    entry.auth_type = headers ? "api_key" : "manual";
    // Whatever its keywords say, a server from the open registry is at least high risk: its
    // tools are unknown to us and each call asks first.
    entry.risk_level = std::max(classify_registry_risk(server), McpRiskLevel::High);
    entry.permissions = permissions_for(entry.risk_level);
    if (server.repository && server.repository->url)
        entry.source_urls.push_back(*server.repository->url);
    if (server.remotes)
        for (auto const& remote : *server.remotes)
            if (remote.url)
                entry.source_urls.push_back(*remote.url);
    if (entry.source_urls.empty())
        entry.source_urls.emplace_back(registry_base);
    entry.install_notes = entry.transport == "stdio" ? "来自官方 MCP Registry。启用前需要确认命令、环境变量和权限。"
                                                     : "来自官方 MCP Registry。远程 HTTP/OAuth 插件暂不支持直接启用。";
    entry.remote_url = std::nullopt;
    entry.tool_count = 0;
    entry.install_status = McpCatalogStatus::Market;
    entry.requires_approval = true;
    return entry;
}

nlohmann::ordered_json mcp_market_sync_result_json(McpMarketSyncResult const& result)
{
    nlohmann::ordered_json value;
    value["source"] = result.fallback_used ? "builtin_snapshot" : "official_mcp_registry";
    value["count"] = result.plugins.size();
    auto plugins = nlohmann::ordered_json::array();
    for (auto const& entry : result.plugins)
        plugins.push_back(mcp_catalog_entry_json(entry));
    value["plugins"] = std::move(plugins);
    value["fallbackUsed"] = result.fallback_used;
    value["rankingBasis"] =
        result.fallback_used ? "builtin_curated_snapshot" : "builtin_curated_plus_official_registry_order";
    return value;
}

std::size_t normalize_mcp_market_limit(std::optional<std::uint64_t> limit)
{
    if (!limit)
        return 50;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(*limit, 1, 100));
}

} // namespace tarvex::mcp
