#include "hot_content/news.hpp"

#include <unicode/ucnv.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <re2/re2.h>

#include "core/async.hpp"
#include "core/http_async.hpp"
#include "core/install_url.hpp"
#include "core/url.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "ingest/text_decode.hpp"

namespace tarvex::hot_content {

namespace {

constexpr std::string_view user_agent = "User-Agent: Tarvex/0.5 ai-news";
// A feed is a few hundred kilobytes; anything far larger or slower is a failing feed.
constexpr std::uint64_t max_feed_bytes = 4 << 20;
constexpr std::chrono::milliseconds feed_timeout{15'000};

RE2 const& tag_pattern()
{
    static RE2 const pattern("(?is)<[^>]+>");
    return pattern;
}

RE2 const& atom_link_pattern()
{
    static RE2 const pattern(R"((?is)<(?:[\w.-]+:)?link\b[^>]*?href=["']([^"']*))");
    return pattern;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "&#N;" and "&#xH;": a reference to a Unicode scalar value becomes the character; any other
// stays as written (a decimal one with a letter, a surrogate, a number past U+10FFFF).
std::string decode_numeric_references(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        auto found = text.find("&#", at);
        if (found == std::string_view::npos)
            break;
        out.append(text.substr(at, found - at));
        auto start = found + 2;
        bool const hex = start < text.size() && text[start] == 'x';
        auto digits_start = hex ? start + 1 : start;
        auto end = digits_start;
        while (end < text.size() && is_hex(text[end]))
            ++end;
        bool const shaped = end > digits_start && end < text.size() && text[end] == ';';
        std::uint32_t value = 0;
        bool valid = false;
        if (shaped) {
            auto digits = text.substr(digits_start, end - digits_start);
            auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
            valid = parsed.ec == std::errc() && parsed.ptr == digits.data() + digits.size() && value <= 0x10FFFF &&
                    !(value >= 0xD800 && value <= 0xDFFF);
        }
        if (valid) {
            append_utf8(out, static_cast<char32_t>(value));
            at = end + 1;
        } else {
            out.append("&#");
            at = start;
        }
    }
    out.append(text.substr(std::min(at, text.size())));
    return out;
}

std::string element_pattern(std::string_view element, bool with_prefix)
{
    auto quoted = RE2::QuoteMeta(re2::StringPiece(element.data(), element.size()));
    if (!with_prefix)
        return "(?is)<" + quoted + "\\b[^>]*>(.*?)</" + quoted + ">";
    return "(?is)<(?:[\\w.-]+:)?" + quoted + "\\b[^>]*>(.*?)</(?:[\\w.-]+:)?" + quoted + ">";
}

// The element patterns are compiled once each: a feed asks for the same few names for every item.
RE2 const& compiled_element_pattern(std::string_view element, bool with_prefix)
{
    static std::mutex mutex;
    static std::map<std::pair<std::string, bool>, std::unique_ptr<RE2 const>, std::less<>> compiled;
    std::lock_guard lock(mutex);
    auto key = std::pair(std::string(element), with_prefix);
    auto found = compiled.find(key);
    if (found == compiled.end())
        found = compiled.emplace(std::move(key), std::make_unique<RE2 const>(element_pattern(element, with_prefix))).first;
    return *found->second;
}

std::optional<std::string> first_element(std::string_view body, std::initializer_list<std::string_view> elements)
{
    for (auto element : elements)
        if (auto found = extract_feed_element(body, element))
            return found;
    return std::nullopt;
}

bool is_web_link(std::string_view url)
{
    auto colon = url.find(':');
    if (colon == std::string_view::npos)
        return false;
    auto scheme = ascii_lowercase(url.substr(0, colon));
    return (scheme == "http" || scheme == "https") && url.substr(colon).starts_with("://");
}

// The feed's text; the client's own error when the transfer fails, whose display text the warning
// logs.
boost::asio::awaitable<Result<std::string>> fetch_feed(Runtime& runtime, std::string url)
{
    if (tarvex::url::has_invalid_port(url))
        co_return std::unexpected(AppError::other("address refused: the port is invalid"));
    if (!install::is_https_or_loopback_http(url))
        co_return std::unexpected(AppError::other("address refused: https, or http to this machine only"));
    http::StreamRequest request;
    request.url = std::move(url);
    request.headers = {std::string(user_agent)};
    request.redirects = http::Redirects::FollowToHttps;
    request.total_timeout = feed_timeout;
    request.idle_timeout = feed_timeout;
    request.max_body_bytes = max_feed_bytes;
    auto opened = co_await http::open(runtime, std::move(request));
    if (!opened)
        co_return std::unexpected(std::move(opened).error());
    auto stream = std::move(*opened);
    if (stream.status() >= 400 && stream.status() <= 599)
        co_return std::unexpected(AppError::other("HTTP status " + std::to_string(stream.status())));
    auto body = co_await http::read_body(stream);
    if (!body)
        co_return std::unexpected(std::move(body).error());
    co_return decode_feed_body(*body, stream.header("Content-Type"));
}

} // namespace

nlohmann::ordered_json to_json(AiNewsItem const& item)
{
    return {{"title", item.title},
            {"source", item.source},
            {"publishedAt", item.published_at ? nlohmann::ordered_json(*item.published_at) : nlohmann::ordered_json()},
            {"summary", item.summary},
            {"url", item.url}};
}

std::string clean_feed_text(std::string_view text)
{
    std::string out = replace_every(replace_every(text, "<![CDATA[", ""), "]]>", "");
    RE2::GlobalReplace(&out, tag_pattern(), " ");
    static constexpr std::pair<std::string_view, std::string_view> entities[] = {
        {"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}};
    for (auto const& [from, to] : entities)
        out = replace_every(out, from, to);
    // What decoding makes ("a &lt; b") is the item's text: items are shown as plain text, so a
    // decoded "<" stays a character and is not taken for the start of a tag.
    out = decode_numeric_references(out);
    return collapse_unicode_whitespace(out);
}

std::vector<std::string> extract_feed_blocks(std::string_view document, std::string_view element)
{
    auto const& pattern = compiled_element_pattern(element, false);
    std::vector<std::string> blocks;
    re2::StringPiece input(document.data(), document.size());
    re2::StringPiece body;
    while (RE2::FindAndConsume(&input, pattern, &body))
        blocks.emplace_back(body.data(), body.size());
    return blocks;
}

std::optional<std::string> extract_feed_element(std::string_view body, std::string_view element)
{
    auto const& pattern = compiled_element_pattern(element, true);
    re2::StringPiece inner;
    if (!RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), pattern, &inner))
        return std::nullopt;
    auto cleaned = clean_feed_text(std::string_view(inner.data(), inner.size()));
    if (cleaned.empty())
        return std::nullopt;
    return cleaned;
}

std::optional<AiNewsItem> parse_feed_item(std::string_view body, std::string_view source)
{
    AiNewsItem item;
    auto title = extract_feed_element(body, "title");
    if (!title)
        return std::nullopt;
    item.title = std::move(*title);
    auto link = extract_feed_element(body, "link");
    if (!link) {
        re2::StringPiece href;
        if (RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), atom_link_pattern(), &href)) {
            auto cleaned = clean_feed_text(std::string_view(href.data(), href.size()));
            if (!cleaned.empty())
                link = std::move(cleaned);
        }
    }
    // A link the front-end could run ("javascript:") or that is no web page drops the item.
    if (!link || !is_web_link(*link))
        return std::nullopt;
    item.url = std::move(*link);
    item.published_at = first_element(body, {"pubDate", "published", "updated", "date"});
    if (auto summary = first_element(body, {"description", "summary", "encoded", "content"})) {
        if (utf8_char_count(*summary) > max_summary_chars)
            item.summary = std::string(utf8_prefix(*summary, max_summary_chars)) + "...";
        else
            item.summary = std::move(*summary);
    }
    item.source = std::string(source);
    return item;
}

std::vector<AiNewsItem> parse_feed_document(std::string_view document, std::string_view source)
{
    auto blocks = extract_feed_blocks(document, "item");
    if (blocks.empty())
        blocks = extract_feed_blocks(document, "entry");
    std::vector<AiNewsItem> items;
    for (auto const& block : blocks)
        if (auto item = parse_feed_item(block, source))
            items.push_back(std::move(*item));
    return items;
}

std::int64_t published_timestamp(std::optional<std::string> const& text)
{
    if (!text)
        return 0;
    auto instant = parse_rfc2822_datetime(*text);
    if (!instant)
        instant = parse_rfc3339_utc(*text);
    if (!instant)
        return 0;
    return std::chrono::floor<std::chrono::seconds>(instant->time_since_epoch()).count();
}

std::string decode_feed_body(std::string_view body, std::optional<std::string> const& content_type)
{
    auto const charset = ingest::content_type_charset(content_type);
    if (charset.empty() || equals_ignoring_ascii_case(charset, "utf-8") || equals_ignoring_ascii_case(charset, "utf8"))
        return utf8_lossy(body);
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ::ucnv_open(charset.c_str(), &status);
    if (U_FAILURE(status) || converter == nullptr)
        return utf8_lossy(body); // a charset ICU does not know: read as UTF-8
    std::u16string units(body.size() * 2 + 2, u'\0');
    auto length = ::ucnv_toUChars(converter, reinterpret_cast<UChar*>(units.data()), static_cast<int32_t>(units.size()),
                                  body.data(), static_cast<int32_t>(body.size()), &status);
    ::ucnv_close(converter);
    if (U_FAILURE(status))
        return utf8_lossy(body);
    units.resize(static_cast<std::size_t>(length));
    std::string out;
    out.reserve(units.size());
    for (std::size_t at = 0; at < units.size(); ++at) {
        char32_t c = units[at];
        if (c >= 0xD800 && c <= 0xDBFF && at + 1 < units.size() && units[at + 1] >= 0xDC00 && units[at + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++at] - 0xDC00);
        else if (c >= 0xD800 && c <= 0xDFFF)
            c = 0xFFFD;
        append_utf8(out, c);
    }
    return out;
}

std::vector<AiNewsItem> select_news_items(std::vector<AiNewsItem> items)
{
    std::set<std::string, std::less<>> seen;
    std::vector<AiNewsItem> unique;
    for (auto& item : items)
        if (seen.insert(item.url).second)
            unique.push_back(std::move(item));
    std::vector<std::pair<std::int64_t, std::size_t>> order;
    for (std::size_t index = 0; index < unique.size(); ++index)
        order.emplace_back(published_timestamp(unique[index].published_at), index);
    std::stable_sort(order.begin(), order.end(), [](auto const& a, auto const& b) { return a.first > b.first; });
    std::vector<AiNewsItem> out;
    for (auto const& [stamp, index] : order) {
        if (out.size() == max_news_items)
            break;
        out.push_back(std::move(unique[index]));
    }
    return out;
}

boost::asio::awaitable<Result<std::vector<AiNewsItem>>> get_ai_news(Runtime& runtime, std::vector<AiNewsFeed> feeds)
{
    std::vector<AiNewsItem> collected;
    for (auto& feed : feeds) {
        auto url = feed.url;
        auto fetched = co_await fetch_feed(runtime, std::move(url));
        if (!fetched) {
            log::warn(news_log_target, "AI 新闻源抓取失败",
                      {{"source", feed.source}, {"error", format_app_error(fetched.error())}});
            continue;
        }
        auto items = parse_feed_document(*fetched, feed.source);
        std::move(items.begin(), items.end(), std::back_inserter(collected));
    }
    auto selected = select_news_items(std::move(collected));
    if (selected.empty())
        co_return std::unexpected(AppError::other("固定 AI 新闻源暂时都不可用"));
    co_return selected;
}

} // namespace tarvex::hot_content
