#pragma once
// The AI news feed: four RSS or Atom feeds fetched one after the other on demand, their items
// read by a small tolerant text parser (no XML parser), de-duplicated by link, newest first, at
// most twelve. Nothing is stored. The items are plain text for the front-end: tags are stripped
// after entities are decoded, and links other than http and https are dropped with their item.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::hot_content {

inline constexpr std::string_view news_log_target = "tarvex::commands::news";
inline constexpr std::size_t max_news_items = 12;
inline constexpr std::size_t max_summary_chars = 180;

// The sources, in the order their feeds are fetched; each item carries its feed's name.
inline constexpr std::array<std::string_view, 4> ai_news_sources = {"OpenAI", "Google Research", "MIT News",
                                                                    "Hugging Face"};

struct AiNewsItem {
    std::string title;
    std::string source;
    std::optional<std::string> published_at;
    std::string summary;
    std::string url;
};

// {"title", "source", "publishedAt", "summary", "url"}.
[[nodiscard]] nlohmann::ordered_json to_json(AiNewsItem const& item);

[[nodiscard]] std::string clean_feed_text(std::string_view text);
[[nodiscard]] std::vector<std::string> extract_feed_blocks(std::string_view document, std::string_view element);
[[nodiscard]] std::optional<std::string> extract_feed_element(std::string_view body, std::string_view element);
[[nodiscard]] std::optional<AiNewsItem> parse_feed_item(std::string_view body, std::string_view source);
// The items of one feed document, in document order ("item" bodies, else "entry" bodies).
[[nodiscard]] std::vector<AiNewsItem> parse_feed_document(std::string_view document, std::string_view source);
// Seconds since 1970 of an RFC 2822 or RFC 3339 date; 0 for none or any other text.
[[nodiscard]] std::int64_t published_timestamp(std::optional<std::string> const& text);

// A feed body as text: the charset the content type names (UTF-8 when none), malformed
// sequences as U+FFFD.
[[nodiscard]] std::string decode_feed_body(std::string_view body, std::optional<std::string> const& content_type);

// De-duplicated by url (the first stays), newest first (stable), at most twelve.
[[nodiscard]] std::vector<AiNewsItem> select_news_items(std::vector<AiNewsItem> items);

struct AiNewsFeed {
    std::string source;
    std::string url;
};

// Fetches each feed in turn; a failing feed is logged and skipped. Fails with the text
// "固定 AI 新闻源暂时都不可用" (other) when no item is left.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<AiNewsItem>>>
get_ai_news(Runtime& runtime, std::vector<AiNewsFeed> feeds);

} // namespace tarvex::hot_content
