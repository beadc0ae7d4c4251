// The upstream repository as the market reads it: the archive read into memory, the content
// hash, manifests and component discovery, and the marketplace's verdicts.

#include <fstream>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "installed_plugins/plugin_paths.hpp"
#include "market_fixture.hpp"
#include "plugin_market/installed_entries.hpp"
#include "plugin_market/marketplace.hpp"
#include "plugin_market/repository_archive.hpp"
#include "support/odd_archives.hpp"
#include "support/temp_database.hpp"

namespace tarvex::plugin_market {

using namespace installed_plugins;
namespace {

using testing::fixture_archive;
using testing::fixture_repository_files;

// Rebuilds the digest by hand: for each file its path, a zero byte, its content and another zero
// byte, in path order, so "plugins/a/b/y" comes before "plugins/a/x.md". "plugins/ab/z" begins
// with the same letters but lies in another folder and must stay out of the hash.
TEST(PluginContentHash, HashesPathZeroBytesZeroInPathOrder)
{
    RepositoryFiles const files = {{"plugins/a/x.md", "X"}, {"plugins/a/b/y", "YY"}, {"plugins/ab/z", "Z"}};
    Sha256Stream expected;
    // The length is spelled out because a view made from the bare literal would end at the first
    // zero byte. Here it is 13 for the path, 1, 2 for "YY" and 1, which makes 17.
    expected.update(std::string_view("plugins/a/b/y\0YY\0", 17));
    expected.update(std::string_view("plugins/a/x.md\0X\0", 17));
    auto const hash = expected.finish_hex();
    EXPECT_EQ(plugin_content_hash(files, "plugins/a"), hash);
    EXPECT_EQ(plugin_content_hash(files, "plugins/a//"), hash); // trailing slashes do not matter
    // A folder without files is no error: it gives the digest of no input, so a caller cannot tell
    // a missing folder by a failed hash.
    EXPECT_EQ(plugin_content_hash(files, "plugins/none"), hex_lower(sha256(std::string_view())));
}

// fixture_archive puts every path below one top folder and adds a directory entry for that folder.
// Equality with the original map shows that the top name is cut off, that the directory entry
// makes no key, and that contents come through unchanged.
TEST(RepositoryArchive, ReadsExactPathsBelowTheTopFolder)
{
    auto files = fixture_repository_files();
    files["plugins/ready/readme.md"] = "lower"; // beside README.md: two files, not a clash
    auto const bytes = fixture_archive(files);
    auto read = read_plugin_repository_archive(bytes);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, files);
}

// The two treatments differ on purpose: a link anywhere fails the whole read, even after a good
// file, while directories and fifos are skipped and the read goes on.
TEST(RepositoryArchive, RefusesLinksAndPassesOverOtherKinds)
{
    using test::TarKind;
    // Puts "top/" before each entry's path, so the cases give paths as the reader returns them.
    // Link targets are not touched, which is why the hard link below writes "top/a" in full.
    auto archive = [](std::vector<test::TarEntry> entries) {
        for (auto& entry : entries)
            entry.path = "top/" + entry.path;
        return test::make_tar_gz(entries);
    };
    auto linked = read_plugin_repository_archive(
        archive({{.path = "a", .data = "x"}, {.path = "plugins/other/l", .kind = TarKind::Symlink, .link = "/etc"}}));
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), "插件市场归档包含符号链接或硬链接");
    auto hard = read_plugin_repository_archive(
        archive({{.path = "a", .data = "x"}, {.path = "b", .kind = TarKind::Hardlink, .link = "top/a"}}));
    ASSERT_FALSE(hard);
    EXPECT_EQ(hard.error().message(), "插件市场归档包含符号链接或硬链接");
    auto others = read_plugin_repository_archive(
        archive({{.path = "d", .kind = TarKind::Directory}, {.path = "p", .kind = TarKind::Fifo}, {.path = "f", .data = "1"}}));
    ASSERT_TRUE(others) << others.error().message();
    // Three entries went in, and just the regular file "f" came out.
    EXPECT_EQ(others->size(), 1u);
    // Counted in folders, the path goes plugins 1, then 0, then -1, so it leaves the top folder.
    auto escape = read_plugin_repository_archive(archive({{.path = "plugins/../../x", .data = "1"}}));
    ASSERT_FALSE(escape);
    EXPECT_EQ(escape.error().message(), "插件路径越界: plugins/../../x") << "the path below the top folder";
    // A gzip stream begins with the bytes 1F 8B, so a run of 42 is refused at its start. What
    // follows the prefix comes from the decoder and is not compared.
    auto garbage = std::vector<std::byte>(64, std::byte{0x42});
    auto broken = read_plugin_repository_archive(garbage);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message().starts_with("读取插件市场归档失败: ")) << broken.error().message();
}

TEST(RepositoryArchive, BoundsFilesAndTheBytesActuallyInflated)
{
    std::vector<test::TarEntry> many;
    // Counts from 0 to 20'000 inclusive, which makes 20'001 files. They are empty, so the byte
    // limits cannot be what refuses them.
    for (int i = 0; i <= 20'000; ++i)
        many.push_back({.path = "top/f" + std::to_string(i), .data = ""});
    auto counted = read_plugin_repository_archive(test::make_tar_gz(many));
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error().message(), "插件市场文件数量超过安全上限");

    // A header that declares far more than its data: refused by the declared total before any
    // data is read, however little the archive weighs.
    auto declared = read_plugin_repository_archive(test::make_truncated_tar_gz("top/big", 209'715'201));
    // 200 MB here means 200 * 1024 * 1024 = 209'715'200 bytes, so the header declares one byte too
    // many.
    ASSERT_FALSE(declared);
    EXPECT_EQ(declared.error().message(), "插件市场解压后内容超过 200MB 安全上限");

    // Bytes inflated count whatever the headers say: two files of 120 MiB of zeros.
    std::string const zeros(120u << 20, '\0');
    // One file of 125'829'120 bytes is below the limit and the two together are 251'658'240, so
    // the total has to be carried from entry to entry. Zeros compress to very little, which keeps
    // the archive itself below its own limit.
    auto inflated = read_plugin_repository_archive(
        test::make_tar_gz({{.path = "top/a", .data = zeros}, {.path = "top/b", .data = zeros}}));
    ASSERT_FALSE(inflated);
    EXPECT_EQ(inflated.error().message(), "插件市场解压后内容超过 200MB 安全上限");

    // The archive's own size has a limit and a message of its own. These bytes are not gzip
    // either, so getting this message shows that the size is checked before anything is decoded.
    std::vector<std::byte> const oversized(209'715'201);
    EXPECT_EQ(read_plugin_repository_archive(oversized).error().message(), "插件市场归档超过 200MB 安全上限");
}

// Parses a manifest the test expects to be good. An ASSERT cannot be used in a function that
// returns a value, so a failure is recorded and an empty manifest handed back, which keeps the
// caller from reading a result that is not there.
PluginManifest manifest_of(std::string const& text)
{
    auto read = read_plugin_manifest(nlohmann::json::parse(text));
    EXPECT_TRUE(read) << read.error();
    return read ? *read : PluginManifest{};
}

// The optional members are left out, so a test can add the one it is about. The text
// "category":"c" also serves as the anchor the prompts lambda searches for: respell it and find
// returns npos, on which replace throws.
std::string const minimal_manifest =
    R"({"name":"p","version":"1","description":"d","author":{"name":"a"},"interface":{"displayName":"P","shortDescription":"s","category":"c"}})";

// Messages are compared whole, and the order in which members are checked is part of the contract.
// A manifest with just a version lacks several members and reports `name`; one with a string for
// its author and an empty interface reports the author. An empty author object reports its own
// missing `name` in the same words as the manifest's.
TEST(PluginManifestReader, ReportsTheFirstFaultInTheReadersWords)
{
    struct Case {
        std::string text;
        std::string error;
    };
    Case const cases[] = {
        {R"({"name":"p","version":"1","description":"d","author":{"name":"a"}})", "missing field `interface`"},
        {R"({"version":"1"})", "missing field `name`"},
        {R"({"name":"p","version":"1","description":"d","author":"a","interface":{}})",
         "invalid type: string \"a\", expected struct ManifestAuthor"},
        {R"({"name":"p","version":"1","description":"d","author":{},"interface":{"displayName":"P","shortDescription":"s","category":"c"}})",
         "missing field `name`"},
        {R"({"name":"p","version":"1","description":"d","author":{"name":"a"},"homepage":5,"interface":{"displayName":"P","shortDescription":"s","category":"c"}})",
         "invalid type: integer `5`, expected a string"},
        {R"({"name":"p","version":"1","description":"d","author":{"name":"a"},"interface":{"displayName":"P","shortDescription":"s","category":"c","defaultPrompt":5}})",
         "data did not match any variant of untagged enum StringOrStrings"},
        {R"("text")", "invalid type: string \"text\", expected struct PluginManifest"},
    };
    for (auto const& c : cases) {
        auto read = read_plugin_manifest(nlohmann::json::parse(c.text));
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
    // Adds a defaultPrompt after the category. The 14 is the length of the anchor "category":"c",
    // quotes included: 10 + 1 + 3. The anchor is put back at the start of the replacement, so the
    // rest of the manifest stays as it was.
    auto prompts = [](std::string value) {
        auto text = minimal_manifest;
        text.replace(text.find(R"("category":"c")"), 14, R"("category":"c","defaultPrompt":)" + value);
        return manifest_of(text).interface.default_prompt;
    };
    EXPECT_EQ(std::get<std::vector<std::string>>(prompts(R"(["a","b"])")).size(), 2u);
    // An empty list stays a list, whereas null below reads as no prompt at all. Code that visits
    // the variant has to handle both.
    EXPECT_TRUE(std::get<std::vector<std::string>>(prompts("[]")).empty());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(prompts("null")));
}

TEST(PluginRecordWriters, ManifestReaderAndEntryShareTheDocumentedKeys)
{
    // The twelve manifest keys the market reads, with "keywords" beside them skipped.
    auto manifest = read_plugin_manifest(nlohmann::json::parse(
        R"({"name":"p","version":"1","description":"d","author":{"name":"a","x":1},"homepage":null,"repository":"r",)"
        R"("license":"MIT","skills":"./s/","hooks":{},"mcpServers":false,"apps":"./a.json","keywords":["k"],)"
        R"("interface":{"displayName":"P","shortDescription":"s","category":"c","defaultPrompt":"go","logo":"./l.png"}})"));
    ASSERT_TRUE(manifest) << manifest.error();
    // A null member reads as absent, in contrast to the empty object and the false on the next
    // line.
    EXPECT_FALSE(manifest->homepage);
    EXPECT_TRUE(manifest->hooks && manifest->mcp_servers); // {} and false both count as present
    // A single string stays a string and is not turned into a list of one; std::get would throw if
    // it were.
    EXPECT_EQ(std::get<std::string>(manifest->interface.default_prompt), "go");
}

// The folder holds something for each of the eleven kinds. Eleven components whose kinds equal
// their indexes 0 to 10 prove both that no kind repeats and that the result follows the enum's
// order, so a kind added or moved in the enum changes this test.
TEST(PluginComponentDiscovery, FindsEachKindOnceInKindOrder)
{
    RepositoryFiles const files = {
        {"plugins/p/skills/a/SKILL.md", ""}, {"plugins/p/skills/a/ref.md", ""}, {"plugins/p/extensions/e.js", ""},
        {"plugins/p/prompts/x.md", ""},     {"plugins/p/themes/t.json", ""},   {"plugins/p/.mcp.json", "{}"},
        {"plugins/p/my-app.json", ""},      {"plugins/p/agents/a.md", ""},     {"plugins/p/commands/c.md", ""},
        {"plugins/p/hooks.json", ""},       {"plugins/p/scripts/s.sh", ""},    {"plugins/p/assets/i.png", ""},
        {"plugins/px/skills/z", ""},
    };
    auto manifest = manifest_of(minimal_manifest);
    // The file name is not the usual one, so it counts as the app component because the manifest
    // names it.
    manifest.apps = "./my-app.json";
    auto components = discover_plugin_components(files, "plugins/p/", manifest);
    ASSERT_EQ(components.size(), 11u);
    for (std::size_t i = 0; i < components.size(); ++i)
        EXPECT_EQ(static_cast<std::size_t>(components[i].kind), i);
    // skills/a/SKILL.md and skills/a/ref.md. The file below plugins/px would make it three if the
    // folder were matched by its first letters alone.
    EXPECT_EQ(components[0].count, 2u); // two files in one sub-folder
    EXPECT_EQ(components[0].path, "./skills/");
    EXPECT_EQ(components[5].path, "./my-app.json"); // as written

    // Declarations alone count; an escaping skills path counts nothing.
    auto declared = manifest_of(minimal_manifest);
    // No file stands behind either declaration: an empty object and a plain false are enough for
    // the component to be listed.
    declared.hooks = nlohmann::json::object();
    declared.mcp_servers = false;
    // Seen from plugins/q this leads to plugins/other, which does hold a file. Following it would
    // give a third component.
    declared.skills = "../other";
    auto only_declared = discover_plugin_components({{"plugins/q/README.md", ""}, {"plugins/other/x", ""}}, "plugins/q", declared);
    ASSERT_EQ(only_declared.size(), 2u);
    EXPECT_EQ(only_declared[0].kind, PluginComponentKind::Mcp);
    EXPECT_EQ(only_declared[1].kind, PluginComponentKind::Hook);
    // A README belongs to no kind, so the result is empty. The marketplace turns down a plugin
    // left with nothing to run.
    EXPECT_TRUE(discover_plugin_components({{"plugins/q/README.md", ""}}, "plugins/q", manifest_of(minimal_manifest)).empty());
}

// Shared by the marketplace tests. Both values come back in each entry's source, and the URL also
// stands in as the repository of a plugin whose manifest names none.
UpstreamRepository const upstream{"acme/plugins", "https://example.test/acme/plugins"};

// Reads the fixture's two marketplace files together. The listing order is ready, needs, blocked,
// but entries come back sorted by display name, so the indexes below depend on the fixture's
// display names.
TEST(Marketplace, JudgesTheFixtureRepository)
{
    auto catalog = parse_marketplace(fixture_repository_files(), "c1", upstream);
    ASSERT_TRUE(catalog) << catalog.error().message();
    ASSERT_EQ(catalog->entries.size(), 3u);
    EXPECT_TRUE(catalog->rejected.empty()); // the repeat in api_marketplace.json is dropped silently
    auto const& blocked = catalog->entries[0]; // "blocked app" < "needs setup" < "ready tools"
    auto const& needs = catalog->entries[1];
    auto const& ready = catalog->entries[2];
    // The plugin's name joined to the name inside the marketplace file, not to the file's own
    // name.
    EXPECT_EQ(ready.id, "ready@official");
    EXPECT_EQ(ready.readiness.status, PluginReadinessStatus::Ready);
    EXPECT_EQ(ready.readiness.messages, std::vector<std::string>{"Codex manifest 已验证，可安装固定 Git commit。"});
    EXPECT_EQ(ready.description, "the ready plugin"); // blank short description
    // The listing's category is blank, so the manifest's is used. The listings built further down
    // have "Mine" there, and then the listing wins.
    EXPECT_EQ(ready.category, "Tools");
    EXPECT_EQ(ready.repository, upstream.repository_url);
    // The manifest offers four prompts, a to d, and the first three are kept.
    EXPECT_EQ(ready.default_prompts, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(ready.source, (PluginSource{"official", "acme/plugins", upstream.repository_url, "c1", "plugins/ready", true}));
    EXPECT_EQ(ready.content_hash, plugin_content_hash(fixture_repository_files(), "plugins/ready"));
    EXPECT_EQ(needs.readiness.status, PluginReadinessStatus::NeedsAction);
    // An undeclared licence is filled with a fixed text, so the field is not empty for display.
    EXPECT_EQ(needs.license, "未声明");
    EXPECT_EQ(blocked.readiness.status, PluginReadinessStatus::Blocked);
    ASSERT_EQ(blocked.components.size(), 1u); // the app is not listed
    EXPECT_EQ(blocked.components[0].kind, PluginComponentKind::Skill);
}

// The fixture with one more plugin listed, its manifest and files given.
Result<MarketplaceCatalog> with_plugin(std::string const& listing, std::map<std::string, std::string> extra)
{
    auto files = fixture_repository_files();
    auto& market = files[".agents/plugins/marketplace.json"];
    // The last ']' closes the plugins array, since the file ends in "]}". The comma in front is
    // right because the array already has entries; on an empty array it would give broken JSON.
    market.insert(market.rfind(']'), "," + listing);
    // merge keeps the file already there when both maps have a path, so `extra` can add files but
    // cannot replace one of the fixture's.
    files.merge(extra);
    return parse_marketplace(files, "c1", upstream);
}

// The defaults make a listing the market accepts, so a test passes just the argument it wants to
// be wrong. Values are pasted in without escaping and must not contain quotes or backslashes.
std::string listing(std::string name, std::string path, std::string source = "local", std::string install = "AVAILABLE",
                    std::string auth = "ON_USE")
{
    return R"({"name":")" + name + R"(","source":{"source":")" + source + R"(","path":")" + path +
           R"("},"policy":{"installation":")" + install + R"(","authentication":")" + auth + R"("},"category":"Mine"})";
}

// `extra` is pasted between two members, so it must be empty or end in a comma. The default
// declares a licence to keep the licence message out of tests on other subjects. The display name
// "Zed" is an anchor too: the sorting test replaces it.
std::string manifest_text(std::string name, std::string extra = R"("license":"MIT",)", std::string version = "1")
{
    return R"({"name":")" + name + R"(","version":")" + version + R"(","description":"d","author":{"name":"a"},)" + extra +
           R"("interface":{"displayName":"Zed","shortDescription":"s","category":"c"}})";
}

// Adds one faulty plugin to the good repository in each case. A fault in a single plugin must not
// fail the catalog: it leaves a line "name: reason" in `rejected`, and the three fixture plugins
// are still listed.
TEST(Marketplace, RejectsOnePluginForEachReason)
{
    struct Case {
        std::string name;
        std::string listing;
        std::map<std::string, std::string> files;
        std::string reason;
    };
    // A plugin that passes as it stands, so the cases using it are refused for their listing and
    // nothing else.
    std::map<std::string, std::string> const good = {{"plugins/x/.codex-plugin/plugin.json", manifest_text("x")},
                                                      {"plugins/x/skills/s/SKILL.md", ""}};
    // Some reasons show how paths are treated. A trailing slash is kept, which gives the double
    // one in "plugins/x//.codex-plugin". The blank path appears as it is, so two spaces follow the
    // colon. "Plugins/x" and the manifest name "X" fail because letter case counts. "C:foo" is
    // refused on every platform.
    std::vector<Case> const cases = {
        {"remote source", listing("x", "./plugins/x", "git"), good, "官方 GitHub marketplace 条目不是 local source"},
        {"not available", listing("x", "./plugins/x", "local", "NOT_AVAILABLE"), good, "安装策略为 NOT_AVAILABLE"},
        {"escape", listing("x", "../x"), good, "插件路径越界: ../x"},
        {"rooted", listing("x", "/plugins/x"), good, "插件路径越界: /plugins/x"},
        {"drive", listing("x", "C:foo"), good, "插件路径越界: C:foo"},
        {"blank", listing("x", " "), good, "插件路径无效:  "},
        {"outside plugins", listing("x", "skills/x"), good, "插件 source 必须位于 plugins/"},
        {"capital plugins", listing("x", "Plugins/x"), good, "插件 source 必须位于 plugins/"},
        {"trailing slash", listing("x", "plugins/x/"), good, "缺少 plugins/x//.codex-plugin/plugin.json"},
        {"bad JSON", listing("x", "plugins/x"), {{"plugins/x/.codex-plugin/plugin.json", "{"}}, "manifest JSON 无效: "},
        {"bad field", listing("x", "plugins/x"), {{"plugins/x/.codex-plugin/plugin.json", R"({"name":"x"})"}},
         "manifest 字段无效: missing field `version`"},
        {"other name", listing("x", "plugins/x"), {{"plugins/x/.codex-plugin/plugin.json", manifest_text("X")}, {"plugins/x/skills/s/a", ""}},
         "manifest name X 与 marketplace x 不一致"},
        {"blank version", listing("x", "plugins/x"),
         {{"plugins/x/.codex-plugin/plugin.json", manifest_text("x", "", "  ")}, {"plugins/x/skills/s/a", ""}},
         "manifest 缺少版本或作者"},
        {"assets only", listing("x", "plugins/x"),
         {{"plugins/x/.codex-plugin/plugin.json", manifest_text("x")}, {"plugins/x/assets/a.png", ""}},
         "仅包含 OpenAI 托管 App 描述或静态资源，没有 Tarvex 可执行的公开组件"},
    };
    for (auto const& c : cases) {
        auto catalog = with_plugin(c.listing, c.files);
        ASSERT_TRUE(catalog) << c.name << ": " << catalog.error().message();
        ASSERT_EQ(catalog->rejected.size(), 1u) << c.name;
        // Compared by its beginning, because the reason for broken JSON goes on with the parser's
        // own words.
        EXPECT_TRUE(catalog->rejected[0].starts_with("x: " + c.reason)) << c.name << ": " << catalog->rejected[0];
        EXPECT_EQ(catalog->entries.size(), 3u) << c.name;
    }
}

// A plugin with nothing to report has one message, as the fixture's ready one does, and every case
// here has exactly one more. Authentication at install needs action if the plugin has an MCP
// component and blocks it if not. An app blocks the plugin even when usable skills stand beside
// it.
TEST(Marketplace, ReadinessFollowsLicenceAppAndAuthentication)
{
    struct Case {
        std::string name;
        std::string manifest_extra;
        std::map<std::string, std::string> files;
        std::string auth;
        PluginReadinessStatus status;
        std::size_t messages;
    };
    std::vector<Case> const cases = {
        {"no licence", "", {{"plugins/x/skills/s/a", ""}}, "ON_USE", PluginReadinessStatus::NeedsAction, 2},
        {"blank licence", R"("license":" ",)", {{"plugins/x/skills/s/a", ""}}, "ON_USE", PluginReadinessStatus::NeedsAction, 2},
        {"app and skills", R"("license":"MIT",)", {{"plugins/x/.app.json", ""}, {"plugins/x/skills/s/a", ""}}, "ON_USE",
         PluginReadinessStatus::Blocked, 2},
        {"install auth with mcp", R"("license":"MIT","mcpServers":{},)", {}, "ON_INSTALL", PluginReadinessStatus::NeedsAction, 2},
        {"install auth without mcp", R"("license":"MIT",)", {{"plugins/x/skills/s/a", ""}}, "ON_INSTALL",
         PluginReadinessStatus::Blocked, 2},
    };
    // Copied for each round because the manifest is added to the case's files and the table is
    // const.
    for (auto c : cases) {
        c.files["plugins/x/.codex-plugin/plugin.json"] = manifest_text("x", c.manifest_extra);
        auto catalog = with_plugin(listing("x", "plugins/x", "local", "not_available", c.auth), c.files);
        ASSERT_TRUE(catalog) << c.name << ": " << catalog.error().message();
        // Found by name, since its place depends on how its display name sorts among the others.
        auto entry = std::find_if(catalog->entries.begin(), catalog->entries.end(), [](auto const& e) { return e.name == "x"; });
        ASSERT_NE(entry, catalog->entries.end()) << c.name;
        EXPECT_EQ(entry->readiness.status, c.status) << c.name;
        EXPECT_EQ(entry->readiness.messages.size(), c.messages) << c.name;
        EXPECT_EQ(entry->installation_policy, "not_available") << c.name; // another letter case is accepted
        EXPECT_EQ(entry->category, "Mine") << c.name;
    }
}

// Faults in a marketplace file itself end the whole parse, in contrast to a faulty plugin, which
// is just listed as rejected. Both files are required.
TEST(Marketplace, StopsOnAMissingOrBrokenFileAndOnNoEntry)
{
    auto files = fixture_repository_files();
    files.erase(".agents/plugins/api_marketplace.json");
    EXPECT_EQ(parse_marketplace(files, "c", upstream).error().message(), "官方插件仓库缺少 .agents/plugins/api_marketplace.json");
    files = fixture_repository_files();
    files[".agents/plugins/marketplace.json"] = R"({"plugins":[]})";
    EXPECT_EQ(parse_marketplace(files, "c", upstream).error().message(),
              "解析 .agents/plugins/marketplace.json 失败: missing field `name`");
    // Without a plugins member a file reads as an empty list, so both parse well and the error is
    // about the empty result. The file above had the list but no name, and that was a fault in its
    // form.
    files[".agents/plugins/marketplace.json"] = R"({"name":"m"})";
    files[".agents/plugins/api_marketplace.json"] = R"({"name":"api"})";
    EXPECT_EQ(parse_marketplace(files, "c", upstream).error().message(), "官方插件市场没有任何可安装条目");
}

// Sorting uses the lower-cased display name as its key and must be stable: "alpha" and "Alpha"
// share a key and keep their listing order, p1 before p3. An unstable sort could swap them from
// one run to the next.
TEST(Marketplace, SortsByLowerCasedDisplayNameKeepingEqualKeysInOrder)
{
    auto files = fixture_repository_files();
    std::string plugins;
    // The first element spells out std::pair so that the braced ones after it can take the same
    // type.
    for (auto [name, display] : {std::pair{"p1", "alpha"}, {"p2", "beta"}, {"p3", "Alpha"}, {"p4", "Émile"}, {"p5", "zeta"}}) {
        plugins += (plugins.empty() ? "" : ",") + listing(name, std::string("plugins/") + name);
        auto manifest = manifest_text(name);
        manifest.replace(manifest.find("Zed"), 3, display);
        files[std::string("plugins/") + name + "/.codex-plugin/plugin.json"] = manifest;
        files[std::string("plugins/") + name + "/skills/s/a"] = "";
    }
    // Replaces the first marketplace file and leaves the second, which still lists ready. The
    // folders of needs and blocked remain in the repository but are listed nowhere, so they give
    // no entries.
    files[".agents/plugins/marketplace.json"] = R"({"name":"m","plugins":[)" + plugins + "]}";
    auto catalog = parse_marketplace(files, "c", upstream);
    ASSERT_TRUE(catalog) << catalog.error().message();
    std::vector<std::string> order;
    for (auto const& entry : catalog->entries)
        order.push_back(entry.display_name);
    // "é" (C3 A9) sorts after every ASCII letter by bytes; "Ready Tools" comes from the second file.
    EXPECT_EQ(order, (std::vector<std::string>{"alpha", "Alpha", "beta", "Ready Tools", "zeta", "Émile"}));
}

} // namespace
} // namespace tarvex::plugin_market

namespace tarvex::plugin_market {

using namespace installed_plugins;
namespace {

// Extracts one plugin from an archive built in memory. extract() puts the given entries below
// "top/", names the plugin's folder in an otherwise default market entry, and has
// validate_plugin_archive write into destination(). The paths in the tests are therefore relative
// to the repository. A test that extracts more than once empties the destination in between, so
// that files of one run cannot pass for those of the next.
class PluginExtraction : public ::testing::Test {
protected:
    testing::TempDirectory temp_{"tarvex-plugin-extract"};
    std::filesystem::path destination() const { return temp_.path() / "staging"; }

    Result<std::vector<PluginOwnedFile>> extract(std::vector<test::TarEntry> entries,
                                                                     std::string plugin_path = "plugins/a")
    {
        for (auto& entry : entries)
            entry.path = "top/" + entry.path;
        // The plugin's folder is the one field filled in, so these tests also show that extraction
        // works without an id, a version or a content hash in the entry.
        PluginMarketEntry entry;
        entry.source.plugin_path = std::move(plugin_path);
        return validate_plugin_archive(test::make_tar_gz(entries), entry, destination());
    }
};

// Follows a plugin that brings just a Codex manifest. Extraction writes its files without the
// "plugins/a/" prefix and derives a second manifest, which is listed among the owned files like
// the rest.
TEST_F(PluginExtraction, WritesThePluginsFilesAndItsCompatibilityDescriptor)
{
    // The backslash in "s\x" is taken as a separator, giving s/x. "plugins/ab" shares the first
    // letters of the plugin's folder but is another one. The fifo does no harm where it lies;
    // inside the plugin's folder it would refuse the archive.
    auto owned = extract({{.path = "plugins/a/.codex-plugin/plugin.json",
                           .data = R"({"version":"1","name":"a","skills":"./s/","interface":{"displayName":"A"}})"},
                          {.path = "plugins/a/s\\x/SKILL.md", .data = "skill"},
                          {.path = "plugins/ab/other", .data = "not this plugin"},
                          {.path = "plugins/other/fifo", .kind = test::TarKind::Fifo}});
    ASSERT_TRUE(owned) << owned.error().message();
    std::vector<std::string> paths;
    for (auto const& file : *owned)
        paths.push_back(file.path);
    // The list is in path order, with the derived descriptor in its sorted place, not at the end.
    EXPECT_EQ(paths, (std::vector<std::string>{".claude-plugin/plugin.json", ".codex-plugin/plugin.json", "s/x/SKILL.md"}));
    std::ifstream descriptor(destination() / ".claude-plugin" / "plugin.json");
    std::string text{std::istreambuf_iterator<char>(descriptor), {}};
    // Compared to the byte, since the hash below covers the same text: keys in alphabetical order,
    // two spaces of indentation, no newline at the end, and the manifest's `interface` left out.
    EXPECT_EQ(text, "{\n  \"name\": \"a\",\n  \"skills\": \"./s/\",\n  \"version\": \"1\"\n}");
    EXPECT_EQ((*owned)[0].sha256, hex_lower(sha256(text)));
    EXPECT_FALSE(std::filesystem::exists(destination() / "other"));
}

TEST_F(PluginExtraction, RefusesWhatAPluginMustNotHold)
{
    struct Case {
        std::string name;
        std::vector<test::TarEntry> entries;
        std::string error;
        std::string plugin_path = "plugins/a";
    };
    // Links refuse the plugin wherever they lie in the repository, a fifo if it is in the plugin's
    // own folder. A Claude manifest does not replace the Codex one. The climbing path goes s 1, 0,
    // -1 and so leaves the plugin, although it would still end inside the repository; the message
    // gives it relative to the plugin.
    std::vector<Case> const cases = {
        {"link", {{.path = "plugins/a/l", .kind = test::TarKind::Symlink, .link = "x"}}, "插件包含符号链接或硬链接"},
        {"a link in another plugin's folder",
         {{.path = "plugins/a/.codex-plugin/plugin.json", .data = "{}"},
          {.path = "plugins/other/l", .kind = test::TarKind::Symlink, .link = "/etc"}},
         "插件包含符号链接或硬链接"},
        {"a hard link at the top",
         {{.path = "plugins/a/.codex-plugin/plugin.json", .data = "{}"},
          {.path = "README.md", .data = "r"},
          {.path = "l", .kind = test::TarKind::Hardlink, .link = "top/README.md"}},
         "插件包含符号链接或硬链接"},
        {"fifo", {{.path = "plugins/a/p", .kind = test::TarKind::Fifo}}, "插件包含不支持的归档条目"},
        {"claude only", {{.path = "plugins/a/.claude-plugin/plugin.json", .data = "{}"}}, "插件缺少 .codex-plugin/plugin.json"},
        {"nothing", {{.path = "plugins/b/x", .data = "1"}}, "插件归档中没有可安装文件"},
        {"array manifest", {{.path = "plugins/a/.codex-plugin/plugin.json", .data = "[]"}}, "Codex 插件 manifest 必须是对象"},
        {"top level", {{.path = "x", .data = "1"}}, "插件路径无效: ./", "./"},
        {"a climbing path", {{.path = "plugins/a/s/../../../x", .data = "1"}}, "插件路径越界: s/../../../x"},
    };
    for (auto const& c : cases) {
        // A refused extraction may already have written files, so each case starts without the
        // folder.
        std::filesystem::remove_all(destination());
        auto owned = extract(c.entries, c.plugin_path);
        ASSERT_FALSE(owned) << c.name;
        EXPECT_EQ(owned.error().message(), c.error) << c.name;
    }
    std::vector<test::TarEntry> many{{.path = "plugins/a/.codex-plugin/plugin.json", .data = "{}"}};
    // The manifest and f1 to f4095 make exactly 4096 files. The derived descriptor comes on top of
    // them and does not count, or the first extraction below would fail.
    for (int i = 1; i < 4096; ++i)
        many.push_back({.path = "plugins/a/f" + std::to_string(i), .data = ""});
    std::filesystem::remove_all(destination());
    EXPECT_TRUE(extract(many)); // exactly 4096 files
    // File 4097. Nearly all of the files are empty, so the count and not the 100MB refuses it.
    many.push_back({.path = "plugins/a/one-more", .data = ""});
    std::filesystem::remove_all(destination());
    EXPECT_EQ(extract(many).error().message(), "插件超过文件数量或 100MB 安全上限");
}

// Folders come into being as parents of written files and not from directory entries. An archive
// can therefore list thousands of empty ones without leaving them on disk.
TEST_F(PluginExtraction, DirectoryEntriesMakeNoFolderAndAreBoundedByTheFileLimit)
{
    std::vector<test::TarEntry> entries{{.path = "plugins/a/.codex-plugin/plugin.json", .data = "{}"},
                                        {.path = "plugins/a/deep/f", .data = "f"}};
    // More entries than the 4096 files a plugin may have, and the extraction still succeeds.
    for (int i = 0; i < 5000; ++i)
        entries.push_back({.path = "plugins/a/empty" + std::to_string(i) + "/", .kind = test::TarKind::Directory});
    auto owned = extract(entries);
    ASSERT_TRUE(owned) << owned.error().message();
    std::size_t folders = 0;
    for (auto const& item : std::filesystem::recursive_directory_iterator(destination()))
        folders += item.is_directory() ? 1 : 0;
    EXPECT_EQ(folders, 3U) << ".codex-plugin, .claude-plugin and deep";
}

// The archive table of every installer, as plugin extraction and the repository reader read it.
TEST_F(PluginExtraction, OddArchivesAsThePluginTablesSay)
{
    std::string const unsupported = "插件包含不支持的归档条目";
    std::string const link = "插件包含符号链接或硬链接";
    std::string const bad_name = "读取插件路径失败: the entry's path is not valid UTF-8";
    // One outcome for every row of the shared table: nullopt means the plugin extracts, a text is
    // the exact refusal. A global header is refused within the plugin's folder and accepted at the
    // top, as the two kinds of row show.
    std::map<std::string, std::optional<std::string>> const plugin = {
        {"contiguous", unsupported}, {"dump-directory", unsupported}, {"old-gnu-names", unsupported},
        {"unknown-flag", unsupported}, {"global-header", unsupported}, {"global-header-at-end", unsupported},
        {"top-global-header", std::nullopt},
        {"pax-utf8-name", std::nullopt}, {"gnu-utf8-name", std::nullopt}, {"gnu-raw-name", bad_name},
        {"pax-raw-name", bad_name}, {"letter-case", std::nullopt}, {"repeated-path", std::nullopt},
        {"directories", std::nullopt}, {"symlink", link}, {"hardlink", link}, {"fifo", unsupported},
        {"gnu-tar-sparse", unsupported}, {"gnu-tar-long-name", std::nullopt}, {"gnu-tar-pax-name", std::nullopt},
        {"pax-unicode-forms", std::nullopt}, {"gnu-tar-long-link", link}, {"gnu-tar-volume", unsupported},
        {"plain-tar", "读取插件归档失败: the archive is not gzip"},
        {"gzip-trailing-garbage", "读取插件归档失败: bytes follow the gzip stream"},
    };
    std::string const repository_link = "插件市场归档包含符号链接或硬链接";
    std::string const repository_bad_name = "读取插件市场路径失败: the entry's path is not valid UTF-8";
    // Lists refusals alone: a row missing here must be read successfully. The reader is the more
    // lenient of the two, as it passes over kinds that extraction refuses, such as a fifo, so the
    // tables differ in more than wording.
    std::map<std::string, std::optional<std::string>> const repository = {
        {"gnu-raw-name", repository_bad_name}, {"pax-raw-name", repository_bad_name},
        {"symlink", repository_link}, {"hardlink", repository_link}, {"gnu-tar-long-link", repository_link},
        {"plain-tar", "读取插件市场归档失败: the archive is not gzip"},
        {"gzip-trailing-garbage", "读取插件市场归档失败: bytes follow the gzip stream"},
    };
    std::string const manifest = "top/plugins/a/.codex-plugin/plugin.json";
    for (auto const& row : test::odd_archive_rows()) {
        // Makes a row added to the shared table fail here until its outcome is written down, and
        // keeps the at() calls below from throwing.
        ASSERT_TRUE(plugin.contains(row.name)) << row.name << ": every row has its outcome here";
        auto const bytes = test::make_odd_archive(row.name, "top/plugins/a/", {{manifest, "{}"}});
        std::filesystem::remove_all(destination());
        PluginMarketEntry entry;
        entry.source.plugin_path = "plugins/a";
        auto owned = validate_plugin_archive(bytes, entry, destination());
        auto expected = row.files;
        // The manifest is added to every archive, so it belongs to the expected files too. emplace
        // leaves the row's own content in place if it already has that path.
        expected.emplace(".codex-plugin/plugin.json", "{}");
        if (auto const& text = plugin.at(row.name)) {
            EXPECT_FALSE(owned) << row.name << " (" << row.holds << ")";
            if (!owned) {
                EXPECT_EQ(owned.error().message(), *text) << row.name;
            }
        } else {
            EXPECT_TRUE(owned) << row.name << " (" << row.holds << "): " << owned.error().message();
        }
        // An EXPECT does not stop the test, so `owned` is checked again before it is read.
        if (!plugin.at(row.name) && owned) {
            // The derived descriptor is named apart because `expected` holds what the archive
            // brought. It is checked in the list of paths below.
            EXPECT_EQ(test::regular_files_below(destination(), {".claude-plugin/plugin.json"}), expected) << row.name;
            std::vector<std::string> paths;
            for (auto const& file : *owned)
                paths.push_back(file.path);
            std::vector<std::string> wanted{".claude-plugin/plugin.json"};
            for (auto const& [path, data] : expected)
                wanted.push_back(path);
            std::sort(wanted.begin(), wanted.end());
            // Comparing sorted lists and not sets is what catches a path reported twice, as an
            // archive that repeats a path might cause.
            EXPECT_EQ(paths, wanted) << row.name << ": each path once";
            for (auto const& folder : row.empty_folders)
                EXPECT_FALSE(std::filesystem::exists(destination() / folder)) << row.name << ": " << folder;
        }

        // The same bytes go through the repository reader whatever extraction made of them, so a
        // row can be refused above and accepted here.
        auto read = read_plugin_repository_archive(bytes);
        if (repository.contains(row.name)) {
            EXPECT_FALSE(read) << row.name << " (" << row.holds << ")";
            if (!read) {
                EXPECT_EQ(read.error().message(), *repository.at(row.name)) << row.name;
            }
            continue;
        }
        EXPECT_TRUE(read) << row.name << " (" << row.holds << "): " << read.error().message();
        if (!read)
            continue;
        // The reader returns the whole repository: paths keep "plugins/a/" and lose just the top
        // folder, and there is no descriptor, since extraction is what derives it.
        RepositoryFiles wanted_map;
        for (auto const& [path, data] : expected)
            wanted_map["plugins/a/" + path] = data;
        EXPECT_EQ(*read, wanted_map) << row.name;
    }
}

// The market's verdict on the fixture's ready plugin once its repository folder holds `extra`.
PluginReadiness synced_readiness(std::map<std::string, std::string> const& extra)
{
    auto files = testing::fixture_repository_files();
    // Assignment replaces a fixture file with the same path, unlike the merge in with_plugin. The
    // last check of the test below relies on this to swap the Codex manifest.
    for (auto const& [path, bytes] : extra)
        files[path] = bytes;
    auto catalog = parse_marketplace(files, std::string(testing::fixture_commit), {"acme/plugins", "https://x"});
    EXPECT_TRUE(catalog) << (catalog ? "" : catalog.error().message());
    if (!catalog)
        return {};
    for (auto const& entry : catalog->entries)
        if (entry.name == "ready")
            return entry.readiness;
    // Recorded as a failure because the default readiness returned next could otherwise match what
    // a caller expects.
    ADD_FAILURE() << "no entry ready";
    return {};
}

// Installing a plugin with MCP servers means programs will run on the user's machine, so the
// readiness must show each command line beforehand. A server that starts a command turns a ready
// plugin into one that needs action.
TEST(Marketplace, NamesEveryCommandABundleWouldStart)
{
    using enum PluginReadinessStatus;
    std::string const verified = "Codex manifest 已验证，可安装固定 Git commit。";
    struct Case {
        char const* what;
        std::map<std::string, std::string> extra;
        PluginReadiness readiness;
    };
    // Of the two servers the one with a URL starts nothing locally, so one command is named.
    // Arguments are joined by spaces, and one that holds a space or is empty gets quotes, so "my
    // dir" cannot be read as two. A Claude manifest's servers are named even when .mcp.json is
    // empty. The playwright entry needs action without a command being shown, and a broken file
    // needs action too instead of rejecting the plugin.
    std::vector<Case> const cases = {
        {"no servers", {}, {Ready, {verified}}},
        {"an empty component file", {{"plugins/ready/.mcp.json", "{}"}}, {Ready, {verified}}},
        {"a component file with two servers",
         {{"plugins/ready/.mcp.json",
           R"({"mcpServers":{"b":{"url":"https://h/mcp"},"a":{"command":"node","args":["s.js","--root","my dir",""]}}})"}},
         {NeedsAction, {verified, "启用后将启动本机命令: node s.js --root \"my dir\" \"\""}}},
        {"a Claude manifest beside a component file",
         {{"plugins/ready/.claude-plugin/plugin.json", R"({"mcpServers":{"x":{"command":"uvx","args":["tool"]}}})"},
          {"plugins/ready/.mcp.json", "{}"}},
         {NeedsAction, {verified, "启用后将启动本机命令: uvx tool"}}},
        // Without an MCP component the reader never looks at the manifest, so nothing starts.
        {"a Claude manifest alone",
         {{"plugins/ready/.claude-plugin/plugin.json", R"({"mcpServers":{"x":{"command":"uvx","args":["tool"]}}})"}},
         {Ready, {verified}}},
        {"the managed browser", {{"plugins/ready/.mcp.json", R"({"playwright":{"command":"npx","args":["x"]}})"}},
         {NeedsAction, {verified}}},
        {"a component file that is not JSON", {{"plugins/ready/.mcp.json", "{"}},
         {NeedsAction, {verified, "解析 Bundle MCP 配置失败 plugins/ready/.mcp.json: "}}},
    };
    for (auto const& c : cases) {
        auto readiness = synced_readiness(c.extra);
        EXPECT_EQ(readiness.status, c.readiness.status) << c.what;
        // Must stop the test on a mismatch, as the loop below indexes both lists by the same
        // number.
        ASSERT_EQ(readiness.messages.size(), c.readiness.messages.size()) << c.what;
        // Compared by the beginning because the message for broken JSON ends in the parser's own
        // text.
        for (std::size_t i = 0; i < readiness.messages.size(); ++i)
            EXPECT_TRUE(readiness.messages[i].starts_with(c.readiness.messages[i])) << c.what << ": " << readiness.messages[i];
    }

    // The Codex manifest's servers count where the plugin brings no Claude manifest: installation
    // copies them into the one it derives.
    auto manifest = testing::fixture_manifest("ready", "Ready Tools", R"("license":"MIT","mcpServers":{"m":{"command":"m"}},)", "png");
    auto readiness = synced_readiness({{"plugins/ready/.codex-plugin/plugin.json", manifest}});
    // The replaced manifest still declares its licence, so the server is the one thing left to ask
    // for action.
    EXPECT_EQ(readiness.status, NeedsAction);
    // Without arguments the line is the bare command, with no trailing space.
    EXPECT_EQ(readiness.messages.back(), "启用后将启动本机命令: m");
}

} // namespace
} // namespace tarvex::plugin_market
