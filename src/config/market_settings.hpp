#pragma once
// The addresses of the markets, one record in its own node_config row ("__markets__"). No
// command writes it; a missing row or member gives the default. An address is https, or http to
// this machine only (tests point the markets at local fakes).

#include <array>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::config {

inline constexpr std::string_view market_settings_row_id = "__markets__";
inline constexpr std::string_view default_mcp_registry_url = "https://registry.modelcontextprotocol.io";

// The AI news feeds' addresses, one per source of the news command and in its order: OpenAI,
// Google Research, MIT News (its artificial-intelligence topic), Hugging Face.
inline constexpr std::size_t ai_news_feed_count = 4;
using AiNewsFeedUrls = std::array<std::string, ai_news_feed_count>;
[[nodiscard]] AiNewsFeedUrls default_ai_news_feed_urls();

struct MarketSettings {
    // The official MCP Registry's base address, also the fallback source of its entries.
    std::string mcp_registry_url = std::string(default_mcp_registry_url);
    // "ai_news_feeds": a list of exactly four addresses, kept as written (a feed's trailing "/"
    // is part of its address).
    AiNewsFeedUrls ai_news_feeds = default_ai_news_feed_urls();
    // The upstream plugin repository: its owner/name and its web address.
    std::string plugin_repository = "openai/plugins";
    std::string plugin_repository_url = "https://github.com/openai/plugins";
    // The code-hosting service's REST API and raw-file bases (no trailing "/", as every address).
    std::string code_hosting_api_base = "https://api.github.com";
    std::string code_hosting_raw_base = "https://raw.githubusercontent.com";
};

// The install address rule (core/install_url.hpp) and no user information; a trailing "/" dropped.
[[nodiscard]] Result<std::string> check_market_address(std::string_view address);

// The stored record, each member checked; an unreadable row is an error, never the default.
[[nodiscard]] boost::asio::awaitable<Result<MarketSettings>> read_market_settings(storage::StorageEngine const& storage);

} // namespace tarvex::config
