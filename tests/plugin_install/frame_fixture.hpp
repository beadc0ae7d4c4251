#pragma once
// What the plugin command frame tests share: a data directory with installed plugins written as
// the installer leaves them (files, owned-file digests, the lock), the MCP lifecycle's real
// database, manager and in-memory secrets, and the frame's services over them.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "installed_plugins/plugin_locks.hpp"
#include "installed_plugins/plugin_paths.hpp"
#include "mcp/lifecycle_fixture.hpp"
#include "plugin_install/plugin_command_frame.hpp"
#include "support/files.hpp"

namespace tarvex::plugin_install::testing {

using tarvex::testing::run;
using installed_plugins::PluginComponent;
using installed_plugins::PluginComponentKind;
using installed_plugins::PluginInstallLock;

struct FixturePlugin {
    std::string id = "demo@official";
    std::string name = "demo";
    std::map<std::string, std::string> files = {{"skills/a/SKILL.md", "---\nname: a\n---\nA."},
                                                {".codex-plugin/plugin.json", R"({"name":"demo"})"}};
    std::vector<PluginComponent> components = {{PluginComponentKind::Skill, "./skills/", 1, false}};
    bool enabled = false;
    std::map<std::string, bool> states;
    std::map<std::string, std::string> mcp_server_ids;
    std::uint32_t schema_version = 2;
};

class PluginFrameFixture : public mcp::testing::McpLifecycleFixture {
protected:
    std::filesystem::path data() const { return directory.path() / "data"; }
    std::filesystem::path plugins() const { return installed_plugins::plugins_dir(data()); }
    std::filesystem::path lock_file(std::string const& name) const
    {
        return plugins() / name / installed_plugins::plugin_lock_file_name;
    }

    // The plugin's files and its lock, as an install leaves them.
    PluginInstallLock install(FixturePlugin const& plugin)
    {
        auto const folder = plugins() / plugin.name;
        PluginInstallLock lock;
        lock.schema_version = plugin.schema_version;
        lock.plugin_id = plugin.id;
        lock.name = plugin.name;
        lock.version = "1.0.0";
        lock.enabled = plugin.enabled;
        lock.installed_at = lock.updated_at = "2026-12-19T10:00:00+00:00";
        lock.source = {"official", "acme/plugins", "https://example.test/acme/plugins",
                       "0123456789abcdef0123456789abcdef01234567", "plugins/" + plugin.name, true};
        lock.authentication_policy = "ON_USE";
        lock.installation_policy = "AVAILABLE";
        lock.components = plugin.components;
        lock.component_states = plugin.states;
        lock.mcp_server_ids = plugin.mcp_server_ids;
        for (auto const& [path, bytes] : plugin.files) { // std::map: sorted by path
            tarvex::testing::write_file(folder / path, bytes);
            lock.files.push_back({path, hex_lower(sha256(bytes)), bytes.size()});
        }
        auto written = installed_plugins::write_plugin_data(folder / installed_plugins::plugin_lock_file_name,
                                                        installed_plugins::to_json(lock));
        EXPECT_TRUE(written) << (written ? "" : written.error().message());
        return lock;
    }

    PluginFrameServices frame() const
    {
        PluginFrameServices out;
        out.mcp = services;
        out.resolve_launch = []() -> boost::asio::awaitable<std::optional<mcp::ManagedNpxLaunch>> {
            co_return std::nullopt;
        };
        out.app_data_dir = [dir = data()]() -> std::optional<std::filesystem::path> { return dir; };
        return out;
    }

public:
    Result<std::vector<PluginInstallLock>> list_installed()
    {
        return run(runtime, run_plugin_list_installed(frame()));
    }
    Result<PluginOperationResult> command(PluginCommandRequest request)
    {
        return run(runtime, run_plugin_command(frame(), std::move(request)));
    }
    Result<PluginOperationResult> by_reference(PluginCommand command_kind, std::string reference)
    {
        return command(PluginReference{command_kind, std::move(reference)});
    }
    Result<PluginOperationResult> toggle(std::string reference, PluginComponentKind kind,
                                                            std::string path, bool enabled)
    {
        return command(PluginComponentStateRequest{std::move(reference), kind, std::move(path), enabled});
    }

protected:
    // Triggers and drops go through the DDL path.
    void ddl(std::string statement)
    {
        auto done = run(runtime, engine->writer().raw_sql(std::move(statement)));
        ASSERT_TRUE(done) << format_app_error(done.error());
    }
};

} // namespace tarvex::plugin_install::testing
