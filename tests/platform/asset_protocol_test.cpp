// Serving the embedded front-end: path fall-backs, the policy rewrite with fresh nonces,
// damaged streams, content types, and the table generated from the real frontend/dist.

#include <brotli/encode.h>
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "app/context/assets.hpp"
#include "core/crypto.hpp"
#include "platform/shell/asset_protocol.hpp"
#include "support/capture_log.hpp"

namespace tarvex {
namespace {

using shell::AssetResponse;
using shell::HashSourceKind;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::uint8_t> brotli(std::string_view text)
{
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<std::uint8_t const*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

std::string text_of(std::vector<std::uint8_t> const& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Builds generated-style tables in memory: one blob, sorted keys, offsets into the blob.
class TestTables {
public:
    // Stored bytes may be given raw (to plant a damaged stream).
    void add(std::string key, std::string_view content) { stored_[std::move(key)] = brotli(content); }
    void add_stored(std::string key, std::vector<std::uint8_t> stored) { stored_[std::move(key)] = std::move(stored); }
    // An entry kept as it is, without compression.
    void add_as_is(std::string key, std::vector<std::uint8_t> bytes)
    {
        as_is_.insert(key);
        stored_[std::move(key)] = std::move(bytes);
    }
    // The MIME type an entry's table records, as the embed tool writes it.
    void set_type(std::string const& key, std::string type) { types_[key] = std::move(type); }
    void add_script_hash(std::string hash) { script_hashes_.push_back(std::move(hash)); }

    app::EmbeddedAssetProvider provider()
    {
        blob_.clear();
        keys_.clear();
        entries_.clear();
        keys_.reserve(stored_.size());
        for (auto const& [key, bytes] : stored_) {
            keys_.push_back(key);
            auto const encoding = as_is_.contains(key) ? app::AssetEncoding::Identity : app::AssetEncoding::Brotli;
            auto const type = types_.find(key);
            entries_.push_back({keys_.back(), blob_.size(), bytes.size(), encoding,
                                type == types_.end() ? std::string_view() : std::string_view(type->second)});
            blob_.insert(blob_.end(), bytes.begin(), bytes.end());
        }
        hash_views_.assign(script_hashes_.begin(), script_hashes_.end());
        page_sources_ = {{HashSourceKind::Script, "'sha256-page-own='"}};
        pages_ = {{"/index.html", page_sources_}};
        return app::EmbeddedAssetProvider({entries_, blob_, hash_views_, pages_});
    }

private:
    std::map<std::string, std::vector<std::uint8_t>> stored_;
    std::set<std::string> as_is_;
    std::map<std::string, std::string> types_;
    std::vector<std::string> script_hashes_;
    std::vector<std::uint8_t> blob_;
    std::vector<std::string> keys_;
    std::vector<app::EmbeddedAssetEntry> entries_;
    std::vector<std::string_view> hash_views_;
    std::vector<app::EmbeddedHashSource> page_sources_;
    std::vector<app::EmbeddedPageHashes> pages_;
};

constexpr std::string_view entry_page =
    "<!doctype html><html><head>"
    "<style nonce=\"__TARVEX_STYLE_NONCE__\">body{}</style>"
    "<script nonce=\"__TARVEX_SCRIPT_NONCE__\">1</script>"
    "<style nonce=\"__TARVEX_STYLE_NONCE__\">p{}</style>"
    "</head><body>entry</body></html>";

constexpr std::string_view policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; object-src 'none'";

class AssetProtocolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tables_.add("/index.html", entry_page);
        tables_.add("/about.html", "<p>about</p>");
        tables_.add("/docs/index.html", "<p>docs</p>");
        tables_.add("/assets/app.js", "export const answer = 42;\n");
        tables_.add("/assets/app.js.map", "{\"version\":3,\"sources\":[\"app.ts\"]}");
        tables_.add_script_hash("'sha256-first='");
        tables_.add_script_hash("'sha256-second='");
    }

    AssetResponse serve(std::string_view path, std::optional<std::string_view> csp = policy)
    {
        auto provider = tables_.provider();
        return shell::serve_asset(provider, csp, path);
    }

    TestTables tables_;
};

TEST_F(AssetProtocolTest, RequestPathsResolveThroughTheFallbacks)
{
    struct Case {
        std::string_view path;
        std::string_view body_part;
    };
    Case const cases[] = {
        {"/", "entry"},
        {"", "entry"},
        {"/about", "about"},
        {"/about.html", "about"},
        {"/docs/", "docs"},
        {"/docs", "docs"},
        {"/settings", "entry"},
        {"/INDEX.HTML", "entry"},         // keys are case-sensitive: only the last fall-back finds it
        {"/assets/app%2Ejs", "answer"},   // percent-escapes are decoded
        {"/assets/app.js/", "answer"},    // one trailing slash is dropped
        {"/assets/app%zz.js", "entry"},   // a broken escape is no key
    };
    for (auto const& c : cases) {
        auto response = serve(c.path);
        EXPECT_EQ(response.status, 200) << c.path;
        EXPECT_THAT(text_of(response.body), HasSubstr(std::string(c.body_part))) << c.path;
    }
}

TEST_F(AssetProtocolTest, EachFallbackIsLoggedWithTheNameTriedNext)
{
    testing::CaptureLog log;
    auto response = serve("/settings");
    ASSERT_EQ(response.status, 200);
    std::vector<std::pair<std::string, std::string>> tried;
    for (auto const& event : log.events())
        if (event.level == log::Level::Debug)
            tried.emplace_back(event.fields.at("path"), event.fields.at("next"));
    std::vector<std::pair<std::string, std::string>> const expected{
        {"/settings", "/settings.html"},
        {"/settings.html", "/settings/index.html"},
        {"/settings/index.html", "/index.html"},
    };
    EXPECT_EQ(tried, expected);
}

TEST_F(AssetProtocolTest, NothingFoundIsAPlainText500)
{
    TestTables bare;
    bare.add("/assets/app.js", "1");
    auto provider = bare.provider();
    testing::CaptureLog log;
    auto response = shell::serve_asset(provider, policy, "/missing");
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.content_type, "text/plain");
    EXPECT_THAT(text_of(response.body), HasSubstr("/missing"));
    EXPECT_FALSE(response.content_security_policy);
    bool logged = false;
    for (auto const& event : log.events())
        logged = logged || event.level == log::Level::Error;
    EXPECT_TRUE(logged);
}

// The nonces written into the page, in page order, by attribute kind.
std::vector<std::string> nonces_in(std::string const& page, std::string_view tag)
{
    std::vector<std::string> nonces;
    std::regex const pattern("<" + std::string(tag) + " nonce=\"([0-9]+)\"");
    for (std::sregex_iterator it(page.begin(), page.end(), pattern), end; it != end; ++it)
        nonces.push_back((*it)[1].str());
    return nonces;
}

TEST_F(AssetProtocolTest, PagesGetFreshNoncesInPageAndHeaderAlike)
{
    auto first = serve("/");
    auto second = serve("/");
    ASSERT_TRUE(first.content_security_policy && second.content_security_policy);

    auto const page = text_of(first.body);
    EXPECT_THAT(page, Not(HasSubstr("__TARVEX_")));
    auto const styles = nonces_in(page, "style");
    auto const scripts = nonces_in(page, "script");
    ASSERT_EQ(styles.size(), 2u);
    ASSERT_EQ(scripts.size(), 1u);

    auto directives = shell::parse_policy(*first.content_security_policy);
    // Existing sources stay first; nonces follow in page order, then the hash sources.
    EXPECT_EQ(directives["style-src"], (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-" + styles[0] + "'",
                                                                 "'nonce-" + styles[1] + "'"}));
    EXPECT_EQ(directives["script-src"],
              (std::vector<std::string>{"'self'", "'nonce-" + scripts[0] + "'", "'sha256-first='", "'sha256-second='",
                                        "'sha256-page-own='"}));
    EXPECT_EQ(directives["default-src"], std::vector<std::string>{"'self'"});
    EXPECT_EQ(directives["img-src"], (std::vector<std::string>{"'self'", "data:"}));
    EXPECT_EQ(directives["object-src"], std::vector<std::string>{"'none'"});
    EXPECT_EQ(directives.size(), 5u);

    auto const again = nonces_in(text_of(second.body), "style");
    ASSERT_EQ(again.size(), 2u);
    EXPECT_NE(again[0], styles[0]);
    EXPECT_THAT(*second.content_security_policy, HasSubstr("'nonce-" + again[0] + "'"));
    EXPECT_THAT(*second.content_security_policy, Not(HasSubstr(styles[0])));
}

TEST_F(AssetProtocolTest, WithoutAPolicyPagesGoOutUnchanged)
{
    auto response = serve("/", std::nullopt);
    EXPECT_EQ(text_of(response.body), entry_page);
    EXPECT_FALSE(response.content_security_policy);
}

TEST_F(AssetProtocolTest, OtherAssetsGoOutAsStoredWithoutPolicy)
{
    auto map = serve("/assets/app.js.map");
    EXPECT_EQ(text_of(map.body), "{\"version\":3,\"sources\":[\"app.ts\"]}");
    EXPECT_EQ(map.content_type, "application/json");
    EXPECT_FALSE(map.content_security_policy);

    auto script = serve("/assets/app.js");
    EXPECT_EQ(script.content_type, "text/javascript");
    EXPECT_FALSE(script.content_security_policy);
}

TEST_F(AssetProtocolTest, DamagedStreamsAreMissingAssets)
{
    auto good = brotli("export default 1;");
    auto truncated = std::vector<std::uint8_t>(good.begin(), good.end() - 2);
    auto trailing = good;
    trailing.push_back(0x42);
    tables_.add_stored("/assets/garbage.js", {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11});
    tables_.add_stored("/assets/truncated.js", truncated);
    tables_.add_stored("/assets/trailing.js", trailing);
    tables_.add_stored("/assets/empty.js", {});
    auto provider = tables_.provider();
    for (auto key : {"/assets/garbage.js", "/assets/truncated.js", "/assets/trailing.js", "/assets/empty.js"}) {
        EXPECT_FALSE(provider.get(key)) << key;
        // Served like an unknown key: the entry page answers.
        auto response = shell::serve_asset(provider, policy, key);
        EXPECT_THAT(text_of(response.body), HasSubstr("entry")) << key;
    }
}

// Bytes that are no Brotli stream, kept as they are, go out byte for byte; a Brotli entry
// beside them is still decoded.
TEST_F(AssetProtocolTest, EntriesStoredAsTheyAreGoOutByteForByte)
{
    std::vector<std::uint8_t> const font{'O', 'T', 'T', 'O', 0x00, 0x0a, 0x00, 0x80, 0xde, 0xad, 0xbe, 0xef};
    tables_.add_as_is("/assets/face.otf", font);
    tables_.add_as_is("/assets/empty.woff2", {});
    auto provider = tables_.provider();
    auto served = shell::serve_asset(provider, policy, "/assets/face.otf");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, font);
    EXPECT_FALSE(served.content_security_policy);
    auto empty = provider.get("/assets/empty.woff2");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(text_of(serve("/assets/app.js").body), "export const answer = 42;\n");
}

TEST_F(AssetProtocolTest, LargeAssetsRoundTripThroughTheChunkedDecoder)
{
    std::string big;
    for (int i = 0; big.size() < 300 * 1024; ++i)
        big += "line " + std::to_string(i * 7919) + "\n";
    tables_.add("/assets/big.txt", big);
    auto provider = tables_.provider();
    auto bytes = provider.get("/assets/big.txt");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(text_of(*bytes), big);
}

// A type the table records is served as it stands; an entry without one is decided from its
// name and bytes when it is served.
TEST_F(AssetProtocolTest, ATypeRecordedInTheTableIsServedWithoutLookingAtTheBytes)
{
    std::string const png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
    tables_.add("/assets/recorded.bin", png);
    tables_.set_type("/assets/recorded.bin", "application/x-recorded");
    tables_.add("/assets/unrecorded.bin", png);
    tables_.set_type("/about.html", "text/x-recorded-page");
    struct Case {
        std::string_view path;
        std::string_view type;
    };
    Case const cases[] = {
        {"/assets/recorded.bin", "application/x-recorded"},
        {"/assets/unrecorded.bin", "image/png"},
        {"/about", "text/x-recorded-page"}, // the key found through a fall-back decides
        {"/assets/app.js", "text/javascript"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(serve(c.path).content_type, c.type) << c.path;
}

TEST(AssetContentType, LeadingBytesDecideForBinaryDataAndNamesForText)
{
    std::string const png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
    struct Case {
        std::string_view key;
        std::string data;
        std::string_view type;
    };
    Case const cases[] = {
        {"/assets/logo.bin", png, "image/png"},
        {"/assets/logo.png", png, "image/png"},
        {"/assets/index.js", "import './a.js';\nconsole.log(1);\n", "text/javascript"},
        {"/assets/index.css", "body { color: red; }\n", "text/css"},
        {"/index.html", "<!doctype html><html></html>", "text/html"},
        {"/assets/mesh.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", "image/svg+xml"},
        {"/assets/index.js.map", "{\"version\":3}", "application/json"},
        {"/.gitkeep", "", "application/octet-stream"},
    };
    for (auto const& c : cases) {
        auto const bytes = std::span(reinterpret_cast<std::uint8_t const*>(c.data.data()), c.data.size());
        EXPECT_EQ(shell::asset_content_type(c.key, bytes), c.type) << c.key;
    }
}

// The table generated from the real frontend/dist at build time.
TEST(CompiledAssets, ScriptHashesMatchEveryScriptAndTheEntryPageIsServed)
{
    auto provider = app::make_embedded_asset_provider();
    std::set<std::string> expected_hashes;
    std::size_t keys = 0;
    provider->iterate([&](std::string_view key, std::span<std::uint8_t const>) {
        ++keys;
        auto bytes = provider->get(key);
        ASSERT_TRUE(bytes) << key;
        if (key.ends_with(".js"))
            expected_hashes.insert("'sha256-" + base64_encode(sha256(*bytes)) + "'");
    });
    EXPECT_GE(keys, 2u);
    ASSERT_FALSE(expected_hashes.empty());

    std::set<std::string> listed;
    for (auto const& source : provider->hash_sources("/index.html")) {
        EXPECT_EQ(source.kind, HashSourceKind::Script);
        EXPECT_EQ(source.text.size(), 53u);
        listed.insert(source.text);
    }
    EXPECT_EQ(listed, expected_hashes);

    auto response = shell::serve_asset(*provider, policy, "/");
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "text/html");
    auto const page = text_of(response.body);
    EXPECT_THAT(page, HasSubstr("lang=\"zh-CN\""));
    for (auto text : {"登录", "用注册时的邮箱和密码进入 Tarvex", "邮箱", "密码", "忘记密码？", "新用户去注册",
                      "id=\"boot-fallback\"", "id=\"boot-fallback-card\"", "id=\"root\""})
        EXPECT_THAT(page, HasSubstr(text));
    EXPECT_THAT(page, Not(HasSubstr("__TARVEX_")));
    auto const styles = nonces_in(page, "style");
    ASSERT_EQ(styles.size(), 1u);
    auto directives = shell::parse_policy(*response.content_security_policy);
    EXPECT_THAT(directives["style-src"], ::testing::Contains("'nonce-" + styles[0] + "'"));
    for (auto const& hash : expected_hashes)
        EXPECT_THAT(directives["script-src"], ::testing::Contains(hash));

    // The entry module is served as JavaScript, so the page's module script runs.
    auto module = shell::serve_asset(*provider, policy, "/assets/index.js");
    EXPECT_EQ(module.content_type, "text/javascript");
    EXPECT_THAT(text_of(module.body), HasSubstr("show_main_window"));

    // The font the entry page asks for is embedded with the program: OpenType with CFF outlines.
    constexpr std::string_view font_key = "/assets/NotoSansSC-Regular-1QBZ4P5s.otf";
    EXPECT_THAT(page, HasSubstr(std::string(font_key)));
    auto font = shell::serve_asset(*provider, policy, font_key);
    ASSERT_EQ(font.status, 200);
    EXPECT_TRUE(text_of(font.body).starts_with("OTTO"));
}

// Every embedded asset records the type that deciding it from its name and bytes gives, so
// serving one from the table changes no Content-Type.
TEST(CompiledAssets, EveryAssetRecordsTheTypeItsBytesAndNameGive)
{
    auto const tables = app::compiled_asset_tables();
    app::EmbeddedAssetProvider const provider(tables);
    ASSERT_FALSE(tables.entries.empty());
    for (auto const& entry : tables.entries) {
        auto bytes = provider.get(entry.key);
        ASSERT_TRUE(bytes) << entry.key;
        EXPECT_EQ(entry.content_type, shell::asset_content_type(entry.key, *bytes)) << entry.key;
        EXPECT_EQ(shell::serve_asset(provider, std::nullopt, entry.key).content_type, entry.content_type) << entry.key;
    }
}

// The entry page's font is stored as it is served: loading the first screen decodes nothing.
TEST(CompiledAssets, TheEntryFontIsStoredAsItIsServed)
{
    constexpr std::string_view font_key = "/assets/NotoSansSC-Regular-1QBZ4P5s.otf";
    auto provider = app::make_embedded_asset_provider();
    std::optional<std::span<std::uint8_t const>> stored;
    provider->iterate([&](std::string_view key, std::span<std::uint8_t const> bytes) {
        if (key == font_key)
            stored = bytes;
    });
    ASSERT_TRUE(stored);
    auto served = shell::serve_asset(*provider, policy, font_key);
    ASSERT_EQ(served.status, 200);
    EXPECT_GT(served.body.size(), 1'000'000u);
    EXPECT_TRUE(std::ranges::equal(*stored, served.body));
}

// Pages of this process's own mapping in `bytes` that are present (in its page table).
std::size_t present_pages(std::span<std::uint8_t const> bytes)
{
    auto const page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto const first = reinterpret_cast<std::uintptr_t>(bytes.data()) / page;
    auto const last = (reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size() - 1) / page;
    std::vector<std::uint64_t> entries(last - first + 1);
    int const map = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(map, 0);
    auto const wanted = static_cast<ssize_t>(entries.size() * sizeof(std::uint64_t));
    EXPECT_EQ(::pread(map, entries.data(), static_cast<std::size_t>(wanted),
                      static_cast<off_t>(first * sizeof(std::uint64_t))),
              wanted);
    ::close(map);
    // Bit 63 of an entry: the page is present.
    return static_cast<std::size_t>(std::ranges::count_if(entries, [](std::uint64_t entry) { return entry >> 63; }));
}

// Serving the entry font keeps no idle copy of it in the program's memory: the program image's
// pages it was read from are let go (only the partial pages at its two ends may stay).
TEST(CompiledAssets, ServingTheEntryFontLetsGoOfThePagesItWasReadFrom)
{
    constexpr std::string_view font_key = "/assets/NotoSansSC-Regular-1QBZ4P5s.otf";
    auto provider = app::make_embedded_asset_provider();
    std::span<std::uint8_t const> stored;
    provider->iterate([&](std::string_view key, std::span<std::uint8_t const> bytes) {
        if (key == font_key)
            stored = bytes;
    });
    ASSERT_GT(stored.size(), 1'000'000u);
    for (int load = 0; load < 2; ++load) {
        auto served = shell::serve_asset(*provider, policy, font_key);
        ASSERT_EQ(served.body.size(), stored.size());
        EXPECT_TRUE(text_of(served.body).starts_with("OTTO")) << "load " << load;
        EXPECT_LE(present_pages(stored), 2u) << "load " << load;
    }
}

} // namespace
} // namespace tarvex
