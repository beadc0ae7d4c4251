// The AI news: the text cleaner, the item parser, dates and the selection as tables; then the
// four feeds from local fakes, and the feed addresses' setting.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "config/market_settings.hpp"
#include "hot_content/news.hpp"
#include "python_runtime/fake_update_host.hpp"
#include "support/capture_log.hpp"
#include "support/temp_database.hpp"

namespace tarvex::hot_content {
namespace {

using python_runtime::testing::FakeHost;
using tarvex::testing::run;

TEST(AiNewsParser, CleaningText)
{
    struct Case {
        std::string in;
        std::string out;
    };
    Case const cases[] = {
        {"<![CDATA[<p>Hello <b>world</b></p>]]>", "Hello world"},
        {"  a \n\t b  ", "a b"},
        {"a&nbsp;b &amp; c", "a b & c"},
        // Tags go before decoding; what decoding makes is text and stays.
        {"&lt;b&gt; &quot;q&quot; &#39;s&#39;", "<b> \"q\" 's'"},
        {"a &lt; b and c &gt; d", "a < b and c > d"},
        {"<i>x</i> &#60;y&#62;", "x <y>"},
        {"&amp;lt;", "<"},
        {"x &amp;lt;script&amp;gt;alert(1)&amp;lt;/script&amp;gt; y", "x <script>alert(1)</script> y"},
        {"&#233;&#xe9;&#x1F600;", "éé😀"},
        {"&#12a; &#xD800; &#1114112; &#X41; &#x;", "&#12a; &#xD800; &#1114112; &#X41; &#x;"},
        {"1 < 2", "1 < 2"},
        {"全角　空白", "全角 空白"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(clean_feed_text(c.in), c.out) << c.in;
}

TEST(AiNewsParser, Items)
{
    std::string const long_text(181, 'a');
    struct Case {
        std::string what;
        std::string body;
        std::optional<AiNewsItem> item;
    };
    std::vector<Case> const cases = {
        {"rss",
         "<title>T &amp; U</title><link>https://a.example/1</link><pubDate>Tue, 10 Jun 2025 12:00:00 GMT</pubDate>"
         "<description><![CDATA[<p>Some <i>markup</i> &amp; text</p>]]></description>",
         AiNewsItem{"T & U", "S", "Tue, 10 Jun 2025 12:00:00 GMT", "Some markup & text", "https://a.example/1"}},
        {"atom self-closing link in single quotes",
         "<title type='html'>A</title><link rel='alternate' href='https://b.example/2'/>"
         "<updated>2025-06-09T08:00:00Z</updated><summary>S</summary>",
         AiNewsItem{"A", "S", "2025-06-09T08:00:00Z", "S", "https://b.example/2"}},
        {"namespaced content and date",
         "<TITLE>N</TITLE><atom:link HREF=\"x\"/><link>http://c.example/</link><dc:date>d</dc:date>"
         "<content:encoded>E</content:encoded>",
         AiNewsItem{"N", "S", "d", "E", "http://c.example/"}},
        {"181 characters", "<title>L</title><link>https://l.example</link><description>" + long_text + "</description>",
         AiNewsItem{"L", "S", std::nullopt, std::string(180, 'a') + "...", "https://l.example"}},
        {"180 characters",
         "<title>L</title><link>https://l.example</link><description>" + long_text.substr(1) + "</description>",
         AiNewsItem{"L", "S", std::nullopt, std::string(180, 'a'), "https://l.example"}},
        {"180 CJK characters",
         "<title>L</title><link>https://l.example</link><description>" + [] {
             std::string text;
             for (int i = 0; i < 181; ++i)
                 text += "字";
             return text;
         }() + "</description>",
         AiNewsItem{"L", "S", std::nullopt, [] {
                        std::string text;
                        for (int i = 0; i < 180; ++i)
                            text += "字";
                        return text + "...";
                    }(),
                    "https://l.example"}},
        {"a javascript: link", "<title>J</title><link>javascript:alert(1)</link>", std::nullopt},
        {"a data: href", "<title>J</title><link href=\"data:text/html,x\"/>", std::nullopt},
        {"a title of markup only", "<title><b></b></title><link>https://x.example</link>", std::nullopt},
        {"no link", "<title>T</title>", std::nullopt},
        {"no title", "<link>https://x.example</link>", std::nullopt},
    };
    for (auto const& c : cases) {
        auto item = parse_feed_item(c.body, "S");
        ASSERT_EQ(item.has_value(), c.item.has_value()) << c.what;
        if (!item)
            continue;
        EXPECT_EQ(to_json(*item), to_json(*c.item)) << c.what;
    }
}

TEST(AiNewsParser, DocumentsTakeItemsElseEntries)
{
    auto rss = parse_feed_document("<rss><channel><title>Feed</title><ITEM><title>1</title><link>https://x/1</link></ITEM>"
                                   "<item attr=\"v\">\n<title>2</title>\n<link>https://x/2</link>\n</item></channel></rss>",
                                   "S");
    ASSERT_EQ(rss.size(), 2u);
    EXPECT_EQ(rss[1].title, "2");
    auto atom = parse_feed_document("<feed><entry><title>e</title><link href=\"https://x/e\"/></entry></feed>", "S");
    ASSERT_EQ(atom.size(), 1u);
    EXPECT_EQ(atom[0].url, "https://x/e");
    EXPECT_TRUE(parse_feed_document("<html><body>no feed</body></html>", "S").empty());
    EXPECT_TRUE(extract_feed_blocks("<items><title>x</title></items>", "item").empty());
}

TEST(AiNewsParser, DatesAndSelection)
{
    struct Case {
        std::optional<std::string> text;
        std::int64_t seconds;
    };
    Case const cases[] = {
        {"Tue, 10 Jun 2025 12:00:00 GMT", 1749556800},
        {"10 Jun 2025 14:00:00 +0200", 1749556800},
        {"Tue, 10 Jun 25 07:00 EST", 1749556800},
        {"2025-06-09T08:00:00Z", 1749456000},
        {"2025-06-09T10:00:00.5+02:00", 1749456000},
        {"Tue, 31 Jun 2025 12:00:00 GMT", 0},
        {"yesterday", 0},
        {std::nullopt, 0},
    };
    for (auto const& c : cases)
        EXPECT_EQ(published_timestamp(c.text), c.seconds) << c.text.value_or("(none)");

    auto item = [](std::string url, std::optional<std::string> date) {
        return AiNewsItem{"t", "S", std::move(date), "", std::move(url)};
    };
    std::vector<AiNewsItem> items = {
        item("https://x/word", "soon"),
        item("https://x/rss", "Tue, 10 Jun 2025 12:00:00 GMT"),
        item("https://x/atom", "2025-06-09T08:00:00Z"),
        item("https://x/rss", "Tue, 10 Jun 2026 12:00:00 GMT"),
    };
    for (int day = 1; day <= 26; ++day)
        items.push_back(item("https://x/" + std::to_string(day),
                             "2024-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "T00:00:00Z"));
    auto selected = select_news_items(items);
    ASSERT_EQ(selected.size(), max_news_items);
    EXPECT_EQ(selected[0].url, "https://x/rss");
    EXPECT_EQ(selected[0].published_at, "Tue, 10 Jun 2025 12:00:00 GMT") << "the first of a url stays";
    EXPECT_EQ(selected[1].url, "https://x/atom");
    EXPECT_EQ(selected[2].url, "https://x/26");
    EXPECT_EQ(selected[11].url, "https://x/17");

    std::vector<AiNewsItem> few = {item("https://x/a", "soon"), item("https://x/b", std::nullopt),
                                   item("https://x/c", "2025-06-09T08:00:00Z")};
    auto ordered = select_news_items(few);
    ASSERT_EQ(ordered.size(), 3u);
    EXPECT_EQ(ordered[0].url, "https://x/c");
    EXPECT_EQ(ordered[1].url, "https://x/a") << "undated items keep their order, after every dated one";
    EXPECT_EQ(ordered[2].url, "https://x/b");
}

TEST(AiNewsParser, BodiesAreReadInTheirCharset)
{
    EXPECT_EQ(decode_feed_body("caf\xe9", "text/xml; charset=ISO-8859-1"), "café");
    EXPECT_EQ(decode_feed_body("caf\xe9", "text/xml; charset=\"windows-1252\""), "café");
    EXPECT_EQ(decode_feed_body("\xe4\xb8\xad", "application/rss+xml"), "中");
    EXPECT_EQ(decode_feed_body("a\xff" "b", std::nullopt), "a\xef\xbf\xbd" "b");
    EXPECT_EQ(decode_feed_body("\xd6\xd0", "text/xml;charset=GBK"), "中");
}

std::string rss_item(std::string const& title, std::string const& link, std::string const& date)
{
    return "<item><title>" + title + "</title><link>" + link + "</link><pubDate>" + date + "</pubDate></item>";
}

TEST(AiNewsFeeds, FourFeedsOneFailing)
{
    Runtime runtime{2, 2};
    FakeHost feeds(runtime);
    std::string openai;
    for (int i = 0; i < 10; ++i)
        openai += rss_item("o" + std::to_string(i), "https://o.example/" + std::to_string(i),
                           "Mon, 0" + std::to_string(i % 9 + 1) + " Jun 2025 10:00:00 GMT");
    openai += rss_item("bad", "javascript:alert(1)", "Tue, 30 Dec 2025 10:00:00 GMT");
    feeds.set("/openai", {200, "<rss><channel>" + openai + "</channel></rss>"});
    feeds.set("/google", {500, "down"});
    feeds.set("/mit", {200, "<rss>" + rss_item("caf\xe9", "https://m.example/1", "Wed, 31 Dec 2025 10:00:00 GMT") +
                                rss_item("dup", "https://o.example/1", "Thu, 01 Jan 2026 10:00:00 GMT") + "</rss>",
                       {{"Content-Type", "text/xml; charset=ISO-8859-1"}}});
    feeds.set("/hf", {200, "<feed><entry><title>h</title><link href='https://h.example/1'/>"
                           "<published>2025-12-01T00:00:00Z</published></entry></feed>",
                      {{"Content-Type", "application/atom+xml"}}});
    std::vector<AiNewsFeed> list = {{"OpenAI", feeds.url("/openai")},
                                    {"Google Research", feeds.url("/google")},
                                    {"MIT News", feeds.url("/mit")},
                                    {"Hugging Face", feeds.url("/hf")}};
    tarvex::testing::CaptureLog log;
    auto news = run(runtime, get_ai_news(runtime, list));
    ASSERT_TRUE(news) << news.error().message();
    ASSERT_EQ(news->size(), max_news_items);
    EXPECT_EQ((*news)[0].title, "café");
    EXPECT_EQ((*news)[0].source, "MIT News");
    EXPECT_EQ((*news)[1].source, "Hugging Face");
    for (auto const& item : *news) {
        EXPECT_TRUE(item.url.starts_with("https://")) << item.url;
        EXPECT_NE(item.title, "dup") << "the earlier feed's item of a url stays";
    }
    EXPECT_EQ(feeds.user_agent(), "Tarvex/0.5 ai-news");
    auto warnings = log.with_target(std::string(news_log_target));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(warnings[0].message, "AI 新闻源抓取失败");
    EXPECT_EQ(warnings[0].fields.at("source"), "Google Research");

    // Every feed failing or empty, and a plain-http address elsewhere than this machine.
    std::vector<AiNewsFeed> none = {{"OpenAI", feeds.url("/google")},
                                    {"Google Research", feeds.url("/nothing")},
                                    {"MIT News", "http://news.example/feed"},
                                    {"Hugging Face", feeds.url("/empty")}};
    feeds.set("/empty", {200, "<rss><channel><title>x</title></channel></rss>"});
    auto failed = run(runtime, get_ai_news(runtime, none));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "固定 AI 新闻源暂时都不可用");
}

class AiNewsSetting : public tarvex::testing::DatabaseTest {
protected:
    AiNewsSetting() : DatabaseTest("tarvex-ai-news-setting") {}
};

TEST_F(AiNewsSetting, DefaultsInSourceOrderAndOnlySafeAddresses)
{
    auto read = run(runtime, config::read_market_settings(*engine));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->ai_news_feeds, config::default_ai_news_feed_urls());
    EXPECT_TRUE(read->ai_news_feeds[0].find("openai") != std::string::npos);
    EXPECT_TRUE(read->ai_news_feeds[3].find("huggingface") != std::string::npos);

    exec("INSERT INTO node_config (node_id, config) VALUES ('__markets__', ?)", {R"({"mcp_registry_url": null})"});
    read = run(runtime, config::read_market_settings(*engine));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->ai_news_feeds, config::default_ai_news_feed_urls()) << "a missing member gives the default";

    struct Case {
        std::string feeds;
        bool accepted;
    };
    Case const cases[] = {
        {R"(["http://127.0.0.1:1/a/", "https://b.example/feed", "http://localhost:2", "http://[::1]:3/x"])", true},
        {R"(["http://127.0.0.1:1/a", "http://b.example/feed", "https://c", "https://d"])", false},
        {R"(["https://a", "https://b", "https://c"])", false},
        {R"(["https://a", "https://b", "https://c", 4])", false},
        {R"({"OpenAI": "https://a"})", false},
    };
    for (auto const& c : cases) {
        exec("UPDATE node_config SET config = ? WHERE node_id = '__markets__'", {R"({"ai_news_feeds": )" + c.feeds + "}"});
        auto settings = run(runtime, config::read_market_settings(*engine));
        ASSERT_EQ(settings.has_value(), c.accepted) << c.feeds;
        if (settings) {
            EXPECT_EQ(settings->ai_news_feeds[0], "http://127.0.0.1:1/a/") << "kept as written";
        }
    }
}

} // namespace
} // namespace tarvex::hot_content
