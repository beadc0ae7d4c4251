#pragma once
// A data directory whose market is synced from the fake code host of the market tests, and the
// install and update cores run against it. Each publish is a new upstream commit.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "installed_plugins/plugin_locks.hpp"
#include "installed_plugins/plugin_paths.hpp"
#include "plugin_install/plugin_install.hpp"
#include "plugin_market/market_fixture.hpp"
#include "plugin_market/market_paths.hpp"
#include "plugin_market/market_snapshot.hpp"
#include "plugin_market/market_sync.hpp"
#include "support/files.hpp"
#include "support/temp_database.hpp"

namespace tarvex::plugin_install {

namespace fs = std::filesystem;
using installed_plugins::PluginComponentKind;
using installed_plugins::PluginInstallLock;
using installed_plugins::PluginReadinessStatus;
using RepositoryChange = std::function<void(std::map<std::string, std::string>&)>;
using Operation = Result<PluginOperationResult>;

inline constexpr std::string_view ready_id = "ready@official";

class InstallFixture : public ::testing::Test {
public: // the case tables call into the fixture
    Runtime runtime_{2, 1};
    testing::TempDirectory temp_{"tarvex-plugin-install"};
    testing::FakeCodeHost host_;
    unsigned commits_ = 0;

    void SetUp() override { sync(); }

    fs::path data() const { return temp_.path() / "data"; }
    fs::path plugins() const { return installed_plugins::plugins_dir(data()); }
    PluginInstallContext context() { return {&runtime_, data(), host_.settings().code_hosting_api_base, {}}; }

    void sync()
    {
        auto synced = testing::run(runtime_, plugin_market::sync_plugin_market(runtime_, data(), true, host_.settings()));
        ASSERT_TRUE(synced) << synced.error().message();
    }
    // A new upstream commit: the files changed, the market synced to it.
    void publish(RepositoryChange const& change)
    {
        host_.set([&](testing::FakeCodeHost& host) {
            change(host.files_);
            auto const number = std::to_string(++commits_);
            host.commit = std::string(40 - number.size(), 'c') + number;
        });
        sync();
    }
    // The market's entry changed in its stored snapshot, as a later sync could have left it.
    void edit_entry(std::string_view id, std::function<void(installed_plugins::PluginMarketEntry&)> const& change)
    {
        auto snapshot = plugin_market::load_plugin_market_snapshot(data());
        ASSERT_TRUE(snapshot) << snapshot.error().message();
        for (auto& entry : snapshot->entries)
            if (entry.id == id)
                change(entry);
        ASSERT_TRUE(plugin_market::write_plugin_json_atomically(plugin_market::plugin_market_snapshot_path(data()), *snapshot));
    }

    Operation install(std::string reference, bool acknowledge = false)
    {
        return testing::run(runtime_, install_plugin(context(), {std::move(reference), acknowledge}));
    }
    Operation update(std::string reference) { return testing::run(runtime_, update_plugin(context(), std::move(reference))); }

    PluginInstallLock lock_of(std::string const& name) const
    {
        auto lock = installed_plugins::read_plugin_lock(plugins() / name);
        EXPECT_TRUE(lock) << lock.error().message();
        return lock.value_or(PluginInstallLock{});
    }
    void write_lock(std::string const& name, PluginInstallLock const& lock) const
    {
        ASSERT_TRUE(installed_plugins::write_plugin_data(plugins() / name / installed_plugins::plugin_lock_file_name,
                                                     installed_plugins::to_json(lock)));
    }
    // What an enable leaves in the lock: the plugin and every component switched on.
    void enable(std::string const& name) const
    {
        auto lock = lock_of(name);
        lock.enabled = true;
        for (auto& [key, state] : lock.component_states)
            state = true;
        write_lock(name, lock);
    }
    // The names in "plugins" that begin with a dot: work folders left behind.
    std::vector<std::string> work_folders() const
    {
        std::vector<std::string> names;
        std::error_code error;
        for (fs::directory_iterator it(plugins(), error), end; !error && it != end; it.increment(error))
            if (auto name = it->path().filename().string(); name.starts_with('.'))
                names.push_back(name);
        std::sort(names.begin(), names.end());
        return names;
    }
};

} // namespace tarvex::plugin_install
