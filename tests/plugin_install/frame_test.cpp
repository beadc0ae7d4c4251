// The plugin command frame and the cores that change only the lock or remove the folder: the
// switches with the lock read back byte for byte, the owned bundle servers, uninstall and its
// failures, the MCP step's failure after a written change, the one lock serialising commands,
// and the installed list.

#include <sys/ioctl.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "frame_fixture.hpp"
#include "installed_plugins/bundle_declarations.hpp"
#include "mcp/lifecycle/bundle_mcp.hpp"

namespace tarvex::plugin_install::testing {
namespace {

namespace fs = std::filesystem;
using tarvex::testing::read_file;
using tarvex::testing::write_file;
using Outcome = Result<PluginOperationResult>;

class PluginFrameTest : public PluginFrameFixture {
protected:
    PluginInstallLock read_lock(std::string const& name)
    {
        auto read = installed_plugins::read_plugin_lock(plugins() / name);
        EXPECT_TRUE(read) << (read ? "" : read.error().message());
        return read.value_or(PluginInstallLock{});
    }
};

// One switch command against a freshly installed plugin; on success the lock file must be
// exactly the expected lock with the new time, on failure exactly what it was.
struct SwitchCase {
    std::string label;
    FixturePlugin plugin;
    std::function<Outcome(PluginFrameTest&)> act;
    std::string failure;                                    // empty: succeeds
    std::function<void(PluginInstallLock&)> change = {};    // the expected change of the lock
    std::string operation = {};
    std::string message = {};
};

std::string const skill_key = "skill:./skills/";

TEST_F(PluginFrameTest, SwitchesChangeOnlyTheirMembersOfTheLock)
{
    FixturePlugin enabled_old_layout;
    enabled_old_layout.enabled = true;
    enabled_old_layout.schema_version = 7;
    enabled_old_layout.states = {{skill_key, false}, {"hook:./gone.json", true}};
    FixturePlugin disabled_v1;
    disabled_v1.schema_version = 1;
    FixturePlugin case_twins;
    case_twins.enabled = true;
    case_twins.components = {{PluginComponentKind::Skill, "./Skills/", 1, false},
                             {PluginComponentKind::Skill, "./skills/", 1, false}};
    auto disable = [](std::string reference) {
        return [reference](PluginFrameTest& t) { return t.by_reference(PluginCommand::Disable, reference); };
    };
    auto enable = [](std::string reference) {
        return [reference](PluginFrameTest& t) { return t.by_reference(PluginCommand::Enable, reference); };
    };
    auto toggle = [](std::string reference, PluginComponentKind kind, std::string path, bool on) {
        return [=](PluginFrameTest& t) { return t.toggle(reference, kind, path, on); };
    };
    auto const missing_component = std::string("插件组件不存在或已在更新中移除。");

    std::vector<SwitchCase> const cases = {
        {"disable by name keeps the switches and the layout version", enabled_old_layout, disable("demo"), "",
         [](auto& lock) { lock.enabled = false; }, "disable", "插件已停用。"},
        {"disable of a disabled plugin rewrites its time only", disabled_v1, disable("demo@official"), "",
         [](auto&) {}, "disable", "插件已停用。"},
        {"enable switches every component on and keeps the layout version", enabled_old_layout, enable("demo"), "",
         [](auto& lock) {
             lock.enabled = true;
             lock.component_states[skill_key] = true;
         },
         "enable", "插件已启用。"},
        {"a component switched on enables its plugin and stores layout 2", disabled_v1,
         toggle("demo", PluginComponentKind::Skill, "./skills/", true), "",
         [](auto& lock) {
             lock.enabled = true;
             lock.component_states[skill_key] = true;
             lock.schema_version = 2;
         },
         "set_component_enabled", "插件组件已启用。"},
        {"a component switched off leaves the plugin's switch", enabled_old_layout,
         toggle("demo@official", PluginComponentKind::Skill, "./skills/", false), "",
         [](auto& lock) { lock.schema_version = 2; }, "set_component_enabled", "插件组件已停用。"},
        {"paths differing in case share one switch", case_twins,
         toggle("demo", PluginComponentKind::Skill, "./Skills/", false), "",
         [](auto& lock) {
             lock.component_states = {{skill_key, false}};
             lock.schema_version = 2;
         },
         "set_component_enabled", "插件组件已停用。"},
        {"a path differing only in case names no component", disabled_v1,
         toggle("demo", PluginComponentKind::Skill, "./SKILLS/", true), missing_component},
        {"a path without its ./ prefix names no component", disabled_v1,
         toggle("demo", PluginComponentKind::Skill, "skills/", true), missing_component},
        {"a path in another separator style names no component", disabled_v1,
         toggle("demo", PluginComponentKind::Skill, ".\\skills\\", true), missing_component},
        {"another kind at the same path names no component", disabled_v1,
         toggle("demo", PluginComponentKind::Prompt, "./skills/", true), missing_component},
        {"a reference that matches no lock", enabled_old_layout, disable("Demo"), "插件尚未安装: Demo"},
        {"a toggle for a plugin not installed", enabled_old_layout,
         toggle("ghost", PluginComponentKind::Skill, "./skills/", true), "插件尚未安装: ghost"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(plugins());
        auto const installed = install(c.plugin);
        auto const before = read_file(lock_file("demo"));
        auto const files_before = read_file(plugins() / "demo" / "skills/a/SKILL.md");
        auto outcome = c.act(*this);
        EXPECT_EQ(read_file(plugins() / "demo" / "skills/a/SKILL.md"), files_before);
        if (!c.failure.empty()) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().message(), c.failure);
            EXPECT_EQ(read_file(lock_file("demo")), before);
            continue;
        }
        ASSERT_TRUE(outcome) << outcome.error().message();
        EXPECT_EQ(outcome->plugin_id, "demo@official"); // the lock's id, however the plugin was named
        EXPECT_EQ(outcome->operation, c.operation);
        EXPECT_EQ(outcome->message, c.message);
        EXPECT_FALSE(outcome->entry);
        auto expected = installed;
        c.change(expected);
        auto const now = read_lock("demo");
        EXPECT_NE(now.updated_at, installed.updated_at);
        EXPECT_EQ(now.installed_at, installed.installed_at);
        expected.updated_at = now.updated_at;
        EXPECT_EQ(read_file(lock_file("demo")), installed_plugins::to_json(expected).dump(2));
    }
}

TEST_F(PluginFrameTest, EnablingAPluginWhoseFilesChangedWritesNothing)
{
    FixturePlugin plugin;
    plugin.states = {{skill_key, false}};
    install(plugin);
    auto const before = read_file(lock_file("demo"));
    write_file(plugins() / "demo" / "skills/a/SKILL.md", "---\nname: a\n---\nB.");
    auto refused = by_reference(PluginCommand::Enable, "demo");
    ASSERT_FALSE(refused);
    EXPECT_EQ(read_file(lock_file("demo")), before);
    EXPECT_FALSE(fs::exists(data() / "plugin-runtime" / "demo"));

    write_file(plugins() / "demo" / "skills/a/SKILL.md", "---\nname: a\n---\nA.");
    auto enabled = by_reference(PluginCommand::Enable, "demo");
    ASSERT_TRUE(enabled) << enabled.error().message();
    EXPECT_TRUE(read_lock("demo").enabled);
}

TEST_F(PluginFrameTest, RecordedServerIdsAreOwnedInNameOrderWithoutTheManagedBrowser)
{
    FixturePlugin plugin;
    plugin.mcp_server_ids = {{"zeta", "bundle-00000000000000000000000000000001"},
                             {"browser", "playwright"},
                             {"alpha", "bundle-ffffffffffffffffffffffffffffffff"}};
    auto recorded = install(plugin);
    auto owned = owned_bundle_mcp_server_ids(plugins() / "demo", recorded);
    ASSERT_TRUE(owned) << owned.error().message();
    EXPECT_EQ(*owned, (std::vector<std::string>{"bundle-ffffffffffffffffffffffffffffffff",
                                                "bundle-00000000000000000000000000000001"}));
    auto found = find_owned_bundle_mcp_servers(data(), "demo@official");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, *owned);
    auto nobody = find_owned_bundle_mcp_servers(data(), "ghost");
    ASSERT_TRUE(nobody);
    EXPECT_TRUE(nobody->empty());
    auto declarations = load_installed_bundle_declarations(data(), "ghost");
    ASSERT_FALSE(declarations);
    EXPECT_EQ(declarations.error().message(), "插件尚未安装: ghost");
}

TEST_F(PluginFrameTest, WithoutRecordedIdsEveryDeclaredServerIsOwnedWhateverIsSwitchedOn)
{
    using installed_plugins::bundle_mcp_plugin_id;
    auto with_servers = [](std::string document) {
        FixturePlugin plugin;
        plugin.files[".mcp.json"] = std::move(document);
        plugin.components.push_back({PluginComponentKind::Mcp, "./.mcp.json", 1, false});
        plugin.states = {{"mcp:./.mcp.json", false}}; // the plugin and its MCP component are off
        return plugin;
    };
    struct Case {
        std::string label;
        std::string document;
        std::vector<std::string> owned; // empty with `failure`
        std::string failure = {};
    };
    std::vector<Case> const cases = {
        {"two servers, sorted by id",
         R"({"mcpServers":{"notes":{"command":"notes-server"},"search":{"url":"https://example.test/mcp"}}})",
         [] {
             std::vector<std::string> ids{bundle_mcp_plugin_id("demo@official", "notes"),
                                          bundle_mcp_plugin_id("demo@official", "search")};
             std::sort(ids.begin(), ids.end());
             return ids;
         }()},
        {"two managed browser servers give the managed browser once",
         R"({"mcpServers":{"browser":{"command":"npx","args":["@playwright/mcp"]},"playwright":{"command":"npx"}}})",
         {"playwright"}},
        {"an unreadable declaration fails the list", R"({"mcpServers":[1]})", {},
         "Bundle MCP 配置必须是 mcpServers 对象。"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(plugins());
        auto const installed = install(with_servers(c.document));
        auto owned = owned_bundle_mcp_server_ids(plugins() / "demo", installed);
        auto found = find_owned_bundle_mcp_servers(data(), "demo");
        if (!c.failure.empty()) {
            ASSERT_FALSE(owned);
            EXPECT_EQ(owned.error().message(), c.failure);
            ASSERT_FALSE(found);
            // Uninstall stops before it removes anything.
            auto refused = by_reference(PluginCommand::Uninstall, "demo");
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().message(), c.failure);
            EXPECT_TRUE(fs::exists(lock_file("demo")));
            continue;
        }
        ASSERT_TRUE(owned) << owned.error().message();
        EXPECT_EQ(*owned, c.owned);
        ASSERT_TRUE(found) << found.error().message();
        EXPECT_EQ(*found, c.owned);
        // The plugin is off: it declares nothing to activate now.
        auto declared = load_installed_bundle_declarations(data(), "demo");
        ASSERT_TRUE(declared) << declared.error().message();
        EXPECT_TRUE(declared->empty());
    }
}

// Sets or clears the immutable flag: even root cannot delete such a file.
bool set_immutable(fs::path const& path, bool on)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

std::vector<std::string> hidden_entries(fs::path const& folder)
{
    std::vector<std::string> out;
    for (auto const& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("."))
            out.push_back(entry.path().filename().string());
    return out;
}

TEST_F(PluginFrameTest, UninstallRemovesTheOwnedServersThenTheFolderAndNothingOutsideIt)
{
    FixturePlugin plugin;
    plugin.mcp_server_ids = {{"notes", "bundle-8ebb6697bacf9ec59d20c9eec28105e9"}};
    install(plugin);
    FixturePlugin other;
    other.id = "other@official";
    other.name = "other";
    install(other);
    // A link inside the folder goes with the folder; what it points to stays.
    write_file(directory.path() / "outside" / "keep.txt", "keep");
    fs::create_directory_symlink(directory.path() / "outside", plugins() / "demo" / "linked");
    auto removed = by_reference(PluginCommand::Uninstall, "demo");
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(removed->plugin_id, "demo@official");
    EXPECT_EQ(removed->operation, "uninstall");
    EXPECT_EQ(removed->message, "插件已卸载。");
    EXPECT_FALSE(fs::exists(plugins() / "demo"));
    EXPECT_TRUE(hidden_entries(plugins()).empty());
    EXPECT_EQ(read_file(directory.path() / "outside" / "keep.txt"), "keep");
    EXPECT_TRUE(fs::exists(lock_file("other")));

    auto again = by_reference(PluginCommand::Uninstall, "demo");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "插件尚未安装: demo");
}

TEST_F(PluginFrameTest, UninstallFailuresLeaveThePluginInstalled)
{
    // Step by step: the lookup, the MCP removal, the move aside, the deletion.
    {
        SCOPED_TRACE("the MCP removal fails: the folder stays");
        FixturePlugin plugin;
        plugin.mcp_server_ids = {{"notes", "bundle-8ebb6697bacf9ec59d20c9eec28105e9"}};
        install(plugin);
        auto const before = read_file(lock_file("demo"));
        ddl("ALTER TABLE connector_credentials RENAME TO connector_credentials_away");
        auto failed = by_reference(PluginCommand::Uninstall, "demo@official");
        ddl("ALTER TABLE connector_credentials_away RENAME TO connector_credentials");
        ASSERT_FALSE(failed);
        EXPECT_EQ(read_file(lock_file("demo")), before);
        fs::remove_all(plugins());
    }
    {
        SCOPED_TRACE("the move aside fails: a staging name longer than a name may be");
        FixturePlugin plugin;
        plugin.name = std::string(220, 'n');
        install(plugin);
        auto const before = read_file(lock_file(plugin.name));
        auto failed = by_reference(PluginCommand::Uninstall, plugin.name);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().message().starts_with("暂存待卸载插件失败: ")) << failed.error().message();
        EXPECT_EQ(read_file(lock_file(plugin.name)), before);
        EXPECT_TRUE(hidden_entries(plugins()).empty());
        fs::remove_all(plugins());
    }
    {
        SCOPED_TRACE("the deletion fails part-way: what is left comes back under its name");
        FixturePlugin plugin;
        plugin.files["stuck/held.txt"] = "held";
        install(plugin);
        auto const held = plugins() / "demo" / "stuck" / "held.txt";
        bool const immutable = set_immutable(held, true);
        if (!immutable)
            fs::permissions(plugins() / "demo" / "stuck", fs::perms::owner_read | fs::perms::owner_exec);
        ASSERT_TRUE(immutable || ::geteuid() != 0) << "neither the immutable flag nor permissions can hold a file";
        auto failed = by_reference(PluginCommand::Uninstall, "demo");
        auto const back = fs::exists(held);
        if (immutable)
            set_immutable(held, false);
        else
            fs::permissions(plugins() / "demo" / "stuck", fs::perms::owner_all);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().message().starts_with("卸载插件失败: ")) << failed.error().message();
        EXPECT_TRUE(back);
        EXPECT_TRUE(hidden_entries(plugins()).empty());
        fs::remove_all(plugins());
    }
    {
        SCOPED_TRACE("a plugin folder that is a link is refused before anything is removed");
        FixturePlugin plugin;
        plugin.name = "real";
        install(plugin);
        fs::rename(plugins() / "real", directory.path() / "elsewhere");
        fs::create_directory_symlink(directory.path() / "elsewhere", plugins() / "real");
        auto failed = by_reference(PluginCommand::Uninstall, "real");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "插件安装目录不是普通目录，已拒绝: real");
        EXPECT_TRUE(fs::exists(directory.path() / "elsewhere" / installed_plugins::plugin_lock_file_name));
        EXPECT_TRUE(fs::is_symlink(plugins() / "real"));
        // The switches refuse it as well, before they write.
        auto const before = read_file(directory.path() / "elsewhere" / installed_plugins::plugin_lock_file_name);
        auto disabled = by_reference(PluginCommand::Disable, "real");
        ASSERT_FALSE(disabled);
        EXPECT_EQ(read_file(directory.path() / "elsewhere" / installed_plugins::plugin_lock_file_name), before);
    }
}

TEST_F(PluginFrameTest, AFailedMcpStepFailsTheCommandAndKeepsTheChangeForARetry)
{
    FixturePlugin plugin;
    plugin.enabled = true;
    plugin.mcp_server_ids = {{"notes", "bundle-8ebb6697bacf9ec59d20c9eec28105e9"}};
    install(plugin);
    ddl("ALTER TABLE connector_credentials RENAME TO connector_credentials_away");
    auto failed = by_reference(PluginCommand::Disable, "demo");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("插件 Bundle MCP 同步失败")) << failed.error().message();
    EXPECT_FALSE(read_lock("demo").enabled); // the core's change stays written
    ddl("ALTER TABLE connector_credentials_away RENAME TO connector_credentials");
    auto again = by_reference(PluginCommand::Disable, "demo");
    ASSERT_TRUE(again) << again.error().message();
}

TEST_F(PluginFrameTest, CommandsWaitForTheOneLifecycleLock)
{
    FixturePlugin plugin;
    plugin.enabled = true;
    install(plugin);
    auto const before = read_file(lock_file("demo"));
    auto held = lock.try_lock(); // as an MCP change would hold it
    ASSERT_TRUE(held);
    PluginCommandRequest disable = PluginReference{PluginCommand::Disable, "demo"};
    auto waiting = boost::asio::co_spawn(runtime.io(), run_plugin_command(frame(), std::move(disable)),
                                         boost::asio::use_future);
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // Queued behind the disable, which has long been waiting.
    auto listing = boost::asio::co_spawn(runtime.io(), run_plugin_list_installed(frame()), boost::asio::use_future);
    EXPECT_EQ(listing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(read_file(lock_file("demo")), before);
    held->unlock();
    auto disabled = waiting.get();
    ASSERT_TRUE(disabled) << disabled.error().message();
    auto listed = listing.get();
    ASSERT_TRUE(listed) << listed.error().message();
    // The lock was taken in order: the disable before the list.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_FALSE(listed->front().enabled);
    // Released on every path: a failing command does not keep it.
    auto failing = by_reference(PluginCommand::Enable, "ghost");
    ASSERT_FALSE(failing);
    EXPECT_TRUE(lock.try_lock());
}

TEST_F(PluginFrameTest, WithoutADataDirectoryNothingRunsAndTheLockIsFreed)
{
    auto services_without = frame();
    services_without.app_data_dir = [] { return std::optional<fs::path>(); };
    auto failed = run(runtime, run_plugin_command(services_without, PluginReference{PluginCommand::Enable, "demo"}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "插件安装目录不可用: application data directory unavailable");
    EXPECT_TRUE(lock.try_lock());
}

// A crash between the rollback rename and the swap left the plugin only under its rollback
// name: the next command, and the installed list, find it back in place first.
TEST_F(PluginFrameTest, EveryCommandAndTheListFirstRestoreAnInterruptedSwap)
{
    for (auto run_first : {std::function<bool(PluginFrameTest&)>([](PluginFrameTest& t) {
                               return t.list_installed().has_value();
                           }),
                           std::function<bool(PluginFrameTest&)>([](PluginFrameTest& t) {
                               return t.by_reference(PluginCommand::Disable, "demo").has_value();
                           })}) {
        fs::remove_all(plugins());
        install(FixturePlugin{});
        auto const aside = plugins() / ".rollback-demo-0b6ad2a1-3c0e-4f4e-9d59-3a3b7f2b9c11";
        fs::rename(plugins() / "demo", aside);
        EXPECT_TRUE(run_first(*this));
        EXPECT_TRUE(fs::exists(lock_file("demo")));
        EXPECT_FALSE(fs::exists(aside));
    }
}

TEST_F(PluginFrameTest, TheInstalledListSortsByNameAndRefusesWhileALockIsDamaged)
{
    auto empty = list_installed_plugin_records(data());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    for (std::string name : {"beta", "Alpha", "gamma"}) {
        FixturePlugin plugin;
        plugin.name = name;
        plugin.id = name + "@official";
        install(plugin);
    }
    write_file(plugins() / "loose-file", "not a plugin");
    write_file(plugins() / ".installing-x-1" / "tarvex.lock.json", "{");
    auto listed = list_installed_plugin_records(data());
    ASSERT_TRUE(listed) << listed.error().message();
    std::vector<std::string> names;
    for (auto const& lock : *listed)
        names.push_back(lock.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma"}));

    write_file(lock_file("gamma"), "{");
    fs::create_directories(plugins() / "empty");
    auto refused = list_installed_plugin_records(data());
    ASSERT_FALSE(refused);
    auto const& text = refused.error().message();
    EXPECT_TRUE(text.starts_with("检测到损坏的插件安装记录，已停止隐藏式降级: ")) << text;
    EXPECT_NE(text.find("gamma: 插件 lock 无效: "), std::string::npos) << text;
    EXPECT_NE(text.find("empty: 读取插件 lock 失败: "), std::string::npos) << text;
    EXPECT_NE(text.find("; "), std::string::npos);
    EXPECT_EQ(text.find(".installing-"), std::string::npos);
}

} // namespace
} // namespace tarvex::plugin_install::testing
