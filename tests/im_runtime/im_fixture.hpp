#pragma once
// An IM connector manager over a real database, the in-memory credential store and a program
// whose resources hold the test bundle (the fake connector) and a managed Node stand-in that
// runs scripts on the machine's Node.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/runtime.hpp"
#include "im_runtime/bridge/bridge_state.hpp"
#include "im_runtime/bridge/im_agent_bridge.hpp"
#include "im_runtime/manager/im_runtime_manager.hpp"
#include "platform/credential_store.hpp"
#include "platform/dialogs.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/headless_window.hpp"
#include "platform_node_runtime/fixture.hpp"
#include "support/capture_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_database.hpp"

namespace tarvex::im_runtime::test {

namespace fs = std::filesystem;
using nlohmann::json;

// Answers the managed runtime's self-check and hands scripts to the machine's Node.
inline constexpr char const* node_script = R"(#!/bin/sh
case "$1" in
  --version) echo v22.0.0 ;;
  -e) echo '{"ok":true,"sharpPngBytes":68}' ;;
  */npm-cli.js) echo 10.9.0 ;;
  /*) exec /usr/bin/node "$@" ;;
  *) echo 10.9.0 ;;
esac
)";

inline std::string read_text(fs::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(fs::path const& file, std::string_view text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Short waits everywhere but the start confirmation, whose 750 ms the tests rely on.
inline ImRuntimeTimings test_timings()
{
    ImRuntimeTimings timings;
    timings.watch_period = std::chrono::milliseconds(200);
    timings.stop_wait = std::chrono::milliseconds(1500);
    timings.tree_end_bound = std::chrono::milliseconds(1500);
    timings.setup_poll = std::chrono::milliseconds(50);
    timings.setup_stale = std::chrono::milliseconds(150'000);
    timings.setup_limit = std::chrono::milliseconds(600'000);
    timings.authorization_window = std::chrono::milliseconds(300'000);
    return timings;
}

class ImManagerTest : public testing::DatabaseTest {
protected:
    explicit ImManagerTest(ImRuntimeTimings timings = test_timings(), bool with_bundle = true)
        : DatabaseTest("tarvex-im"), credentials(std::make_shared<platform::MemoryCredentialStore>())
    {
        auto const root = directory;
        platform_node_runtime::test::install_resources(root / "res" / "platform-node-runtime",
                                                       platform_node_runtime::test::layout_entries(node_script));
        if (with_bundle)
            fs::copy(TARVEX_IM_TEST_BUNDLE, bundle(), fs::copy_options::recursive);
        fs::create_directories(root / "data");
        fs::create_directories(root / "home");
        ::setenv("HOME", (root / "home").c_str(), 1);
        app = std::make_shared<shell::AppHandle>(shell::AppServices{
            .runtime = &runtime,
            .windows = std::make_shared<shell::HeadlessWindowHost>([](std::string_view, json const&) {}),
            .dialogs = std::make_shared<platform::HeadlessDialogs>(),
            .data_dir = root / "data",
            .resource_dir = root / "res",
        });
        // The handle only: nothing here calls the bridge.
        bridge = std::make_shared<ImAgentBridge>(
            "http://127.0.0.1:9", "bridge-token-1",
            std::make_shared<ImBridgeState>(runtime, ImBridgeParts{nullptr, engine, nullptr, root / "data"}));
        auto built = new_im_runtime_manager({app, engine, bridge, credentials, timings});
        if (!built)
            throw std::runtime_error(format_app_error(built.error()));
        manager = *built;
    }
    ~ImManagerTest() override
    {
        if (manager)
            (void)go(stop_im_runtime(*manager));
    }

    template <class T>
    T go(boost::asio::awaitable<T> task)
    {
        return testing::run(runtime, std::move(task));
    }

    fs::path bundle() const { return directory / "res" / "im-runtime"; }
    fs::path im_home() const { return directory / "data" / "im-runtime"; }
    fs::path data() const { return im_home() / "data"; }
    void control(json const& script) { write_text(data() / "fake-control.json", script.dump()); }
    // The connector's record of its start, once it has written it: the start answers when the
    // process runs, which may be before the record is there.
    json serve_state() const
    {
        auto const record = data() / "serve.json";
        EXPECT_TRUE(eventually([&] { return fs::exists(record); })) << "the connector wrote no record";
        return json::parse(read_text(record));
    }

    // A linked connector account as linking leaves it, its secret in the store.
    void link(ImPlatform platform, json config, json secret)
    {
        auto const id = im_account_id(platform);
        exec("INSERT INTO im_accounts (id, platform, provider, display_name_masked, config_json, credential_ref, status) "
             "VALUES (?, ?, 'cc-connect', 'x', ?, ?, 'connected')",
             {id, std::string(im_platform_wire_name(platform)), config.dump(), im_credential_ref(id)});
        ASSERT_TRUE(credentials->store(credential_service, im_credential_ref(id), secret.dump()));
    }

    std::tuple<std::string, std::string, std::optional<std::string>> state_row()
    {
        return {*text("SELECT install_status FROM im_runtime_state"), *text("SELECT process_status FROM im_runtime_state"),
                text("SELECT last_error_code FROM im_runtime_state")};
    }

    // Waits up to `limit` (a net: at least the suite's patience) for `done`.
    template <class F>
    static bool eventually(F done, std::chrono::milliseconds limit = tarvex::testing::event_patience)
    {
        return tarvex::testing::eventually_within(limit, std::move(done), std::chrono::milliseconds(50));
    }

    static bool process_alive(int pid)
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return false;
        auto const close = line.rfind(')');
        return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
    }

    std::shared_ptr<platform::MemoryCredentialStore> credentials;
    std::shared_ptr<shell::AppHandle> app;
    std::shared_ptr<ImAgentBridge> bridge;
    std::shared_ptr<ImRuntimeManager> manager;
};

} // namespace tarvex::im_runtime::test
