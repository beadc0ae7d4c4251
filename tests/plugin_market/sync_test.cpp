// The sync, the detail and the icons against a fake code-hosting service on the loopback.

#include <chrono>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "installed_plugins/plugin_paths.hpp"
#include "market_fixture.hpp"
#include "plugin_market/market_paths.hpp"
#include "plugin_market/market_snapshot.hpp"
#include "plugin_market/market_sync.hpp"
#include "plugin_market/market_views.hpp"
#include "support/capture_log.hpp"
#include "support/files.hpp"
#include "support/linear_cost.hpp"
#include "support/tar_fixture.hpp"
#include "support/temp_database.hpp"

namespace tarvex::plugin_market {
namespace {

namespace fs = std::filesystem;
using testing::FakeCodeHost;

std::size_t count_message(testing::CaptureLog const& log, std::string_view message)
{
    auto events = log.events();
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](auto const& event) { return event.message == message; }));
}

bool has_error(testing::CaptureLog const& log, std::string_view text)
{
    for (auto const& event : log.events())
        if (auto found = event.fields.find("error"); found != event.fields.end() && found->second == text)
            return true;
    return false;
}

std::string read_all(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class MarketService : public ::testing::Test {
protected:
    Runtime runtime_{2, 1};
    testing::TempDirectory temp_{"tarvex-market-sync"};
    FakeCodeHost host_;

    fs::path data() const { return temp_.path(); }
    fs::path snapshot_file() const { return plugin_market_snapshot_path(data()); }
    Result<PluginMarketSyncResult> sync(bool force)
    {
        return testing::run(runtime_, sync_plugin_market(runtime_, data(), force, host_.settings()));
    }
    // A snapshot as an earlier sync left it, at the given age and schema.
    void seed(std::chrono::seconds age, std::uint32_t schema = 2, std::optional<std::string> etag = "\"e1\"")
    {
        ASSERT_TRUE(sync(true));
        auto snapshot = load_plugin_market_snapshot(data());
        snapshot->schema_version = schema;
        snapshot->etag = std::move(etag);
        snapshot->synced_at = format_rfc3339_utc(
            std::chrono::time_point_cast<UtcTime::duration>(std::chrono::system_clock::now()) - age,
            UtcDesignator::ZeroOffset);
        ASSERT_TRUE(write_plugin_json_atomically(snapshot_file(), *snapshot));
    }
};

TEST_F(MarketService, AFirstSyncBuildsAndStoresTheCatalogue)
{
    auto result = sync(false);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result->changed);
    EXPECT_FALSE(result->warning);
    EXPECT_EQ(result->plugin_count, 3u);
    EXPECT_EQ(result->source, "https://example.test/acme/plugins");
    EXPECT_EQ(result->commit, testing::fixture_commit);
    auto requests = host_.cloud().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("user-agent"), "Tarvex Codex plugin market");
    EXPECT_EQ(requests[0].header("if-none-match"), "");
    EXPECT_EQ(requests[1].target, "/repos/acme/plugins/tarball/" + std::string(testing::fixture_commit));
    EXPECT_EQ(requests[1].header("user-agent"), "Tarvex Codex plugin installer");
    auto stored = load_plugin_market_snapshot(data());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->etag, "\"e1\"");
    EXPECT_EQ(stored->upstream_updated_at, "2026-12-01T00:00:00Z");
    EXPECT_TRUE(stored->synced_at.ends_with("+00:00"));
    auto const json = to_json(*result);
    EXPECT_EQ(json.begin().key(), "changed");
    EXPECT_TRUE(json["warning"].is_null());
}

TEST_F(MarketService, EachAnswerOfTheServiceWithAndWithoutASnapshot)
{
    struct Case {
        std::string name;
        std::function<void(FakeCodeHost&)> serve;
        bool changed;              // with a snapshot
        std::string_view warning;  // with a snapshot; empty: none
        std::string_view failure;  // without one
        bool rewrites;             // the file changes with a snapshot
    };
    auto big = [](FakeCodeHost& host) {
        host.commit = "new";
        testing::CloudAnswer answer{200, "x"};
        answer.declared_length = 209'715'201;
        host.archive = answer;
    };
    auto linked = [](FakeCodeHost& host) {
        host.commit = "new";
        auto bytes = test::make_tar_gz({{.path = "top/x", .kind = test::TarKind::Symlink, .link = "/etc/passwd"}});
        host.archive = testing::CloudAnswer{200, std::string(reinterpret_cast<char const*>(bytes.data()), bytes.size())};
    };
    auto invalid = [](FakeCodeHost& host) {
        host.commit = "new";
        host.files_.erase(".agents/plugins/marketplace.json");
    };
    std::vector<Case> const cases = {
        {"same commit", [](FakeCodeHost& host) { host.etag = "\"e2\""; }, false, "", "", true},
        {"not modified", [](FakeCodeHost& host) { host.not_modified = true; }, false, "", "", true},
        {"new commit", [](FakeCodeHost& host) { host.commit = "fedcba"; host.date.reset(); }, true, "", "", true},
        {"lookup 500", [](FakeCodeHost& host) { host.lookup_status = 500; }, false, "查询官方插件版本失败: ",
         "查询官方插件版本失败: ", false},
        {"lookup unreadable", [](FakeCodeHost& host) { host.lookup_body = R"({"sha":"x","commit":{}})"; }, false,
         "解析官方插件版本失败: missing field `committer`", "解析官方插件版本失败: ", false},
        {"archive over 200 MiB", big, false, "官方插件仓库超过下载安全上限", "官方插件仓库超过下载安全上限", false},
        {"archive with a link", linked, false, "插件市场归档包含符号链接或硬链接", "插件市场归档包含符号链接或硬链接", false},
        {"marketplace invalid", invalid, false, "官方插件仓库缺少 .agents/plugins/marketplace.json",
         "官方插件仓库缺少 .agents/plugins/marketplace.json", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(plugin_market_dir(data()));
        host_.set([](FakeCodeHost& host) { host.reset(); });
        ASSERT_TRUE(sync(true));
        auto const before = read_all(snapshot_file());
        host_.set(c.serve);
        auto const downloads = host_.downloads();
        auto with = sync(true);
        ASSERT_TRUE(with) << with.error().message();
        EXPECT_EQ(with->changed, c.changed);
        if (c.warning.empty()) {
            EXPECT_FALSE(with->warning);
        } else {
            EXPECT_TRUE(with->warning && with->warning->starts_with(c.warning)) << with->warning.value_or("none");
        }
        EXPECT_EQ(read_all(snapshot_file()) != before, c.rewrites);
        if (c.name == "same commit" || c.name == "not modified") {
            EXPECT_EQ(host_.downloads(), downloads);
        }
        if (c.name == "not modified") {
            auto snapshot = load_plugin_market_snapshot(data());
            EXPECT_EQ(snapshot->etag, "\"e1\"");
            EXPECT_EQ(host_.cloud().requests().back().header("if-none-match"), "\"e1\"");
        }
        if (c.name == "new commit") {
            EXPECT_FALSE(load_plugin_market_snapshot(data())->upstream_updated_at);
            EXPECT_EQ(with->commit, "fedcba");
        }

        fs::remove_all(plugin_market_dir(data()));
        auto without = sync(true);
        if (c.failure.empty()) {
            EXPECT_TRUE(without) << without.error().message();
        } else {
            ASSERT_FALSE(without);
            EXPECT_TRUE(without.error().message().starts_with(c.failure)) << without.error().message();
            EXPECT_FALSE(fs::exists(snapshot_file()));
        }
    }
}

TEST_F(MarketService, AFreshSnapshotAnswersWithoutAskingUnlessForced)
{
    seed(std::chrono::hours(1));
    auto const asked = host_.cloud().requests().size();
    auto const bytes = read_all(snapshot_file());
    auto fresh = sync(false);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->changed);
    EXPECT_EQ(host_.cloud().requests().size(), asked);
    EXPECT_EQ(read_all(snapshot_file()), bytes);
    ASSERT_TRUE(sync(true));
    EXPECT_EQ(host_.cloud().requests().size(), asked + 1); // the forced lookup, no download

    for (auto age : {std::chrono::seconds(86'400), std::chrono::seconds(-3600)}) {
        seed(age);
        auto const before = host_.lookups();
        ASSERT_TRUE(sync(false));
        EXPECT_EQ(host_.lookups(), before + 1) << age.count();
    }
}

TEST_F(MarketService, AnOldSchemaSendsNoETagAndDownloadsAgain)
{
    seed(std::chrono::hours(1), 1);
    host_.set([](FakeCodeHost& host) { host.not_modified = true; });
    auto const downloads = host_.downloads();
    auto result = sync(false);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result->changed);
    EXPECT_EQ(host_.downloads(), downloads + 1);
    EXPECT_EQ(host_.cloud().requests()[host_.cloud().requests().size() - 2].header("if-none-match"), "");

    // A 304 to a request that sent no ETag, with nothing to answer from.
    fs::remove_all(plugin_market_dir(data()));
    host_.set([](FakeCodeHost& host) { host.always_not_modified = true; });
    auto unanswerable = sync(true);
    ASSERT_FALSE(unanswerable);
    EXPECT_EQ(unanswerable.error().message(), "GitHub 返回未修改，但本机没有市场快照");
}

TEST_F(MarketService, AnETagWithAByteOutsidePrintableAsciiIsNotKept)
{
    host_.set([](FakeCodeHost& host) { host.etag = "\"caf\xC3\xA9\""; });
    ASSERT_TRUE(sync(true));
    EXPECT_FALSE(load_plugin_market_snapshot(data())->etag);
}

TEST_F(MarketService, DetailFetchesManifestAndReadmeAtThePinnedCommit)
{
    ASSERT_TRUE(sync(true));
    std::string utf16 = "\xFF\xFE";
    for (char c : std::string("# Ready"))
        utf16 += std::string{c, '\0'};
    testing::CloudAnswer readme{200, utf16};
    readme.content_type = "text/plain; charset=windows-1252";
    host_.set([&](FakeCodeHost& host) { host.raw["plugins/ready/README.md"] = readme; });
    auto detail = testing::run(runtime_, plugin_market_get_detail(runtime_, data(), "ready", host_.settings()));
    ASSERT_TRUE(detail) << detail.error().message();
    EXPECT_EQ(detail->readme, "# Ready"); // the byte-order mark decides over the named charset
    EXPECT_EQ(detail->manifest["name"], "ready");
    EXPECT_EQ(host_.cloud().requests().back().header("user-agent"), "Tarvex Codex plugin detail");

    host_.set([](FakeCodeHost& host) {
        host.raw["plugins/ready/README.md"] = {404, ""};
        host.raw["plugins/ready/readme.md"] = {200, "lower"};
    });
    detail = testing::run(runtime_, plugin_market_get_detail(runtime_, data(), "ready@official", host_.settings()));
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->readme, "lower");

    host_.set([](FakeCodeHost& host) { host.raw["plugins/ready/readme.md"] = {404, ""}; });
    detail = testing::run(runtime_, plugin_market_get_detail(runtime_, data(), "ready", host_.settings()));
    ASSERT_TRUE(detail);
    EXPECT_FALSE(detail->readme);

    host_.set([](FakeCodeHost& host) {
        host.raw["plugins/ready/README.md"] = {200, std::string((2 << 20) + 1, 'x')};
    });
    detail = testing::run(runtime_, plugin_market_get_detail(runtime_, data(), "ready", host_.settings()));
    ASSERT_FALSE(detail);
    EXPECT_EQ(detail.error().message(), "插件详情内容超过 2 MB 安全上限");

    host_.set([](FakeCodeHost& host) { host.raw["plugins/ready/.codex-plugin/plugin.json"] = {404, ""}; });
    auto const before = host_.cloud().requests().size();
    detail = testing::run(runtime_, plugin_market_get_detail(runtime_, data(), "ready", host_.settings()));
    ASSERT_FALSE(detail);
    EXPECT_TRUE(detail.error().message().starts_with("读取插件 manifest 失败: ")) << detail.error().message();
    EXPECT_EQ(host_.cloud().requests().size(), before + 1); // no README request
    EXPECT_EQ(testing::run(runtime_, plugin_market_get_detail(runtime_, data(), "x", host_.settings())).error().message(),
              "插件市场没有找到 x");
}

// A manifest near the 2 MB bound, of many members, is answered in a fraction of a second and in
// the file's member order.
// A manifest is kept in its file's member order: 30 times the members cost about 30 times as
// much to read, where a reader that looks each new key up among those before it costs their square.
TEST_F(MarketService, ADetailOfManyMembersCostsItsLength)
{
    ASSERT_TRUE(sync(true));
    // Members named from the top down, so that the file's order is not the keys' byte order.
    auto const manifest_of = [](std::string const& name, std::size_t members) {
        std::string manifest = R"({"name":")" + name + '"';
        for (std::size_t member = 1; member <= members; ++member)
            manifest += ",\"m" + std::to_string(1'000'000 - member) + "\":\"value\"";
        return manifest + "}";
    };
    std::size_t const large_members = 30'000;
    auto const small = manifest_of("ready", large_members / test::cost_scale);
    auto const large = manifest_of("needs", large_members);
    ASSERT_LT(large.size(), max_detail_body_bytes);
    host_.set([&](FakeCodeHost& host) {
        host.raw["plugins/ready/.codex-plugin/plugin.json"] = {200, small};
        host.raw["plugins/needs/.codex-plugin/plugin.json"] = {200, large};
    });
    auto const detail_of = [&](std::string const& plugin) {
        return testing::run(runtime_, plugin_market_get_detail(runtime_, data(), plugin, host_.settings()));
    };
    auto detail = detail_of("needs");
    ASSERT_TRUE(detail) << detail.error().message();
    ASSERT_EQ(detail->manifest.size(), large_members + 1);
    EXPECT_EQ(detail->manifest.begin().key(), "name");
    EXPECT_EQ(std::next(detail->manifest.begin()).key(), "m999999") << "the file's order, not byte order";
    EXPECT_EQ(detail->manifest.dump(), large);
    // The detail is read on the runtime's threads, over a local connection.
    auto const best = test::alternate_best([&] { EXPECT_TRUE(detail_of("ready")); }, [&] { EXPECT_TRUE(detail_of("needs")); },
                                           test::CostClock::Wall);
    EXPECT_LT(best.ratio(), test::linear_ratio_bound)
        << best.small << " s for " << small.size() << " bytes, " << best.large << " s for " << large.size();
}

TEST(IconValidation, RefusesActiveSvgContentAndMislabelledRasters)
{
    struct Case {
        std::string_view bytes;
        std::string_view type;
        bool accepted;
    };
    Case const cases[] = {
        {"<svg><script>x</script></svg>", "image/svg+xml", false},
        {"<svg><SCRIPT>x</SCRIPT></svg>", "image/svg+xml", false},
        {"<svg><a href=\"JavaScript:x\"/></svg>", "image/svg+xml", false},
        {"<svg onload =\"x()\"/>", "image/svg+xml", false},
        {"<svg onclick=\"x()\"/>", "image/svg+xml", false},
        {"<svg OnError\n= \"x()\"/>", "image/svg+xml", false},
        {"<svg><foreignObject/></svg>", "image/svg+xml", false},
        {"<svg><iframe/></svg>", "image/svg+xml", false},
        {"<svg><embed/></svg>", "image/svg+xml", false},
        {"<svg><object/></svg>", "image/svg+xml", false},
        {"<svg><use xlink:href=\"http://x/y.svg#a\"/></svg>", "image/svg+xml", false},
        {"<svg><use href='https://x'/></svg>", "image/svg+xml", false},
        {"<svg><use xlink:href=\"#shape\"/></svg>", "image/svg+xml", true},
        {"<svg><image href=\"data:image/png;base64,AAAA\"/></svg>", "image/svg+xml", true},
        {"<svg version=\"1.1\"><text>button = one</text></svg>", "image/svg+xml", true},
        {"<svg>\xFF</svg>", "image/svg+xml", false},
        {"\x89PNG\r\n\x1a\n<script>", "image/png", true}, // the scan is for SVG only
        {"\x89PNG\r\n\x1a\n", "image/jpeg", false},
        {"<svg/>", "image/png", false},
        {"", "image/png", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(!validate_plugin_icon(c.bytes, c.type), c.accepted) << c.bytes;
    EXPECT_EQ(validate_plugin_icon("<svg onload=x/>", "image/svg+xml"), "插件 SVG 图标包含不可执行的活动内容");
    EXPECT_EQ(validate_plugin_icon(std::string(max_icon_bytes + 1, 'x'), "image/svg+xml"), "插件图标为空或超过 2 MB 安全上限");

    EXPECT_EQ(icon_media_type("./a/ICON.PNG")->media_type, "image/png");
    EXPECT_EQ(icon_media_type("a.jpeg")->extension, "jpg");
    EXPECT_FALSE(icon_media_type("a.gif"));
    EXPECT_FALSE(icon_media_type(".png"));
}

TEST_F(MarketService, IconsAreValidatedCachedAndServedAsDataUrls)
{
    ASSERT_TRUE(sync(true));
    testing::CaptureLog log;
    auto icons = testing::run(runtime_, plugin_market_get_icons(runtime_, data(), {"ready@official", "needs@official",
                                                                                   "blocked@official", "nobody", "ready@official"},
                                                                host_.settings()));
    ASSERT_TRUE(icons) << icons.error().message();
    ASSERT_EQ(icons->size(), 1u);
    EXPECT_EQ(icons->at("ready@official"), "data:image/png;base64," + base64_encode(testing::fixture_png));
    EXPECT_EQ(count_message(log, "official plugin icon unavailable"), 2u);
    EXPECT_TRUE(has_error(log, "插件 SVG 图标包含不可执行的活动内容"));
    auto cached = fs::directory_iterator(plugin_icon_cache_dir(data()));
    ASSERT_NE(cached, fs::directory_iterator());
    EXPECT_TRUE(cached->path().filename().string().ends_with(".png"));
    EXPECT_EQ(cached->path().filename().string().size(), 64u + 4u);

    auto const asked = host_.cloud().requests().size();
    auto again = testing::run(runtime_, plugin_market_get_icons(runtime_, data(), {"ready@official"}, host_.settings()));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *icons);
    EXPECT_EQ(host_.cloud().requests().size(), asked); // a cache hit sends nothing

    // The cache is written without a sync: an icon a crash left empty is fetched again.
    auto const cached_file = cached->path();
    { std::ofstream(cached_file, std::ios::binary | std::ios::trunc); }
    auto refetched = testing::run(runtime_, plugin_market_get_icons(runtime_, data(), {"ready@official"}, host_.settings()));
    ASSERT_TRUE(refetched);
    EXPECT_EQ(*refetched, *icons);
    EXPECT_GT(host_.cloud().requests().size(), asked);
    EXPECT_EQ(tarvex::testing::read_file(cached_file), testing::fixture_png);
}

TEST_F(MarketService, IconsRefuseOversizeAndMislabelledBodiesAndRunInBatches)
{
    // Twenty plugins whose logos are PNG: one too large, one an SVG named ".png", the rest fine.
    auto& files = host_.files_;
    std::string plugins;
    for (int i = 0; i < 20; ++i) {
        auto name = "p" + std::to_string(i);
        plugins += std::string(plugins.empty() ? "" : ",") + R"({"name":")" + name +
                   R"(","source":{"source":"local","path":"plugins/)" + name +
                   R"("},"policy":{"installation":"A","authentication":"B"},"category":"c"})";
        files["plugins/" + name + "/.codex-plugin/plugin.json"] =
            R"({"name":")" + name + R"(","version":"1","description":"d","author":{"name":"a"},"license":"MIT",)"
            R"("interface":{"displayName":")" + name + R"(","shortDescription":"s","category":"c","logo":"i.png"}})";
        files["plugins/" + name + "/skills/s/SKILL.md"] = "";
        files["plugins/" + name + "/i.png"] = std::string(testing::fixture_png);
    }
    files["plugins/p3/i.png"] = std::string(max_icon_bytes + 1, 'x');
    files["plugins/p4/i.png"] = "<svg/>";
    // An icon of the largest size, served gzip-encoded: the encoding of bytes that do not compress
    // is longer than the icon, and only what it decodes to counts.
    std::string largest(testing::fixture_png);
    std::mt19937 random(5);
    while (largest.size() < max_icon_bytes)
        largest.push_back(static_cast<char>(random()));
    host_.raw["plugins/p5/i.png"] = testing::CloudAnswer{200, tarvex::test::gzip_of(largest), {}, {}, "image/png", {"Content-Encoding: gzip"}};
    files[".agents/plugins/api_marketplace.json"] = R"({"name":"api","plugins":[)" + plugins + "]}";
    ASSERT_TRUE(sync(true));
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i)
        ids.push_back("p" + std::to_string(i) + "@api");
    testing::CaptureLog log;
    auto icons = testing::run(runtime_, plugin_market_get_icons(runtime_, data(), ids, host_.settings()));
    ASSERT_TRUE(icons) << icons.error().message();
    EXPECT_EQ(icons->size(), 18u);
    EXPECT_FALSE(icons->contains("p3@api"));
    EXPECT_FALSE(icons->contains("p4@api"));
    ASSERT_TRUE(icons->contains("p5@api"));
    EXPECT_EQ(icons->at("p5@api"), "data:image/png;base64," + base64_encode(largest));
    EXPECT_TRUE(has_error(log, "插件图标超过 2 MB 安全上限"));
    EXPECT_TRUE(has_error(log, "插件图标内容与声明格式不一致"));
}

} // namespace
} // namespace tarvex::plugin_market
