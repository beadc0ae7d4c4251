#include "plugin_market/market_views.hpp"

#include "core/error_retell.hpp"
#include "core/http_async.hpp"
#include "core/json_value.hpp"
#include "core/ordered_json.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "ingest/text_decode.hpp"
#include "plugin_market/market_request.hpp"
#include "plugin_market/market_snapshot.hpp"

namespace tarvex::plugin_market {

using namespace installed_plugins;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view detail_user_agent = "Tarvex Codex plugin detail";
constexpr std::chrono::milliseconds detail_time_limit{45'000};
constexpr std::string_view over_detail_limit = "插件详情内容超过 2 MB 安全上限";

http::StreamRequest detail_request(std::string url)
{
    return market_get_request(std::move(url), detail_user_agent, detail_time_limit, max_detail_body_bytes);
}

boost::asio::awaitable<std::optional<std::string>> fetch_readme(Runtime& runtime, std::string const& base,
                                                                std::string& failure)
{
    for (std::string_view name : {"README.md", "readme.md"}) {
        auto request = detail_request(base + "/" + std::string(name));
        auto opened = co_await http::open(runtime, std::move(request));
        if (!opened || opened->status() < 200 || opened->status() > 299)
            continue;
        auto body = co_await http::read_body(*opened);
        if (!body) {
            if (body.error().kind() == AppErrorKind::Validation)
                failure = std::string(over_detail_limit);
            co_return std::nullopt;
        }
        co_return ingest::decode_declared_text(*body, ingest::content_type_charset(opened->header("Content-Type"))).text;
    }
    co_return std::nullopt;
}

} // namespace

Result<std::vector<PluginMarketEntry>> plugin_market_list(fs::path const& app_data_dir, SkillNameReader const& skill_name)
{
    auto snapshot = load_plugin_market_snapshot(app_data_dir);
    if (!snapshot)
        return std::unexpected(std::move(snapshot).error());
    apply_installed_plugin_state(app_data_dir, snapshot->entries, skill_name);
    append_removed_upstream_entries(app_data_dir, snapshot->entries, skill_name);
    return std::move(snapshot->entries);
}

ordered_json to_json(PluginMarketDetail const& detail)
{
    ordered_json out;
    out["entry"] = to_json(detail.entry);
    out["readme"] = text_or_null<ordered_json>(detail.readme);
    out["manifest"] = detail.manifest;
    return out;
}

boost::asio::awaitable<Result<PluginMarketDetail>>
plugin_market_get_detail(Runtime& runtime, fs::path app_data_dir, std::string plugin_id, config::MarketSettings settings,
                         SkillNameReader skill_name)
{
    auto found = find_plugin_market_entry(app_data_dir, plugin_id, skill_name);
    if (!found)
        co_return std::unexpected(std::move(found).error());
    auto const& source = found->source;
    auto const base =
        settings.code_hosting_raw_base + "/" + source.repository + "/" + source.commit + "/" + source.plugin_path;

    // Requests are named before they are awaited: g++ 12 destroys a temporary inside a
    // co_await expression twice.
    auto request = detail_request(base + "/.codex-plugin/plugin.json");
    auto opened = co_await http::open(runtime, std::move(request));
    if (!opened)
        co_return std::unexpected(with_message_prefix("读取插件 manifest 失败: ", opened.error()));
    if (opened->status() >= 400 && opened->status() <= 599)
        co_return std::unexpected(AppError::cloud_api("读取插件 manifest 失败: HTTP status " + std::to_string(opened->status())));
    auto body = co_await http::read_body(*opened);
    if (!body) {
        if (body.error().kind() == AppErrorKind::Validation)
            co_return std::unexpected(AppError::validation(std::string(over_detail_limit)));
        co_return std::unexpected(with_message_prefix("解析插件 manifest 失败: ", body.error()));
    }
    // Kept in the file's member order.
    auto manifest = parse_ordered_json_text(*body);
    if (!manifest)
        co_return std::unexpected(AppError::serialization("解析插件 manifest 失败: " + manifest.error().message));

    std::string readme_failure;
    auto readme = co_await fetch_readme(runtime, base, readme_failure);
    if (!readme_failure.empty())
        co_return std::unexpected(AppError::validation(std::move(readme_failure)));
    co_return PluginMarketDetail{std::move(*found), std::move(readme), std::move(*manifest)};
}

} // namespace tarvex::plugin_market
