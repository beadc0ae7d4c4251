// The plugin market's commands end to end through tarvex-invoke, its address settings pointing
// at a fake code-hosting service: sync, list, icons and detail on a fresh data directory, the
// conditional refresh, and the fallback to the last snapshot when the service is down.

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"
#include "plugin_market/market_fixture.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Each test gets its own fake service and its own data directory. Every start of the program
// within a test uses that same directory, so a later run begins from the snapshot, settings row
// and log the earlier runs left there.
class PluginMarketCommands : public ::testing::Test {
protected:
    // Only the address row is written here and the program is not started, so each test decides
    // what its first start meets.
    void SetUp() override { point_at(host.settings()); }

    // The markets' address row, in place before the first start (the schema creates its table
    // only when missing).
    void point_at(config::MarketSettings const& settings)
    {
        point_markets_at(database(), settings);
    }
    fs::path database() const { return dir.path() / "tarvex.db"; }
    fs::path market() const { return dir.path() / "plugin-market"; }
    fs::path snapshot() const { return market() / "official-snapshot.json"; }

    // plugin_market_list's entries as the answer line writes them, keys in their order.
    std::vector<nlohmann::ordered_json> list_in_written_order()
    {
        // This starts the program once more on the same directory instead of going through run(),
        // whose answers are plain json objects that sort their keys and so lose the written order.
        ProcessOptions options;
        options.args = {"--data-dir", dir.path().string()};
        options.env = env;
        options.env["TARVEX_DIAGNOSTIC_LOG_DIR"] = (dir.path() / "logs").string();
        options.input = command("plugin_market_list").dump() + "\n";
        auto ran = run_process(tarvex_invoke_binary(), options);
        std::vector<nlohmann::ordered_json> entries;
        std::size_t start = 0;
        // Splits the output into lines. When no newline is left, find gives npos and min clamps it
        // to the size: for "a\nb" the second pass takes end 3, parses "b" and sets start to 4,
        // which ends the loop.
        while (start < ran.out.size()) {
            auto end = std::min(ran.out.find('\n', start), ran.out.size());
            // With exceptions switched off, a line that is not JSON becomes a discarded value and
            // is skipped below instead of throwing.
            auto line = nlohmann::ordered_json::parse(ran.out.substr(start, end - start), nullptr, false);
            start = end + 1;
            if (!line.is_discarded() && line.contains("ok"))
                for (auto& entry : line["ok"])
                    entries.push_back(std::move(entry));
        }
        // The count matters to the caller too: its loop over these entries would check nothing if
        // the list came back empty.
        EXPECT_EQ(entries.size(), 3u) << ran.err;
        return entries;
    }

    // The expected number of answers is passed in because a sleep_ms line produces none: six lines
    // that start with a sleep give five answers. The checks here don't stop the test, so callers
    // that index into the answers assert the size again.
    InvokeRun run(std::vector<json> const& lines, std::size_t answers)
    {
        auto result = invoke(dir.path(), lines, env);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.answers.size(), answers) << result.err;
        return result;
    }

    FakeCodeHost host;
    TempDir dir;
    // Built from dir, so it must stay declared after it; members are initialised in declaration
    // order.
    std::map<std::string, std::string> env{{"HOME", (dir.path() / "home").string()},
                                           {"XDG_CONFIG_HOME", (dir.path() / "xdg-config").string()},
                                           {"XDG_STATE_HOME", (dir.path() / "xdg-state").string()},
                                           {"XDG_DATA_HOME", (dir.path() / "xdg-data").string()}};
};

// Compared as a whole vector, so a moved key fails the test just as a missing or added one does.
std::vector<std::string> const entry_keys = {
    "id",          "name",          "displayName",        "version",         "description",  "author",
    "license",     "category",      "homepage",           "repository",      "defaultPrompts", "logo",
    "components",  "skillNames",    "mcpNames",           "contentHash",     "source",       "installationPolicy",
    "authenticationPolicy", "installed", "enabled",       "updateAvailable", "removedUpstream", "installedVersion",
    "installedCommit", "updateNotes", "readiness"};

// Recognises a failure inside a command, whose err is an object with a code. Wrongly typed
// arguments give a plain string instead, so is_object has to be tested before value(), which
// throws on a string.
bool is_fault(json const& answer)
{
    return answer.contains("err") && answer.at("err").is_object() &&
           answer.at("err").value("code", "") == "TVX-CORE-9001";
}

TEST_F(PluginMarketCommands, SyncListIconsAndDetailOnAFreshDataDirectory)
{
    // The start-up's own sync meets a failing lookup first, so the forced command builds the
    // catalogue itself.
    host.set([](FakeCodeHost& fake) {
        fake.failing_lookups = 1;
        // Eight bytes: the mark FF FE, then '#', ' ' and 'R', each followed by a zero byte. The
        // explicit length is needed because the string would otherwise end at the first zero.
        fake.raw["plugins/ready/README.md"] = CloudAnswer{200, std::string("\xFF\xFE#\0 \0R\0", 8)};
    });
    // The sleep gives the start-up sync time to use up the one failing lookup. It has no answer of
    // its own, so index 0 below is the forced sync.
    auto result = run({{{"sleep_ms", 500}},
                       command("plugin_market_sync", {{"force", true}}),
                       command("plugin_market_sync", {{"force", false}}),
                       command("plugin_market_list"),
                       command("plugin_market_get_icons", {{"pluginIds", {"ready@official", "needs@official", "blocked@official"}}}),
                       command("plugin_market_get_detail", {{"pluginId", "ready"}})},
                      5);
    ASSERT_EQ(result.answers.size(), 5u);
    auto const& forced = result.answers[0].at("ok");
    EXPECT_EQ(forced.at("changed"), true);
    EXPECT_TRUE(forced.at("warning").is_null());
    EXPECT_EQ(forced.at("pluginCount"), 3);
    auto const& fresh = result.answers[1].at("ok");
    EXPECT_EQ(fresh.at("changed"), false);
    EXPECT_TRUE(fresh.at("warning").is_null());
    EXPECT_EQ(host.lookups(), 2u); // the failed start-up run and the forced one; the fresh one asked nothing
    // Neither the failed lookup nor the unforced sync fetched the archive.
    EXPECT_EQ(host.downloads(), 1u);

    auto const text = read_text_file(snapshot());
    EXPECT_TRUE(text.starts_with("{\n  "));
    EXPECT_FALSE(text.ends_with("\n"));
    // Writing the snapshot must leave no working files beside it.
    for (auto const& entry : fs::directory_iterator(market())) {
        auto name = entry.path().filename().string();
        EXPECT_FALSE(name.ends_with(".tmp") || name.ends_with(".rollback")) << name;
    }

    auto const& listed = result.answers[2].at("ok");
    ASSERT_EQ(listed.size(), 3u);
    std::vector<std::string> readiness;
    for (auto const& entry : listed)
        readiness.push_back(entry.at("readiness").at("status"));
    // Sorted so that the check doesn't depend on the order in which the market lists its entries.
    std::sort(readiness.begin(), readiness.end());
    EXPECT_EQ(readiness, (std::vector<std::string>{"blocked", "needs_action", "ready"}));
    // The answer line itself, for the order of the keys.
    for (auto const& entry : list_in_written_order()) {
        std::vector<std::string> keys;
        for (auto const& [key, value] : entry.items())
            keys.push_back(key);
        EXPECT_EQ(keys, entry_keys);
    }

    auto const& icons = result.answers[3].at("ok");
    // Three icons were asked for and one comes back: an entry without a usable icon is left out of
    // the answer and does not fail the command.
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_TRUE(icons.at("ready@official").get<std::string>().starts_with("data:image/png;base64,"));
    auto const log = read_text_file(dir.path() / "logs" / "tarvex-diagnostics.log");
    // The start-up run failed with nothing to answer from, and said so once.
    EXPECT_NE(log.find("Codex 插件市场后台同步失败，保留本机最后快照"), std::string::npos);
    EXPECT_NE(log.find("desktop.plugin_market.periodic_sync"), std::string::npos);
    EXPECT_NE(log.find("official plugin icon unavailable"), std::string::npos);
    // The refusal's text is user data to the diagnostics file: only its placeholder is there.
    EXPECT_EQ(log.find("插件 SVG 图标包含不可执行的活动内容"), std::string::npos);
    EXPECT_NE(log.find("error=[REDACTED_USER_DATA]"), std::string::npos);

    auto const& detail = result.answers[4].at("ok");
    // The detail was asked for by the bare name "ready", without "@official", and still finds the
    // entry.
    EXPECT_EQ(detail.at("entry").at("name"), "ready");
    EXPECT_EQ(detail.at("readme"), "# R"); // a UTF-16 README with its mark
    EXPECT_EQ(detail.at("manifest").at("interface").at("displayName"), "Ready Tools");
}

TEST_F(PluginMarketCommands, ANotModifiedAnswerRefreshesTheTimeAndKeepsTheTag)
{
    run({{{"sleep_ms", 300}}, command("plugin_market_sync", {{"force", true}})}, 1);
    auto const before = json::parse(read_text_file(snapshot()));
    host.set([](FakeCodeHost& fake) { fake.not_modified = true; });
    // Taken after the first run, so the difference below counts the second run's lookups alone.
    auto const lookups = host.lookups();
    auto result = run({{{"sleep_ms", 300}}, command("plugin_market_sync", {{"force", true}})}, 1);
    // The start-up run found the snapshot fresh and asked nothing; the forced one asked once.
    EXPECT_EQ(host.lookups(), lookups + 1);
    EXPECT_NE(read_text_file(dir.path() / "logs" / "tarvex-diagnostics.log").find("Codex 插件市场同步完成"),
              std::string::npos);
    ASSERT_EQ(result.answers.size(), 1u);
    EXPECT_EQ(result.answers[0].at("ok").at("changed"), false);
    auto const after = json::parse(read_text_file(snapshot()));
    // The sync time is the one value here that must move; the tag and the entries have to survive
    // an answer that carries no new content.
    EXPECT_NE(after.at("syncedAt"), before.at("syncedAt"));
    EXPECT_EQ(after.at("etag"), before.at("etag"));
    EXPECT_EQ(after.at("entries"), before.at("entries"));
}

TEST_F(PluginMarketCommands, AServiceThatIsDownLeavesTheLastSnapshotInUse)
{
    run({{{"sleep_ms", 300}}, command("plugin_market_sync", {{"force", true}})}, 1);
    auto const bytes = read_text_file(snapshot());
    auto down = host.settings();
    // Port 1 on the loopback address normally has no listener, so the lookup fails quickly and
    // without leaving the machine.
    down.code_hosting_api_base = "http://127.0.0.1:1";
    point_at(down);
    auto result = run({command("plugin_market_sync", {{"force", true}})}, 1);
    ASSERT_EQ(result.answers.size(), 1u);
    auto const& answer = result.answers[0].at("ok");
    // While a snapshot exists, a failed sync still answers ok and carries the reason as a warning.
    EXPECT_TRUE(answer.at("warning").get<std::string>().starts_with("查询官方插件版本失败: ")) << answer.at("warning");
    // Byte equality also covers syncedAt: a failed lookup must not make the old snapshot look
    // fresh.
    EXPECT_EQ(read_text_file(snapshot()), bytes);

    // With the snapshot gone there is nothing to fall back on, so all four commands must fail,
    // even the icon request with an empty list of ids.
    fs::remove_all(market());
    result = run({command("plugin_market_sync", {{"force", true}}), command("plugin_market_list"),
                  command("plugin_market_get_icons", {{"pluginIds", json::array()}}),
                  command("plugin_market_get_detail", {{"pluginId", "ready"}})},
                 4);
    for (auto const& failed : result.answers)
        EXPECT_TRUE(is_fault(failed)) << failed.dump();
    EXPECT_FALSE(fs::exists(snapshot()));
}

TEST_F(PluginMarketCommands, ArgumentsOfTheWrongTypeAreRefusedBeforeTheCommandRuns)
{
    // A number for a string, a string for a list and a string for a boolean; each must be answered
    // with a text, not the coded object is_fault looks for.
    auto result = run({command("plugin_market_get_detail", {{"pluginId", 5}}),
                       command("plugin_market_get_icons", {{"pluginIds", "ready"}}),
                       command("plugin_market_sync", {{"force", "yes"}})},
                      3);
    for (auto const& refused : result.answers)
        EXPECT_TRUE(refused.contains("err") && refused.at("err").is_string()) << refused.dump();
}

} // namespace
} // namespace tarvex::testing
