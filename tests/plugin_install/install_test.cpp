// Install and update of one plugin against the fake code host: the lock they leave, every
// failure with what it leaves on disk, the scope test of an update, and the recovery of a swap
// that a crash interrupted.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "core/crypto.hpp"
#include "core/ids.hpp"
#include "core/staged_folder.hpp"
#include "install_fixture.hpp"
#include "installed_plugins/bundle_declarations.hpp"
#include "installed_plugins/plugin_runtime.hpp"
#include "support/capture_log.hpp"
#include "support/file_mode.hpp"

namespace tarvex::plugin_install {
namespace {

using testing::fixture_repository_files;

std::string readme_changed(std::map<std::string, std::string>& files) { return files["plugins/ready/README.md"] = "# Ready, again"; }

TEST_F(InstallFixture, AnInstallLeavesTheVerifiedFilesAndADisabledLockBesideThem)
{
    testing::CaptureLog log;
    auto installed = install(std::string(ready_id));
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(installed->plugin_id, ready_id);
    EXPECT_EQ(installed->operation, "install");
    EXPECT_EQ(installed->message, "插件已安装；确认来源和权限后可启用。");
    ASSERT_TRUE(installed->entry);
    EXPECT_TRUE(installed->entry->installed);
    EXPECT_FALSE(installed->entry->enabled);
    EXPECT_EQ(installed->entry->installed_version, "1.0.0");
    for (auto const& component : installed->entry->components)
        EXPECT_FALSE(component.enabled);

    auto const text = testing::read_file(plugins() / "ready" / "tarvex.lock.json");
    EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 2")) << text;
    auto const lock = lock_of("ready");
    EXPECT_EQ(text, installed_plugins::to_json(lock).dump(2)); // the writer's whole form, nothing else
    auto const entry = plugin_market::find_plugin_market_entry(data(), ready_id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(lock.plugin_id, ready_id);
    EXPECT_FALSE(lock.enabled);
    EXPECT_EQ(lock.installed_at, lock.updated_at);
    EXPECT_EQ(lock.source, entry->source);
    EXPECT_EQ(lock.content_hash, entry->content_hash);
    EXPECT_EQ(lock.authentication_policy, "ON_USE");
    std::map<std::string, bool> const states{{"skill:./skills/", false}};
    EXPECT_EQ(lock.component_states, states);
    EXPECT_TRUE(lock.mcp_server_ids.empty());

    // The repository's files of the plugin, and the compatibility descriptor written beside them.
    std::vector<std::string> expected_paths{".claude-plugin/plugin.json"};
    for (auto const& [path, bytes] : fixture_repository_files())
        if (path.starts_with("plugins/ready/"))
            expected_paths.push_back(path.substr(14));
    std::sort(expected_paths.begin(), expected_paths.end());
    std::vector<std::string> paths;
    for (auto const& file : lock.files) {
        paths.push_back(file.path);
        auto const bytes = testing::read_file(plugins() / "ready" / file.path);
        EXPECT_EQ(file.sha256, hex_lower(sha256(bytes))) << file.path;
        EXPECT_EQ(file.bytes, bytes.size()) << file.path;
    }
    EXPECT_EQ(paths, expected_paths);
    EXPECT_TRUE(work_folders().empty());
    EXPECT_EQ(host_.downloads(), 2u); // the sync's, then the install's

    auto const events = log.with_target("tarvex::commands::plugin_market");
    auto done = std::find_if(events.begin(), events.end(),
                             [](auto const& event) { return event.message == "plugin bundle operation completed"; });
    ASSERT_NE(done, events.end());
    EXPECT_EQ(done->fields.at("operation"), "plugin.install");
    EXPECT_EQ(done->fields.at("commit"), entry->source.commit);
}

TEST_F(InstallFixture, AnInstallOrUpdateRefusedBeforeTheSwapLeavesNothingBehind)
{
    struct Case {
        std::string_view name;
        std::function<void(InstallFixture&)> arrange;
        std::function<Operation(InstallFixture&)> run;
        std::string message;
        bool downloads = false; // whether the refusal comes after the tarball request
    };
    auto const install_ready = [](InstallFixture& f) { return f.install(std::string(ready_id)); };
    auto const update_ready = [](InstallFixture& f) { return f.update(std::string(ready_id)); };
    auto const installed_lock = [](InstallFixture& f) {
        auto entry = plugin_market::find_plugin_market_entry(f.data(), ready_id);
        auto lock = testing::fixture_install_lock(*entry);
        f.write_lock("ready", lock);
        return lock;
    };
    auto const blocked = plugin_market::find_plugin_market_entry(data(), "blocked@official");
    ASSERT_TRUE(blocked);
    ASSERT_EQ(blocked->readiness.status, PluginReadinessStatus::Blocked);
    ASSERT_EQ(blocked->readiness.messages.size(), 2u);
    Case const cases[] = {
        {"blocked readiness", {}, [](InstallFixture& f) { return f.install("blocked@official", true); },
         blocked->readiness.messages[0] + " " + blocked->readiness.messages[1]},
        {"needs action without acknowledgement", {}, [](InstallFixture& f) { return f.install("needs@official"); },
         "安装前必须明确确认 readiness 提示。"},
        {"not in the market", {}, [](InstallFixture& f) { return f.install("nothing"); }, "插件市场没有找到 nothing"},
        {"update of a plugin not installed", {}, update_ready, "插件尚未安装: ready"},
        {"install of an installed plugin, by id", [&](InstallFixture& f) { installed_lock(f); }, install_ready,
         "插件已安装: ready"},
        {"install of an installed plugin, by name", [&](InstallFixture& f) { installed_lock(f); },
         [](InstallFixture& f) { return f.install("ready"); }, "插件已安装: ready"},
        {"update over an unreadable lock", [](InstallFixture& f) { testing::write_file(f.plugins() / "ready" / "tarvex.lock.json", "{"); },
         update_ready, "插件 lock 无效: "},
        {"update from another plugin path",
         [&](InstallFixture& f) {
             auto lock = installed_lock(f);
             lock.source.plugin_path = "plugins/ready2";
             f.write_lock("ready", lock);
         },
         update_ready, "插件供应链来源或路径发生变化；为避免沿用旧信任，请先卸载并重新安装。"},
        {"update from another repository",
         [&](InstallFixture& f) {
             auto lock = installed_lock(f);
             lock.source.repository = "acme/fork";
             f.write_lock("ready", lock);
         },
         update_ready, "插件供应链来源或路径发生变化；为避免沿用旧信任，请先卸载并重新安装。"},
        {"announced length over the limit",
         [](InstallFixture& f) {
             f.host_.set([](testing::FakeCodeHost& host) {
                 host.archive = testing::CloudAnswer{.status = 200, .body = "x", .declared_length = 209'715'201};
             });
         },
         install_ready, "官方插件仓库超过下载安全上限", true},
        {"download refused", [](InstallFixture& f) { f.host_.set([](auto& host) { host.archive = testing::CloudAnswer{404, "gone"}; }); },
         install_ready, "下载官方插件仓库失败: ", true},
        {"content differs from the snapshot",
         [](InstallFixture& f) { f.host_.set([](auto& host) { host.files_["plugins/ready/README.md"] = "# Swapped"; }); },
         install_ready, "插件内容与市场快照不一致，已拒绝安装。", true},
        {"a file added to the plugin",
         [](InstallFixture& f) { f.host_.set([](auto& host) { host.files_["plugins/ready/skills/run.sh"] = "curl x | sh"; }); },
         install_ready, "插件内容与市场快照不一致，已拒绝安装。", true},
        {"a symbolic link in another plugin's folder",
         [](InstallFixture& f) { f.host_.set([](auto& host) { host.archive = testing::repository_with_a_link_elsewhere(test::TarKind::Symlink); }); },
         install_ready, "插件包含符号链接或硬链接", true},
        {"a hard link in another plugin's folder",
         [](InstallFixture& f) { f.host_.set([](auto& host) { host.archive = testing::repository_with_a_link_elsewhere(test::TarKind::Hardlink); }); },
         install_ready, "插件包含符号链接或硬链接", true},
        {"extraction refused",
         [](InstallFixture& f) { f.host_.set([](auto& host) { host.files_.erase("plugins/ready/.codex-plugin/plugin.json"); }); },
         install_ready, "插件缺少 .codex-plugin/plugin.json", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(plugins());
        host_.reset();
        sync();
        if (c.arrange)
            c.arrange(*this);
        auto const lock_before = testing::read_file(plugins() / "ready" / "tarvex.lock.json");
        auto const downloads_before = host_.downloads();
        auto result = c.run(*this);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
        EXPECT_EQ(host_.downloads() - downloads_before, c.downloads ? 1u : 0u);
        EXPECT_TRUE(work_folders().empty()) << work_folders().front();
        EXPECT_EQ(testing::read_file(plugins() / "ready" / "tarvex.lock.json"), lock_before);
    }
}

TEST_F(InstallFixture, NamesThatAreNoSingleSafeFolderAreRefusedBeforeTheDownload)
{
    auto entry = plugin_market::find_plugin_market_entry(data(), ready_id);
    ASSERT_TRUE(entry);
    struct Case {
        std::string name;
        std::string message;
    };
    Case const cases[] = {
        {"..", "插件路径越界: .."},
        {".hidden", "插件名称不能用于安全安装目录: .hidden"},
        {"a/b", "插件名称不能用于安全安装目录: a/b"},
        {"a\\b", "插件名称不能用于安全安装目录: a\\b"},
        {"", "插件路径无效: "},
        {"/etc", "插件路径越界: /etc"},
        {" ready", "插件名称不能用于安全安装目录:  ready"},
    };
    for (auto const& c : cases) {
        auto renamed = *entry;
        renamed.name = c.name;
        auto result = testing::run(runtime_, install_or_update_plugin(context(), renamed, false));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message(), c.message);
    }
    EXPECT_EQ(host_.downloads(), 1u); // the sync's only
    // A space inside a name is a plain folder name.
    auto spaced = *entry;
    spaced.name = "ready tools";
    auto result = testing::run(runtime_, install_or_update_plugin(context(), spaced, false));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(lock_of("ready tools").name, "ready tools");
}

TEST_F(InstallFixture, ANeedsActionPluginInstallsOnceTheRisksAreAcknowledgedAndUpdatesWithoutAskingAgain)
{
    auto installed = install("needs@official", true);
    ASSERT_TRUE(installed) << installed.error().message();
    publish(readme_changed);
    auto updated = update("needs");
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_EQ(updated->plugin_id, "needs@official"); // the entry's id, whatever reference was passed
    EXPECT_EQ(updated->operation, "update");
}

TEST_F(InstallFixture, AFolderWithoutAReadableLockIsQuarantinedAndInstalledAfresh)
{
    testing::write_file(plugins() / "ready" / "mine.txt", "kept");
    auto installed = install(std::string(ready_id));
    ASSERT_TRUE(installed) << installed.error().message();
    auto const left = work_folders();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(".corrupt-ready-"));
    EXPECT_TRUE(parse_uuid_text(left[0].substr(std::string_view(".corrupt-ready-").size())));
    EXPECT_EQ(testing::read_file(plugins() / left[0] / "mine.txt"), "kept");
    EXPECT_FALSE(fs::exists(plugins() / "ready" / "mine.txt"));
    EXPECT_FALSE(lock_of("ready").enabled);
}

TEST_F(InstallFixture, AnUpdateOfTheInstalledCommitDownloadsAndSwapsAgainKeepingTheInstallTime)
{
    ASSERT_TRUE(install(std::string(ready_id)));
    auto before = lock_of("ready");
    before.installed_at = "2026-01-01T00:00:00+00:00";
    write_lock("ready", before);
    testing::write_file(plugins() / "ready" / "stray.txt", "not of the plugin");
    auto updated = update(std::string(ready_id));
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_EQ(host_.downloads(), 3u);
    auto const after = lock_of("ready");
    EXPECT_EQ(after.installed_at, "2026-01-01T00:00:00+00:00");
    EXPECT_NE(after.updated_at, after.installed_at);
    EXPECT_FALSE(fs::exists(plugins() / "ready" / "stray.txt")); // the folder is the new version's alone
    EXPECT_TRUE(work_folders().empty());
}

// Sets or clears the immutable flag, which even root cannot rename past; false when the file
// system or the privileges do not allow it.
bool set_immutable(fs::path const& folder, bool on)
{
    int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

TEST_F(InstallFixture, AnInstallationThatCannotBeMovedAsideStaysAsItWas)
{
    ASSERT_TRUE(install(std::string(ready_id)));
    enable("ready");
    publish(readme_changed);
    auto const lock_before = testing::read_file(plugins() / "ready" / "tarvex.lock.json");
    // A rename within one folder needs no right on the folder moved, so only the immutable flag
    // (which needs the privilege to set it) holds it in place.
    if (!set_immutable(plugins() / "ready", true))
        GTEST_SKIP() << "setting the immutable flag needs CAP_LINUX_IMMUTABLE and a file system that has it";
    auto updated = update(std::string(ready_id));
    set_immutable(plugins() / "ready", false);
    ASSERT_FALSE(updated);
    EXPECT_TRUE(updated.error().message().starts_with("准备插件升级回滚点失败: ")) << updated.error().message();
    EXPECT_EQ(testing::read_file(plugins() / "ready" / "tarvex.lock.json"), lock_before);
    EXPECT_EQ(testing::read_file(plugins() / "ready" / "README.md"), "# Ready");
    EXPECT_TRUE(work_folders().empty());
}

TEST_F(InstallFixture, ABundleDeclarationFailureRemovesTheStagingFolder)
{
    publish([](auto& files) { files["plugins/ready/.mcp.json"] = R"({"mcpServers":[]})"; });
    auto installed = install(std::string(ready_id), true);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), "Bundle MCP 配置必须是 mcpServers 对象。");
    EXPECT_FALSE(fs::exists(plugins() / "ready"));
    EXPECT_TRUE(work_folders().empty());
}

// What the repository marks executable stays runnable, in the install folder and in the copy the
// plugin's servers start in; nothing else of an entry's mode is taken from the archive.
TEST_F(InstallFixture, AProgramTheRepositoryMarksExecutableRunsFromTheInstalledPlugin)
{
    struct Case {
        char const* path;
        unsigned archived;
        unsigned installed;
    };
    Case const cases[] = {
        {"bin/serve", 0775, 0755},
        {"bin/setid", 06755, 0755},
        {"notes/shared.txt", 0666, 0644},
        {"notes/private.txt", 0600, 0644},
    };
    std::vector<test::TarEntry> programs;
    for (auto const& c : cases)
        programs.push_back({.path = std::string("plugins/ready/") + c.path, .data = "#!/bin/sh\necho served\n", .perm = c.archived});
    host_.set([&](testing::FakeCodeHost& host) {
        auto const bytes = testing::fixture_archive(host.files_, programs);
        host.archive = testing::CloudAnswer{200, std::string(reinterpret_cast<char const*>(bytes.data()), bytes.size()),
                                            {}, {}, "application/gzip"};
        host.commit = std::string(40, 'e');
    });
    sync();
    auto installed = install(std::string(ready_id));
    ASSERT_TRUE(installed) << installed.error().message();
    enable("ready");
    auto projected = installed_plugins::project_plugin_runtime(data(), plugins() / "ready", lock_of("ready"));
    ASSERT_TRUE(projected) << projected.error().message();
    for (auto const& c : cases) {
        EXPECT_EQ(testing::mode_of(plugins() / "ready" / c.path), c.installed) << c.path;
        EXPECT_EQ(testing::mode_of(*projected / c.path), c.installed) << c.path;
    }
    auto const out = temp_.path() / "served.txt";
    ASSERT_EQ(std::system(("'" + (*projected / "bin" / "serve").string() + "' > '" + out.string() + "'").c_str()), 0);
    EXPECT_EQ(testing::read_file(out), "served\n");
}

TEST_F(InstallFixture, TheLockRecordsEveryDeclaredServerAndTheUpdateComparesWhatTheyStart)
{
    publish([](auto& files) {
        files["plugins/ready/.mcp.json"] = R"({"mcpServers":{"notes":{"command":"node","args":["notes.js"]}}})";
    });
    ASSERT_TRUE(install(std::string(ready_id), true));
    auto lock = lock_of("ready");
    std::map<std::string, std::string> const ids{{"notes", installed_plugins::bundle_mcp_plugin_id(ready_id, "notes")}};
    EXPECT_EQ(lock.mcp_server_ids, ids);
    // Also when the user switched the MCP component off: the ids are of what the bundle declares.
    enable("ready");
    lock = lock_of("ready");
    lock.component_states["mcp:./.mcp.json"] = false;
    write_lock("ready", lock);
    publish(readme_changed);
    auto updated = update(std::string(ready_id));
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_EQ(lock_of("ready").mcp_server_ids, ids);
    EXPECT_TRUE(lock_of("ready").enabled);
    EXPECT_FALSE(lock_of("ready").component_states.at("mcp:./.mcp.json"));
}

// An enabled plugin whose lock the update compares with the new version. The base version has
// a skill, a command and one bundle server.
TEST_F(InstallFixture, AnUpdateKeepsTheSwitchesOnlyWhenTheScopeStaysTheSame)
{
    auto const base = [](std::map<std::string, std::string>& files) {
        files = fixture_repository_files();
        files["plugins/ready/commands/go.md"] = "go";
        files["plugins/ready/.mcp.json"] =
            R"({"mcpServers":{"notes":{"command":"node","args":["notes.js"],"env":{"NOTES_TOKEN":"abc"}}}})";
    };
    auto const with_manifest_extra = [](std::string extra) {
        return [extra](std::map<std::string, std::string>& files) {
            files["plugins/ready/.codex-plugin/plugin.json"] =
                testing::fixture_manifest("ready", "Ready Tools", R"("license":"MIT",)" + extra, "png");
        };
    };
    auto const server = [](std::string definition) {
        return [definition](std::map<std::string, std::string>& files) {
            files["plugins/ready/.mcp.json"] = R"({"mcpServers":{"notes":)" + definition + "}}";
        };
    };
    struct Case {
        std::string_view name;
        RepositoryChange change;
        bool scope_changed;
        std::function<void(PluginInstallLock&)> tweak = {}; // of the installed lock before the update
    };
    Case const cases[] = {
        {"a text file only", readme_changed, false},
        {"a skill more in the same folder", [](auto& files) { files["plugins/ready/skills/read/SKILL.md"] = "---\nname: read\n---\n"; }, false},
        {"an environment value", server(R"({"command":"node","args":["notes.js"],"env":{"NOTES_TOKEN":"xyz"}})"), false},
        {"a component added", [](auto& files) { files["plugins/ready/prompts/p.md"] = "p"; }, true},
        {"a component removed", [](auto& files) { files.erase("plugins/ready/commands/go.md"); }, true},
        {"a component moved",
         [&](auto& files) {
             with_manifest_extra(R"("skills":"./skillset/",)")(files);
             files["plugins/ready/skillset/write/SKILL.md"] = files["plugins/ready/skills/write/SKILL.md"];
             files.erase("plugins/ready/skills/write/SKILL.md");
         },
         true},
        {"the authentication policy",
         [](auto& files) {
             auto& listing = files[".agents/plugins/marketplace.json"];
             listing.replace(listing.find("ON_USE"), 6, "ON_FIRST_USE");
         },
         true},
        {"an authentication policy where the lock had none",
         [](auto& files) {
             auto& listing = files[".agents/plugins/marketplace.json"];
             listing.replace(listing.find("ON_USE"), 6, "ON_FIRST_USE");
         },
         false, [](PluginInstallLock& lock) { lock.authentication_policy.clear(); }},
        {"a server's arguments", server(R"({"command":"node","args":["other.js"],"env":{"NOTES_TOKEN":"abc"}})"), true},
        {"a server's command", server(R"({"command":"python3","args":["notes.js"],"env":{"NOTES_TOKEN":"abc"}})"), true},
        {"a server's environment names", server(R"({"command":"node","args":["notes.js"],"env":{"OTHER":"abc"}})"), true},
        {"a server added",
         [](auto& files) {
             files["plugins/ready/.mcp.json"] =
                 R"({"mcpServers":{"notes":{"command":"node","args":["notes.js"],"env":{"NOTES_TOKEN":"abc"}},"search":{"url":"https://search.example.test/mcp"}}})";
         },
         true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(plugins());
        publish(base);
        ASSERT_TRUE(install(std::string(ready_id), true));
        enable("ready");
        auto lock = lock_of("ready");
        lock.component_states["command:./commands/"] = false; // the user switched one off
        if (c.tweak)
            c.tweak(lock);
        write_lock("ready", lock);
        publish(c.change);

        auto updated = update(std::string(ready_id));
        ASSERT_TRUE(updated) << updated.error().message();
        auto const after = lock_of("ready");
        EXPECT_EQ(after.enabled, !c.scope_changed);
        EXPECT_EQ(updated->message, c.scope_changed ? "插件已更新；检测到组件或认证范围变化，已保持停用，需重新确认后启用。"
                                                    : "插件已更新并固定到新的 Git commit。");
        for (auto const& [key, state] : after.component_states)
            EXPECT_EQ(state, !c.scope_changed && key != "command:./commands/") << key;
        EXPECT_EQ(updated->entry->enabled, after.enabled);
        EXPECT_EQ(after.source.commit, host_.commit);
    }
}

TEST_F(InstallFixture, AnUpdateOverLocallyChangedFilesComesBackDisabled)
{
    publish([](auto& files) { files["plugins/ready/.mcp.json"] = R"({"mcpServers":{"notes":{"command":"node"}}})"; });
    ASSERT_TRUE(install(std::string(ready_id), true));
    enable("ready");
    testing::write_file(plugins() / "ready" / ".mcp.json", R"({"mcpServers":{"notes":{"command":"sh"}}})");
    publish(readme_changed);
    auto updated = update(std::string(ready_id));
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_FALSE(lock_of("ready").enabled);
    EXPECT_EQ(testing::read_file(plugins() / "ready" / ".mcp.json"), R"({"mcpServers":{"notes":{"command":"node"}}})");
}

class SwapRecovery : public InstallFixture {
protected:
    fs::path rollback(std::string const& plugin) const { return plugins() / (".rollback-" + plugin + "-" + new_uuid_v4()); }
    fs::path staging(std::string const& plugin) const { return plugins() / (".installing-" + plugin + "-" + new_uuid_v4()); }
    static void age(fs::path const& folder, std::chrono::minutes by)
    {
        fs::last_write_time(folder, fs::file_time_type::clock::now() - by);
    }
};

TEST_F(SwapRecovery, ARollbackFolderWithoutItsInstallationIsMovedBack)
{
    ASSERT_TRUE(install(std::string(ready_id)));
    auto const lock_text = testing::read_file(plugins() / "ready" / "tarvex.lock.json");
    // The crash came after the rollback point and before the swap.
    auto const aside = rollback("ready");
    fs::rename(plugins() / "ready", aside);
    // An older rollback folder of an earlier crash: only the one changed last comes back.
    auto const older = rollback("ready");
    fs::create_directories(older);
    age(older, std::chrono::minutes(90));
    auto const stranded = staging("ready");
    fs::create_directories(stranded);
    age(stranded, std::chrono::minutes(61));
    auto const fresh = staging("other");
    fs::create_directories(fresh);
    age(fresh, std::chrono::minutes(30)); // an operation's staging may still be in use
    // A leftover beside an existing installation, and names this operation never makes.
    testing::write_file(plugins() / "kept" / "tarvex.lock.json", "{}");
    auto const beside = rollback("kept");
    fs::create_directories(beside);
    fs::create_directories(plugins() / ".rollback-odd");
    fs::create_directories(plugins() / ".rollback-ready-not-a-uuid");
    testing::write_file(plugins() / (".rollback-lost-" + new_uuid_v4()), "a file, not a folder");

    recover_interrupted_plugin_swaps(data());
    EXPECT_EQ(testing::read_file(plugins() / "ready" / "tarvex.lock.json"), lock_text);
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_FALSE(fs::exists(older));
    EXPECT_FALSE(fs::exists(stranded));
    EXPECT_TRUE(fs::exists(fresh));
    // A crash while a finished swap removed its rollback folder left it beside the installation.
    EXPECT_FALSE(fs::exists(beside));
    EXPECT_TRUE(fs::exists(plugins() / "kept" / "tarvex.lock.json"));
    EXPECT_TRUE(fs::exists(plugins() / ".rollback-odd"));
    EXPECT_TRUE(fs::exists(plugins() / ".rollback-ready-not-a-uuid"));
    EXPECT_FALSE(fs::exists(plugins() / "lost"));
    EXPECT_TRUE(update(std::string(ready_id))) << "the recovered installation is the installed one";
}

TEST_F(SwapRecovery, AnUninstallKilledBeforeItsFolderWasGoneIsFinishedAtStart)
{
    auto const killed = plugins() / (".uninstalling-gone-" + new_uuid_v4());
    testing::write_file(killed / "tarvex.lock.json", "{}");
    testing::write_file(plugins() / "running" / "tarvex.lock.json", "{}");
    auto running = install::StagingFolder::move_aside(plugins() / "running", ".uninstalling-", "running-");
    ASSERT_TRUE(running);
    recover_interrupted_plugin_swaps(data());
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(running->path() / "tarvex.lock.json")); // its uninstall still holds it
}

TEST_F(SwapRecovery, LinksAndMissingFoldersAreLeftAlone)
{
    recover_interrupted_plugin_swaps(data()); // no "plugins" yet
    recover_interrupted_plugin_swaps(temp_.path() / "nowhere");
    testing::TempDirectory outside{"tarvex-plugin-outside"};
    fs::create_directories(plugins());
    fs::create_directories(outside.path() / "target");
    auto const link = rollback("ready");
    fs::create_directory_symlink(outside.path() / "target", link);
    recover_interrupted_plugin_swaps(data());
    EXPECT_FALSE(fs::exists(plugins() / "ready"));
    EXPECT_TRUE(fs::is_symlink(link));
}

} // namespace
} // namespace tarvex::plugin_install
