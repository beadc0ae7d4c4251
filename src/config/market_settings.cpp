#include "config/market_settings.hpp"

#include <functional>
#include <optional>

#include <boost/url/parse.hpp>

#include "core/install_url.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "storage/storage.hpp"

namespace tarvex::config {

Result<std::string> check_market_address(std::string_view address)
{
    auto parsed = tarvex::url::parse_absolute_uri(address);
    if (!parsed && tarvex::url::has_invalid_port(address))
        return std::unexpected(AppError::config("市场地址的端口无效: " + std::string(address)));
    if (!parsed)
        return std::unexpected(AppError::config("市场地址无效: " + std::string(address)));
    // A market address carries no credentials (the address rule refuses user information): it is
    // stored, shown and logged as it stands.
    if (!install::is_https_or_loopback_http(*parsed))
        return std::unexpected(AppError::config("市场地址必须是 https（或指向本机的 http）: " + std::string(address)));
    std::string out(address);
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    return out;
}

AiNewsFeedUrls default_ai_news_feed_urls()
{
    return {"https://openai.com/news/rss.xml", "https://research.google/blog/rss/",
            "https://news.mit.edu/rss/topic/artificial-intelligence2", "https://huggingface.co/blog/feed.xml"};
}

boost::asio::awaitable<Result<MarketSettings>> read_market_settings(storage::StorageEngine const& storage)
{
    std::function<Result<std::optional<std::string>>(storage::Connection&)> query =
        [](storage::Connection& connection) -> Result<std::optional<std::string>> {
        json const params[] = {std::string(market_settings_row_id)};
        auto row = TRY(connection.query_row("SELECT config FROM node_config WHERE node_id = ?", params));
        if (!row)
            return std::optional<std::string>();
        return std::optional<std::string>(TRY(row->text("config")));
    };
    auto read = co_await storage.read<std::optional<std::string>>(std::move(query));
    auto text = CO_TRY(read);
    MarketSettings settings;
    if (!text)
        co_return settings;
    auto value = parse_json(*text);
    if (!value || !value->is_object())
        co_return std::unexpected(AppError::config("市场地址设置不是 JSON 对象"));
    struct Member {
        std::string_view key;
        std::string MarketSettings::*value;
        bool address;
    };
    static constexpr Member members[] = {
        {"mcp_registry_url", &MarketSettings::mcp_registry_url, true},
        {"plugin_repository", &MarketSettings::plugin_repository, false},
        {"plugin_repository_url", &MarketSettings::plugin_repository_url, true},
        {"code_hosting_api_base", &MarketSettings::code_hosting_api_base, true},
        {"code_hosting_raw_base", &MarketSettings::code_hosting_raw_base, true},
    };
    for (auto const& member : members) {
        auto found = value->find(std::string(member.key));
        if (found == value->end() || found->is_null())
            continue;
        if (!found->is_string())
            co_return std::unexpected(AppError::config("市场地址设置 " + std::string(member.key) + " 必须是文本"));
        if (!member.address) {
            settings.*member.value = found->get<std::string>();
            continue;
        }
        auto checked = check_market_address(found->get<std::string>());
        settings.*member.value = CO_TRY(checked);
    }
    if (auto found = value->find("ai_news_feeds"); found != value->end() && !found->is_null()) {
        if (!found->is_array() || found->size() != ai_news_feed_count)
            co_return std::unexpected(AppError::config("市场地址设置 ai_news_feeds 必须是四个地址的列表"));
        for (std::size_t index = 0; index < ai_news_feed_count; ++index) {
            auto const& address = found->at(index);
            if (!address.is_string())
                co_return std::unexpected(AppError::config("市场地址设置 ai_news_feeds 必须是四个地址的列表"));
            auto checked = check_market_address(address.get<std::string>());
            if (!checked)
                co_return std::unexpected(std::move(checked).error());
            settings.ai_news_feeds[index] = address.get<std::string>();
        }
    }
    co_return settings;
}

} // namespace tarvex::config
