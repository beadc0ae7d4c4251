// The market snapshot file and the install locks on disk: their exact bytes, atomic replacement,
// load-time migration, and the installed state that locks give market entries.

#include <csignal>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "installed_plugins/plugin_locks.hpp"
#include "installed_plugins/plugin_paths.hpp"
#include "market_fixture.hpp"
#include "plugin_market/installed_entries.hpp"
#include "plugin_market/market_paths.hpp"
#include "plugin_market/market_snapshot.hpp"
#include "plugin_market/marketplace.hpp"
#include "support/temp_database.hpp"

namespace tarvex::plugin_market {

using namespace installed_plugins;
namespace {

namespace fs = std::filesystem;

std::string read_all(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> folder_names(fs::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

PluginMarketSnapshot fixture_snapshot()
{
    auto catalog = parse_marketplace(testing::fixture_repository_files(), std::string(testing::fixture_commit),
                                     {"acme/plugins", "https://example.test/acme/plugins"});
    EXPECT_TRUE(catalog);
    PluginMarketSnapshot snapshot;
    snapshot.repository = "acme/plugins";
    snapshot.commit = std::string(testing::fixture_commit);
    snapshot.synced_at = "2026-12-19T10:00:00+00:00";
    snapshot.entries = catalog->entries;
    snapshot.rejected = {"x: 安装策略为 NOT_AVAILABLE"};
    return snapshot;
}

class SnapshotFiles : public ::testing::Test {
protected:
    testing::TempDirectory temp_{"tarvex-market"};
    fs::path data() const { return temp_.path(); }
    fs::path target() const { return plugin_market_snapshot_path(data()); }
};

TEST_F(SnapshotFiles, RoundTripsByteForByteInThePrettyLayout)
{
    auto snapshot = fixture_snapshot();
    ASSERT_TRUE(write_plugin_json_atomically(target(), snapshot));
    auto const bytes = read_all(target());
    EXPECT_TRUE(bytes.starts_with("{\n  \"schemaVersion\": 2,\n  \"repository\"")) << bytes.substr(0, 40);
    EXPECT_FALSE(bytes.ends_with("\n"));
    EXPECT_NE(bytes.find("\"etag\": null"), std::string::npos);
    EXPECT_NE(bytes.find("安装策略为 NOT_AVAILABLE"), std::string::npos); // not escaped
    EXPECT_NE(bytes.find("\"skillNames\": []"), std::string::npos);
    EXPECT_EQ(folder_names(target().parent_path()), std::vector<std::string>{"official-snapshot.json"});

    auto loaded = load_plugin_market_snapshot(data());
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, snapshot);
    ASSERT_TRUE(write_plugin_json_atomically(target(), *loaded));
    EXPECT_EQ(read_all(target()), bytes);
}

TEST_F(SnapshotFiles, LoadFailsWithTheTwoTextsAndReadsLeniently)
{
    auto missing = load_plugin_market_snapshot(data());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("插件市场尚未同步: ")) << missing.error().message();

    auto text = to_json(fixture_snapshot());
    text.erase("etag");
    text.erase("upstreamUpdatedAt");
    text["unknown"] = {1, 2};
    for (auto& entry : text["entries"]) {
        for (auto key : {"skillNames", "mcpNames", "updateNotes", "contentHash", "homepage", "logo", "installedVersion"})
            entry.erase(key);
    }
    write_all(target(), text.dump());
    auto lenient = load_plugin_market_snapshot(data());
    ASSERT_TRUE(lenient) << lenient.error().message();
    EXPECT_FALSE(lenient->etag);
    EXPECT_EQ(lenient->entries[0].content_hash, "");
    ASSERT_TRUE(write_plugin_json_atomically(target(), *lenient));
    auto rewritten = nlohmann::ordered_json::parse(read_all(target()));
    EXPECT_TRUE(rewritten["etag"].is_null());
    EXPECT_FALSE(rewritten.contains("unknown"));

    struct Case {
        std::string name;
        std::string text;
    };
    auto without_rejected = to_json(fixture_snapshot());
    without_rejected.erase("rejected");
    auto negative = to_json(fixture_snapshot());
    negative["schemaVersion"] = -1;
    auto huge = to_json(fixture_snapshot());
    huge["schemaVersion"] = 4294967296ULL;
    std::vector<Case> const cases = {
        {"rejected missing", without_rejected.dump()},
        {"negative schema", negative.dump()},
        {"schema too large", huge.dump()},
        {"trailing text", to_json(fixture_snapshot()).dump() + " x"},
        {"key twice", R"({"schemaVersion":2,"schemaVersion":2})"},
    };
    for (auto const& c : cases) {
        write_all(target(), c.text);
        auto loaded = load_plugin_market_snapshot(data());
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_TRUE(loaded.error().message().starts_with("插件市场快照无效: ")) << c.name << ": " << loaded.error().message();
    }
    EXPECT_NE(load_plugin_market_snapshot(data()).error().message().find("schemaVersion"), std::string::npos);
}

TEST_F(SnapshotFiles, AWriteThatCannotLandLeavesTheOldFileWhole)
{
    auto snapshot = fixture_snapshot();
    ASSERT_TRUE(write_plugin_json_atomically(target(), snapshot));
    auto const before = read_all(target());
    snapshot.commit = "other";
    Result<void> written;
    if (::geteuid() != 0) {
        ::chmod(target().parent_path().c_str(), 0555); // a read-only folder
        written = write_plugin_json_atomically(target(), snapshot);
        ::chmod(target().parent_path().c_str(), 0755);
    } else {
        // Root writes into read-only folders; a file size limit stops the write the same way.
        struct rlimit saved {};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        auto* previous = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        small.rlim_cur = 64;
        ::setrlimit(RLIMIT_FSIZE, &small);
        written = write_plugin_json_atomically(target(), snapshot);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
    }
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message().starts_with("写入插件临时文件失败: ")) << written.error().message();
    EXPECT_EQ(read_all(target()), before);
    EXPECT_EQ(folder_names(target().parent_path()), std::vector<std::string>{"official-snapshot.json"});
}

TEST_F(SnapshotFiles, TheNextWriteRemovesAHiddenSiblingACrashLeft)
{
    ASSERT_TRUE(write_plugin_json_atomically(target(), fixture_snapshot()));
    auto const leftover = target().parent_path() / ".official-snapshot.json.0b6c3c57-6d3c-4b55-9a51-57d0f8e3c6a1.tmp";
    auto const unrelated = target().parent_path() / ".other.json.0b6c3c57-6d3c-4b55-9a51-57d0f8e3c6a1.tmp";
    write_all(leftover, "{\"half");
    write_all(unrelated, "x");
    ASSERT_TRUE(write_plugin_json_atomically(target(), fixture_snapshot()));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(unrelated));
    EXPECT_EQ(write_plugin_data("file-without-folder", ordered_json::object()).error().message(), "目标路径缺少父目录");
}

TEST_F(SnapshotFiles, AFolderLinkedOutOfTheDataDirectoryIsNotRead)
{
    testing::TempDirectory elsewhere{"tarvex-elsewhere"};
    ASSERT_TRUE(write_plugin_json_atomically(elsewhere.path() / "official-snapshot.json", fixture_snapshot()));
    fs::create_symlink(elsewhere.path(), plugin_market_dir(data()));
    auto loaded = load_plugin_market_snapshot(data());
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().message().starts_with("插件市场尚未同步: ")) << loaded.error().message();
}

PluginMarketEntry entry_with(PluginReadinessStatus status, std::vector<std::string> messages, std::string license = "MIT",
                             std::string auth = "ON_USE", bool mcp = false)
{
    PluginMarketEntry entry;
    entry.readiness = {status, std::move(messages)};
    entry.license = std::move(license);
    entry.authentication_policy = std::move(auth);
    if (mcp)
        entry.components.push_back({PluginComponentKind::Mcp, "./.mcp.json", 1, false});
    return entry;
}

TEST(SnapshotMigration, RetiresOldBlockingTextsAndMarksBundleAuthentication)
{
    std::string const retired = "此包包含 MCP，但 Bundle 安装器未接入 Tarvex 的 MCP 配置、密钥和 OAuth 状态机；请使用独立 MCP 条目。";
    std::string const licence = "上游 manifest 未声明许可证；来源和固定 Git commit 已保留供安装前核对。";
    std::string const notice = "此 Bundle 的 MCP 认证会导入现有 OAuth/Keychain 状态机，并保持 needs_config 直到用户完成配置。";
    using enum PluginReadinessStatus;
    struct Case {
        std::string name;
        PluginMarketEntry entry;
        PluginReadiness expected;
    };
    std::vector<Case> const cases = {
        {"licence missing", entry_with(Blocked, {retired, licence}, "未声明"), {NeedsAction, {licence}}},
        {"licence given", entry_with(Blocked, {retired, licence}), {Ready, {licence}}},
        {"still blocked", entry_with(Blocked, {retired, "依赖 App，已阻止安装。"}), {Blocked, {"依赖 App，已阻止安装。"}}},
        {"ready loses the text", entry_with(Ready, {retired}), {Ready, {}}},
        {"install auth with mcp", entry_with(Blocked, {"x"}, "MIT", "ON_INSTALL", true), {NeedsAction, {"x", notice}}},
        {"install auth without mcp", entry_with(Blocked, {retired, "x"}, "MIT", "ON_INSTALL"), {Blocked, {"x"}}},
    };
    for (auto c : cases) {
        migrate_plugin_market_entry(c.entry);
        EXPECT_EQ(c.entry.readiness, c.expected) << c.name;
        migrate_plugin_market_entry(c.entry); // idempotent
        EXPECT_EQ(c.entry.readiness, c.expected) << c.name;
    }
}

// Install locks written by the lock writer, read back through the market's views.
class InstalledState : public SnapshotFiles {
protected:
    PluginInstallLock lock_of(PluginMarketEntry const& entry) const { return testing::fixture_install_lock(entry); }
    void install(PluginInstallLock const& lock, std::string folder = {}) const
    {
        auto target = plugins_dir(data()) / (folder.empty() ? lock.name : folder) / plugin_lock_file_name;
        auto written = write_plugin_data(target, to_json(lock));
        ASSERT_TRUE(written) << written.error().message();
    }
};

TEST_F(InstalledState, LocksRoundTripAndListOnlyPluginFolders)
{
    auto entries = fixture_snapshot().entries;
    auto lock = lock_of(entries[2]);
    lock.component_states["skill:./skills/"] = false;
    install(lock);
    auto const text = read_all(plugins_dir(data()) / "ready" / plugin_lock_file_name);
    EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\"")) << text.substr(0, 30);
    auto read = read_plugin_lock(plugins_dir(data()) / "ready");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, lock);

    install(lock, ".installing-1234");
    write_all(plugins_dir(data()) / "broken" / plugin_lock_file_name, "{");
    write_all(plugins_dir(data()) / "plain-file", "x");
    auto listed = list_installed_plugin_locks(data());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].lock.name, "ready");
    EXPECT_TRUE(read_plugin_lock(plugins_dir(data()) / "broken").error().message().starts_with("插件 lock 无效: "));
    EXPECT_TRUE(read_plugin_lock(plugins_dir(data()) / "none").error().message().starts_with("读取插件 lock 失败: "));
    EXPECT_TRUE(find_installed_plugin(listed, "ready@official"));
    EXPECT_TRUE(find_installed_plugin(listed, "ready"));
    EXPECT_FALSE(find_installed_plugin(listed, "READY"));
}

TEST_F(InstalledState, UpdatesAreNotedAndBlockedEntriesNeverEnabled)
{
    auto entries = fixture_snapshot().entries; // blocked, needs, ready
    auto ready = lock_of(entries[2]);
    ready.version = "0.9";
    ready.content_hash = "old";
    ready.authentication_policy = "ON_INSTALL";
    ready.components = {};
    ready.source.commit = "fedcba9876543210fedcba98";
    install(ready);
    auto blocked = lock_of(entries[0]);
    install(blocked);
    auto needs = lock_of(entries[1]);
    needs.content_hash = "";
    needs.source.commit = "other";
    install(needs); // same version, no hash: no update even though the commit differs

    apply_installed_plugin_state(data(), entries);
    auto const& ready_entry = entries[2];
    EXPECT_TRUE(ready_entry.installed);
    EXPECT_FALSE(ready_entry.enabled); // ON_INSTALL without an mcp component
    EXPECT_TRUE(ready_entry.update_available);
    EXPECT_EQ(ready_entry.installed_version, "0.9");
    EXPECT_EQ(ready_entry.update_notes,
              (std::vector<std::string>{"版本：0.9 → 1.0.0", "插件组件集合发生变化，更新后需要重新启用。",
                                        "认证策略发生变化，旧授权不会自动沿用。",
                                        "源码：fedcba987654… → 0123456789ab…"}));
    EXPECT_TRUE(entries[0].installed);
    EXPECT_FALSE(entries[0].enabled);
    EXPECT_TRUE(std::none_of(entries[0].components.begin(), entries[0].components.end(), [](auto const& c) { return c.enabled; }));
    EXPECT_FALSE(entries[1].update_available);
    EXPECT_TRUE(entries[1].enabled);
    EXPECT_TRUE(entries[1].update_notes.empty());
}

TEST_F(InstalledState, InstalledPluginsTheMarketDroppedAreAppended)
{
    auto entries = fixture_snapshot().entries;
    auto gone = lock_of(entries[2]);
    gone.plugin_id = "gone@official";
    gone.name = "gone";
    gone.enabled = false;
    install(gone);
    ASSERT_TRUE(write_plugin_json_atomically(target(), fixture_snapshot()));

    append_removed_upstream_entries(data(), entries);
    ASSERT_EQ(entries.size(), 4u);
    auto const& removed = entries.back();
    EXPECT_EQ(removed.id, "gone@official");
    EXPECT_TRUE(removed.removed_upstream && removed.installed);
    EXPECT_FALSE(removed.update_available || removed.enabled);
    EXPECT_EQ(removed.installation_policy, "NOT_AVAILABLE");
    EXPECT_EQ(removed.authentication_policy, "ON_USE");
    EXPECT_EQ(removed.readiness,
              (PluginReadiness{PluginReadinessStatus::NeedsAction, {"上游市场已移除此插件；不会自动卸载本机版本。"}}));
    EXPECT_EQ(to_json(removed).size(), plugin_market_entry_key_count);

    auto found = find_plugin_market_entry(data(), "gone");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_TRUE(found->removed_upstream);
    EXPECT_EQ(find_plugin_market_entry(data(), "nobody").error().message(), "插件市场没有找到 nobody");
}

TEST_F(InstalledState, NamesComeFromTheEnabledComponentsOfTheInstalledCopy)
{
    auto entries = fixture_snapshot().entries;
    auto lock = lock_of(entries[2]);
    lock.components.push_back({PluginComponentKind::Mcp, "./.mcp.json", 1, false});
    install(lock);
    auto const folder = plugins_dir(data()) / "ready";
    write_all(folder / "skills" / "write" / "SKILL.md", "---\nname: write\n---\n");
    write_all(folder / "skills" / "empty" / "notes.md", "x");
    write_all(folder / "skills" / "file.md", "x");
    write_all(folder / ".mcp.json", R"({"mcpServers":{" ":{},"a":{}}})");
    write_all(folder / ".claude-plugin" / "plugin.json", R"({"mcpServers":{"b":{}}})");
    SkillNameReader reader = [](fs::path const& skill) -> std::optional<std::string> {
        if (!fs::exists(skill / "SKILL.md"))
            return std::nullopt;
        return skill.filename().string();
    };
    EXPECT_EQ(installed_skill_names(folder, lock, reader), std::vector<std::string>{"write"});
    EXPECT_EQ(installed_mcp_server_names(folder, lock), (std::vector<std::string>{"a", "b"}));
    lock.enabled = false;
    EXPECT_TRUE(installed_skill_names(folder, lock, reader).empty());
    EXPECT_TRUE(installed_mcp_server_names(folder, lock).empty());
}

} // namespace
} // namespace tarvex::plugin_market
