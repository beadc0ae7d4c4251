// Hot content and the AI news end to end: updates from a fake update host with packages signed
// by the test key, the status, and the news from four fake feeds named by the stored setting.

#include <fstream>

#include <gtest/gtest.h>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"
#include "hot_content/fixture.hpp"
#include "python_runtime/fake_update_host.hpp"
#include "support/files.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using hot_content::HotContentPackageEntry;
using hot_content::testing::entry_for;
using hot_content::testing::entry_json;
using hot_content::testing::hot_content_signer;
using hot_content::testing::notes_archive;
using nlohmann::json;
using python_runtime::testing::FakeHost;

// Runs the built program against a fake update host and compares its JSON answers and the files it
// leaves. A test first sets what the host serves, through `publish` for the manifest and
// `host.set` for archives and feeds, then hands commands to `run`, which starts the program on a
// data directory with the manifest's address in its environment. Runs on one directory share only
// what is on disk, so a later run shows what outlasts a process. Members are built in declaration
// order: `host` needs `runtime`, and `data` needs `dir`.
class HotContentCommands : public ::testing::Test {
protected:
    // `packages` must be a JSON object keyed by package name; an empty one still has to be passed
    // as `json::object()`, since a default `json` is null.
    void publish(json packages, std::string const& min_app_version = "0.5.0")
    {
        host.set("/latest.json", {200, json{{"schema_version", 1},
                                            {"channel", "stable"},
                                            {"min_app_version", min_app_version},
                                            {"packages", std::move(packages)}}
                                           .dump()});
    }
    // The archive of notes 1.2.3, served and listed as `version` (its signature bound to `bound`).
    json notes_listed_as(std::string const& version, std::string const& bound)
    {
        // The archive bytes stay the same whatever `version` says, so a test varies only the
        // listing and the signature's binding. The path stays served for later manifests too.
        host.set("/notes.tar.gz", {200, archive});
        return {{"notes", entry_json(entry_for(archive, "notes", version, host.url("/notes.tar.gz"), "notes", bound))}};
    }
    json run(std::vector<json> const& commands, fs::path const& where)
    {
        auto result = invoke(where, commands, {{"TARVEX_HOT_CONTENT_MANIFEST", host.url("/latest.json")}});
        // A mismatch does not stop the test here; a missing answer then makes the caller's `.at()`
        // throw, which also fails it.
        EXPECT_EQ(result.answers.size(), commands.size()) << result.err;
        return result.answers;
    }
    json update(fs::path const& where) { return run({command("hot_content_update")}, where).at(0); }

    Runtime runtime{2, 2};
    FakeHost host{runtime};
    TempDir dir;
    fs::path data = dir.path() / "data";
    std::string const archive = notes_archive();
};

TEST_F(HotContentCommands, ManifestFailuresAreTexts)
{
    auto missing = update(data);
    // Nothing is published yet, so the manifest request itself fails. Only the start of the text
    // is compared, as what follows is the detail of the failed status.
    ASSERT_TRUE(missing.contains("err")) << missing;
    EXPECT_TRUE(missing.at("err").get<std::string>().starts_with("热内容 manifest 下载失败: " + host.url("/latest.json") +
                                                                 ": status failed: "))
        << missing;

    // The package list is empty, so the refusal can come only from the minimum version.
    publish(json::object(), "9.0.0");
    EXPECT_EQ(update(data), json({{"err", "热内容需要 Tarvex 9.0.0 或更新版本"}}));
}

TEST_F(HotContentCommands, InstallSkipStatusAndRefusals)
{
    publish(notes_listed_as("1.2.3", "1.2.3"));
    // Both updates and the status run in one process: the first update installs the package, the
    // second finds the same version and reports it as skipped.
    auto answers = run({command("hot_content_update"), command("hot_content_update"), command("hot_content_get_status")},
                       data);
    json const notes{{"package", "notes"}, {"version", "1.2.3"}, {"kind", "prompts"}, {"dir_name", "notes-1.2.3"}};
    EXPECT_EQ(answers.at(0), json({{"ok", {{"channel", "stable"}, {"installed", {notes}}, {"skipped", json::array()}}}}));
    EXPECT_EQ(answers.at(1), json({{"ok", {{"channel", "stable"}, {"installed", json::array()}, {"skipped", {notes}}}}}));
    EXPECT_EQ(answers.at(2), json({{"ok", {{"channel", "stable"}, {"packages", {notes}}}}}));
    auto const installations = data / "hot-content" / "installations";
    EXPECT_TRUE(fs::exists(installations / "notes-1.2.3" / "content.json"));

    // An older, correctly signed version is not installed over it.
    publish(notes_listed_as("1.2.2", "1.2.2"));
    // The signature matches version 1.2.2, which leaves the version order as the reason to pass it
    // over. That is no error: the update answers ok and the status still shows 1.2.3.
    answers = run({command("hot_content_update"), command("hot_content_get_status")}, data);
    EXPECT_TRUE(answers.at(0).contains("ok")) << answers.at(0);
    EXPECT_FALSE(fs::exists(installations / "notes-1.2.2"));
    EXPECT_EQ(answers.at(1), json({{"ok", {{"channel", "stable"}, {"packages", {notes}}}}}));

    // The archive of 1.2.3 listed as 1.2.4: its signature names 1.2.3.
    publish(notes_listed_as("1.2.4", "1.2.3"));
    // 1.2.4 is newer than the installed 1.2.3, so the version order would let it through and the
    // binding has to stop it.
    auto unbound = update(data);
    ASSERT_TRUE(unbound.contains("err")) << unbound;
    EXPECT_NE(unbound.at("err").get<std::string>().find("热内容签名未绑定包名和版本"), std::string::npos) << unbound;
    EXPECT_FALSE(fs::exists(installations / "notes-1.2.4"));

    // A legacy signature by the right key, on a fresh data directory.
    auto legacy = entry_for(archive, "notes", "1.2.3", host.url("/notes.tar.gz"));
    // Only the algorithm differs from an acceptable entry: the key, the archive and the bound name
    // and version are all right. The archive is still served from the earlier `notes_listed_as`
    // calls. The fresh directory matters because in `data` version 1.2.3 is already installed and
    // could be skipped.
    legacy.signature = base64_encode(hot_content_signer().signature_file(
        archive, minisign::Algorithm::Legacy, hot_content::testing::binding_comment("notes", "1.2.3")));
    publish({{"notes", entry_json(legacy)}});
    EXPECT_EQ(update(dir.path() / "fresh"), json({{"err", "热内容签名校验失败: Unexpected signature algorithm"}}));
    EXPECT_FALSE(fs::exists(dir.path() / "fresh" / "hot-content" / "installations" / "notes-1.2.3"));
}

// What updates killed in an earlier run left, a pointer write's hidden sibling and a partial
// download, goes at the next start, before any update.
TEST_F(HotContentCommands, AStartRemovesWhatKilledUpdatesLeft)
{
    publish(notes_listed_as("1.2.3", "1.2.3"));
    ASSERT_TRUE(update(data).contains("ok"));
    auto const root = data / "hot-content";
    auto const pointer = read_text_file(root / "current.json");
    // Each temporary stream closes at the end of its statement, so both leftovers are complete on
    // disk before the program starts.
    std::ofstream(root / ".current.json.0b7c6d3e-51f4-4c8a-9a57-3c2f1e0d9b8a.tmp") << "{";
    std::ofstream(root / "tips-1.download") << "half of a package";
    // A status command alone is sent, so the clean-up cannot be the work of an update.
    auto answers = run({command("hot_content_get_status")}, data);
    EXPECT_TRUE(answers.at(0).contains("ok")) << answers.at(0);
    EXPECT_EQ(entry_names(root), (std::vector<std::string>{"current.json", "installations"}));
    // The real pointer must survive byte for byte, although the leftover's name contains its name.
    EXPECT_EQ(read_text_file(root / "current.json"), pointer);
}

// Item `i` is dated 10 + `i` November, so a higher number is newer: `rss(6, 6, "c")` gives "c 6"
// on the 16th up to "c 11" on the 21st. `first` and `count` must keep the day within the month.
std::string rss(int first, int count, std::string const& host_name)
{
    std::string items;
    for (int i = first; i < first + count; ++i)
        items += "<item><title>" + host_name + " " + std::to_string(i) + "</title><link>https://" + host_name +
                 ".example/" + std::to_string(i) + "</link><pubDate>Mon, " + std::to_string(10 + i) +
                 " Nov 2025 09:00:00 GMT</pubDate><description>&lt;b&gt;s&lt;/b&gt;</description></item>";
    // The item with the script link carries the latest date of all the feeds, so if it were let
    // through it would come first in the news rather than fall off the end.
    return "<rss><channel>" + items + "<item><title>x</title><link>javascript:alert(1)</link>"
           "<pubDate>Mon, 29 Dec 2025 09:00:00 GMT</pubDate></item></channel></rss>";
}

TEST_F(HotContentCommands, NewsFromTheFeedsOfTheSetting)
{
    host.set("/a", {200, rss(0, 6, "a")});
    host.set("/b", {500, "down"});
    host.set("/c", {200, rss(6, 6, "c")});
    host.set("/d", {200, "<feed><entry><title>d</title><link href='https://d.example/1'/>"
                         "<updated>2025-12-01T00:00:00Z</updated></entry></feed>"});
    // The first run makes the database; the setting's row is then written before the next.
    auto first = run({command("hot_content_get_status")}, data);
    // Before any update the status has an empty channel and no packages, and is not an error.
    EXPECT_EQ(first.at(0), json({{"ok", {{"channel", ""}, {"packages", json::array()}}}}));
    execute_sql(data / "tarvex.db", "INSERT INTO node_config (node_id, config) VALUES ('__markets__', '" +
                                        json{{"ai_news_feeds", {host.url("/a"), host.url("/b"), host.url("/c"),
                                                                host.url("/d")}}}
                                            .dump() +
                                        "')");
    auto news = run({command("get_ai_news")}, data).at(0);
    ASSERT_TRUE(news.contains("ok")) << news;
    auto const& items = news.at("ok");
    // The three working feeds hold 6 + 6 + 1 = 13 usable items and the list stops at 12. Newest
    // first that is "d", "c 11" to "c 6", then "a 5" to "a 1"; "a 0" of 10 November is cut.
    ASSERT_EQ(items.size(), 12u);
    EXPECT_EQ(items.at(0), json({{"title", "d"}, {"source", "Hugging Face"}, {"publishedAt", "2025-12-01T00:00:00Z"},
                                 {"summary", ""}, {"url", "https://d.example/1"}}));
    EXPECT_EQ(items.at(1).at("title"), "c 11");
    // The feeds carry no publisher name: the source follows the address's place in the setting.
    // The failed second feed does not shift it, so "c" keeps the third name.
    EXPECT_EQ(items.at(1).at("source"), "MIT News");
    // Tags are stripped before entities are decoded: what the entities spell is text.
    EXPECT_EQ(items.at(1).at("summary"), "<b>s</b>");
    EXPECT_EQ(items.at(11).at("title"), "a 1");
    for (auto const& item : items)
        EXPECT_TRUE(item.at("url").get<std::string>().starts_with("https://")) << item;

    // Every feed down: the failure is a plain text.
    execute_sql(data / "tarvex.db", "UPDATE node_config SET config = '" +
                                        json{{"ai_news_feeds", {host.url("/b"), host.url("/b"), host.url("/x"),
                                                                host.url("/y")}}}
                                            .dump() +
                                        "' WHERE node_id = '__markets__'");
    // `/x` and `/y` were never set on the host and `/b` answers 500. The earlier run's news is not
    // offered in place of the error.
    EXPECT_EQ(run({command("get_ai_news")}, data).at(0), json({{"err", "固定 AI 新闻源暂时都不可用"}}));
}

} // namespace
} // namespace tarvex::testing
