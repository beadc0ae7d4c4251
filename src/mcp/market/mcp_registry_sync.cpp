#include <fmt/format.h>

#include "core/http_async.hpp"
#include "core/log.hpp"
#include "mcp/lifecycle/mcp_market_events.hpp"
#include "mcp/market/mcp_registry.hpp"

namespace tarvex::mcp {

namespace {

// The registry's answer as catalogue entries; a failure's text is what the fallback logs.
boost::asio::awaitable<Result<std::vector<McpCatalogEntry>>>
fetch_registry_entries(Runtime& runtime, std::string const& registry_base, std::size_t limit)
{
    http::GetRequest request;
    request.url = fmt::format("{}/v0.1/servers?limit={}", registry_base, limit);
    // The address setting itself is https, or http to this machine only.
    request.schemes = http::Schemes::HttpOrHttps;
    request.connect_timeout = std::chrono::seconds(30);
    request.total_timeout = std::chrono::seconds(30);
    request.max_body_bytes = registry_answer_max_bytes;
    request.redirects = http::Redirects::Refuse;
    auto answered = co_await http::get(runtime, std::move(request));
    if (!answered) {
        auto const& error = answered.error();
        if (error.kind() == AppErrorKind::Other)
            co_return std::unexpected(AppError::cloud_api("MCP Registry 返回错误: " + error.message()));
        if (error.kind() == AppErrorKind::Validation)
            co_return std::unexpected(AppError::serialization("解析 MCP Registry 失败: " + error.message()));
        co_return std::unexpected(AppError::cloud_api("请求 MCP Registry 失败: " + error.message()));
    }
    if (answered->status < 200 || answered->status >= 300)
        co_return std::unexpected(
            AppError::cloud_api(fmt::format("MCP Registry 返回错误: HTTP {}，不跟随重定向", answered->status)));
    auto servers = read_registry_servers_response(answered->body);
    if (!servers)
        co_return std::unexpected(AppError::serialization("解析 MCP Registry 失败: " + servers.error().message()));
    std::vector<McpCatalogEntry> entries;
    for (auto const& server : *servers)
        if (registry_server_is_latest(server))
            entries.push_back(convert_registry_server(server, registry_base));
    co_return entries;
}

} // namespace

boost::asio::awaitable<Result<McpMarketSyncResult>>
sync_mcp_registry(Runtime& runtime, std::string registry_base, std::size_t limit)
{
    auto fetched = co_await fetch_registry_entries(runtime, registry_base, limit);
    McpMarketSyncResult result;
    if (fetched) {
        auto stored = store_remote_mcp_catalog(std::move(*fetched), limit);
        if (!stored)
            co_return std::unexpected(std::move(stored).error());
        result.plugins = std::move(*stored);
        record_mcp_market_event("sync", {}, "ok",
                                fmt::format("已从官方 MCP Registry 同步 {} 个目录条目。", result.plugins.size()));
        co_return result;
    }
    log::warn("tarvex::mcp", "MCP Registry 同步失败，回退内置目录", {{"error", fetched.error().message()}});
    auto current = current_mcp_catalog();
    if (!current)
        co_return std::unexpected(std::move(current).error());
    result.fallback_used = true;
    result.plugins = std::move(*current);
    record_mcp_market_event("sync", {}, "warn", "MCP Registry 同步失败，已回退内置精选目录。");
    co_return result;
}

} // namespace tarvex::mcp
