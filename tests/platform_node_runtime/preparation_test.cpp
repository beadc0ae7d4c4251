#include "platform_node_runtime/environment.hpp"
#include "platform_node_runtime/installation.hpp"
#include "platform_node_runtime/manifest.hpp"
#include "platform_node_runtime/preparation.hpp"
#include "platform_node_runtime/self_check.hpp"
#include "fixture.hpp"

#include "core/runtime.hpp"
#include "platform/child_process.hpp"
#include "platform/dialogs.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/headless_window.hpp"
#include "support/capture_log.hpp"
#include "support/files.hpp"
#include "support/time_net.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <regex>
#include "support/capture_bounds.hpp"

namespace tarvex::platform_node_runtime {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

template <class T>
T run(Runtime& runtime, asio::awaitable<T> task) {
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

std::shared_ptr<shell::AppHandle> make_app(Runtime& runtime, fs::path const& data_dir, fs::path const& resource_dir) {
    return std::make_shared<shell::AppHandle>(shell::AppServices{
        .runtime = &runtime,
        .windows = std::make_shared<shell::HeadlessWindowHost>(),
        .dialogs = std::make_shared<platform::HeadlessDialogs>(),
        .data_dir = data_dir,
        .resource_dir = resource_dir,
    });
}

std::vector<std::string> node_events(testing::CaptureLog const& log) {
    std::vector<std::string> names;
    for (auto const& event : log.with_target(std::string(log_target))) {
        names.push_back(event.fields.at("event"));
    }
    return names;
}

// One real preparation shared by the suite: extracting the real archive takes seconds.
class RealNodeRuntime : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        data_dir_ = new fs::path(fs::temp_directory_path() / ("tarvex-node-real-" + std::to_string(::getpid())));
        fs::remove_all(*data_dir_);
    }
    static void TearDownTestSuite() {
        fs::remove_all(*data_dir_);
        delete data_dir_;
    }
    void SetUp() override { app_ = make_app(runtime_, *data_dir_, TARVEX_TEST_APP_DIR); }

    // The prepared runtime, preparing it first when no earlier test did.
    PlatformNodeRuntime prepared() {
        auto reused = run(runtime_, reuse_platform_node_runtime(*app_));
        EXPECT_TRUE(reused);
        if (reused && *reused) {
            return **reused;
        }
        auto fresh = run(runtime_, prepare_platform_node_runtime(*app_));
        EXPECT_TRUE(fresh) << fresh.error().message;
        return *fresh;
    }
    PlatformNodeRuntimeManifest manifest() const {
        return *read_node_runtime_manifest(fs::path(TARVEX_TEST_APP_DIR) / "platform-node-runtime", "linux-x64");
    }

    static fs::path* data_dir_;
    Runtime runtime_{2, 2};
    std::shared_ptr<shell::AppHandle> app_;
};

fs::path* RealNodeRuntime::data_dir_ = nullptr;

TEST_F(RealNodeRuntime, PreparesOnceThenReusesAndKeepsThePointer) {
    auto const runtime_root = *data_dir_ / "platform-node-runtime";
    fs::remove_all(*data_dir_);
    testing::CaptureLog log;
    auto const fresh = run(runtime_, prepare_platform_node_runtime(*app_));
    ASSERT_TRUE(fresh) << fresh.error().code << ": " << fresh.error().message;
    EXPECT_EQ(node_events(log),
              (std::vector<std::string>{"platform_node_runtime.bundle_verified", "platform_node_runtime.candidate_prepared",
                                        "platform_node_runtime.process_check_passed", "platform_node_runtime.ready"}));
    auto const events = log.with_target(std::string(log_target));
    EXPECT_EQ(events[1].fields.at("candidate_state"), "installing");
    EXPECT_EQ(events[0].fields.at("priority"), "normal") << "no screen waits: nothing to give the CPU to";
    EXPECT_TRUE(events[2].fields.at("node_version").starts_with("v22.")) << events[2].fields.at("node_version");
    EXPECT_FALSE(events[2].fields.at("npm_version").empty());
    EXPECT_LE(std::stoull(events[0].fields.at("elapsed_ms")), std::stoull(events[3].fields.at("elapsed_ms")));

    EXPECT_EQ(fresh->report.steps.size(), 9U);
    EXPECT_TRUE(fresh->report.node_version->starts_with("v22."));
    EXPECT_TRUE(fresh->report.npm_version.has_value());
    EXPECT_EQ(fresh->node_executable, fresh->runtime_dir / "bin" / "node");
    EXPECT_EQ(fresh->env.at("NODE_PATH"), (fresh->runtime_dir / "node_modules").string());

    auto const expected_manifest = manifest();
    auto const pointer = test::read_text(runtime_root / "current.json");
    EXPECT_EQ(pointer, "{\n  \"dirName\": \"" + fresh->runtime_dir.filename().string() +
                           "\",\n  \"runtimeVersion\": \"" + runtime_version_text(expected_manifest.runtime_version) +
                           "\",\n  \"target\": \"linux-x64\",\n  \"archiveSha256\": \"" + expected_manifest.archive_sha256 +
                           "\"\n}");
    auto const marker = test::read_text(fresh->runtime_dir / ".tarvex-ready.json");
    EXPECT_TRUE(std::regex_match(marker, std::regex(R"(\{\n  "schemaVersion": 1,\n  "runtimeVersion": "[^"]+",\n  "target": "linux-x64",\n  "archiveSha256": "[0-9a-f]{64}",\n  "nodeVersion": "v22[^"]*",\n  "checkedAt": "[^"]+\+00:00"\n\})")))
        << marker;

    struct stat info {};
    ASSERT_EQ(::stat(fresh->node_executable.c_str(), &info), 0);
    EXPECT_TRUE(info.st_mode & S_IXUSR);
    for (auto const& item : fs::recursive_directory_iterator(fresh->runtime_dir)) {
        ASSERT_EQ(::lstat(item.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID | S_ISVTX), 0U) << item.path();
        EXPECT_TRUE(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) << item.path();
    }

    // Reuse: three steps, one event, no process.
    auto const reused = run(runtime_, reuse_platform_node_runtime(*app_));
    ASSERT_TRUE(reused && *reused);
    EXPECT_EQ((*reused)->runtime_dir, fresh->runtime_dir);
    EXPECT_EQ((*reused)->report.steps.size(), 3U);
    EXPECT_EQ((*reused)->report.npm_version, std::nullopt);
    EXPECT_EQ(node_events(log).back(), "platform_node_runtime.reused");

    // A second preparation finds the current installation and leaves the pointer alone.
    auto const pointer_time = fs::last_write_time(runtime_root / "current.json");
    auto const again = run(runtime_, prepare_platform_node_runtime(*app_));
    ASSERT_TRUE(again);
    EXPECT_EQ(log.with_target(std::string(log_target)).rbegin()[2].fields.at("candidate_state"), "existing_current");
    EXPECT_EQ(fs::last_write_time(runtime_root / "current.json"), pointer_time);

    // Two preparations at once: the lock keeps them apart, both succeed on the one installation.
    auto first = asio::co_spawn(runtime_.io(), prepare_platform_node_runtime(*app_), asio::use_future);
    auto second = asio::co_spawn(runtime_.io(), prepare_platform_node_runtime(*app_), asio::use_future);
    auto const one = first.get();
    auto const two = second.get();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->runtime_dir, two->runtime_dir);
    EXPECT_EQ(std::distance(fs::directory_iterator(runtime_root / "installations"), {}), 1);
}

// A window host whose first screen is on its way until the test says it is up.
class PendingScreenHost final : public shell::WindowHost {
public:
    shell::Window* find(std::string_view label) override { return inner_.find(label); }
    std::vector<shell::Window*> windows() override { return inner_.windows(); }
    std::vector<shell::Monitor> monitors() override { return inner_.monitors(); }
    std::optional<shell::Monitor> primary_monitor() override { return inner_.primary_monitor(); }
    shell::PhysicalPosition cursor_position() override { return {}; }
    bool first_screen_pending() const override { return pending.load(); }

    std::atomic<bool> pending{true};

private:
    shell::HeadlessWindowHost inner_;
};

// A preparation asked for before the first screen is up (start-up's reconnections) waits for
// it: nothing of the archive is read until the window has been shown.
TEST_F(RealNodeRuntime, PreparationWaitsUntilTheFirstScreenIsUp) {
    (void)prepared();
    auto host = std::make_shared<PendingScreenHost>();
    auto app = std::make_shared<shell::AppHandle>(shell::AppServices{
        .runtime = &runtime_,
        .windows = host,
        .dialogs = std::make_shared<platform::HeadlessDialogs>(),
        .data_dir = *data_dir_,
        .resource_dir = TARVEX_TEST_APP_DIR,
    });
    testing::CaptureLog log;
    auto preparing = asio::co_spawn(runtime_.io(), prepare_platform_node_runtime(*app), asio::use_future);
    EXPECT_EQ(preparing.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    EXPECT_TRUE(node_events(log).empty()) << node_events(log).front();
    host->pending.store(false);
    auto const prepared = preparing.get();
    ASSERT_TRUE(prepared) << prepared.error().message;
    ASSERT_FALSE(node_events(log).empty());
    EXPECT_EQ(node_events(log).front(), "platform_node_runtime.bundle_verified");
    EXPECT_EQ(log.with_target(std::string(log_target)).front().fields.at("priority"), "low");
}

TEST_F(RealNodeRuntime, SelfCheckLoadsThePackagesAndCatchesAVersionMismatch) {
    auto const runtime = prepared();
    auto checked = run(runtime_, self_check_platform_node_runtime(manifest(), runtime.runtime_dir));
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_TRUE(checked->node_version.starts_with("v22."));

    auto other = manifest();
    other.dependencies["react-icons"] = "0.0.1";
    auto const mismatch = run(runtime_, self_check_platform_node_runtime(other, runtime.runtime_dir));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().step, "dependencies");
    EXPECT_EQ(mismatch.error().code, "node_process_failed");
    EXPECT_NE(mismatch.error().message.find("dependency version mismatch for react-icons"), std::string::npos)
        << mismatch.error().message;
    EXPECT_TRUE(mismatch.error().message.starts_with("内置 Node 自检失败 (exit=Some(1), stdout=<empty>, stderr="));
}

TEST_F(RealNodeRuntime, NodeChildSeesOnlyTheAllowListAndTheRuntimeEntries) {
    auto const runtime = prepared();
    ::setenv("TARVEX_TEST_SECRET_TOKEN", "sk-should-not-leak", 1);
    child::ChildSpec child_spec;
    child_spec.program = runtime.node_executable;
    child_spec.arguments = {"-e", "process.stdout.write(JSON.stringify(Object.keys(process.env).sort()))"};
    child_spec.environment = node_child_environment(runtime.env);
    auto const ran = run(runtime_, platform::run_captured(
        child_spec, std::chrono::seconds(20), tarvex::testing::ample_capture));
    ::unsetenv("TARVEX_TEST_SECRET_TOKEN");
    ASSERT_TRUE(ran) << ran.error().message();
    std::set<std::string> allowed = {"NODE_PATH", "PATH", "TARVEX_PLATFORM_NODE_EXECUTABLE",
                                     "TARVEX_PLATFORM_NODE_RUNTIME_DIR"};
    for (auto const name : child::runtime_environment_allow_list) {
        allowed.insert(std::string(name));
    }
    auto const names = json::parse(ran->standard_output).get<std::vector<std::string>>();
    for (auto const& name : names) {
        EXPECT_TRUE(allowed.contains(name)) << name;
    }
    EXPECT_NE(std::ranges::find(names, "NODE_PATH"), names.end());
}

class StubSelfCheck : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::scratch_dir("stub");
        manifest_ = *parse_node_runtime_manifest(test::manifest_json("x").dump(), "linux-x64");
    }
    void TearDown() override { fs::remove_all(dir_); }
    void node_script(std::string const& body) {
        test::write_text(dir_ / "bin" / "node", "#!/bin/sh\n" + body + "\n");
        fs::permissions(dir_ / "bin" / "node", fs::perms::owner_all);
    }
    std::expected<NodeSelfCheckVersions, PlatformNodeRuntimeError> check(std::chrono::milliseconds timeout =
                                                                              std::chrono::seconds(20)) {
        return run(runtime_, self_check_platform_node_runtime(manifest_, dir_, {.child_timeout = timeout}));
    }

    Runtime runtime_{2, 2};
    fs::path dir_;
    PlatformNodeRuntimeManifest manifest_;
};

TEST_F(StubSelfCheck, ProcessFailuresCarryTheirStepAndCode) {
    struct Case {
        std::string script;
        std::string step;
        std::string code;
    };
    Case const cases[] = {
        {"echo v23.0.0", "node_version", "node_version_mismatch"},
        {"echo V22.0.0", "node_version", "node_version_mismatch"},
        {"exit 0", "node_version", "node_version_mismatch"},
        {R"(case "$1" in --version) echo v22.0.0;; *) echo "  ";; esac)", "npm_cli", "npm_version_missing"},
        {R"(case "$1" in --version) echo v22.0.0;; -e) exit 0;; *) echo 10.0.0;; esac)", "dependencies",
         "dependency_probe_output_invalid"},
        {R"(case "$1" in --version) echo v22.0.0;; -e) echo '{"ok":true,"sharpPngBytes":-1}';; *) echo 10;; esac)",
         "dependencies", "dependency_probe_output_invalid"},
        {R"(case "$1" in --version) echo v22.0.0;; -e) echo '{"ok":true,"sharpPngBytes":7}';; *) echo 10;; esac)",
         "sharp_native", "sharp_native_smoke_failed"},
        {R"(case "$1" in --version) echo v22.0.0;; -e) echo '{"ok":false,"sharpPngBytes":80}';; *) echo 10;; esac)",
         "sharp_native", "sharp_native_smoke_failed"},
    };
    for (auto const& c : cases) {
        node_script(c.script);
        auto const result = check();
        ASSERT_FALSE(result) << c.script;
        EXPECT_EQ(result.error().step, c.step) << c.script;
        EXPECT_EQ(result.error().code, c.code) << c.script << ": " << result.error().message;
    }
    node_script(R"(case "$1" in --version) printf 'v22.0.0\r\n';; -e) echo 'warning: noise'; printf '{"ok":true,"sharpPngBytes":8,"extra":1}\n\n\n';; *) echo 10.1.0;; esac)");
    auto const passed = check();
    ASSERT_TRUE(passed) << passed.error().message;
    EXPECT_EQ(passed->node_version, "v22.0.0");
    EXPECT_EQ(passed->npm_version, "10.1.0");
}

TEST_F(StubSelfCheck, HangingChildTimesOut) {
    node_script("exec sleep 30");
    auto const started = std::chrono::steady_clock::now();
    auto const result = check(std::chrono::milliseconds(300));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (PlatformNodeRuntimeError{"node_version", "node_process_timeout", "内置 Node 自检超时"}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(std::chrono::seconds(10)));
}

TEST_F(StubSelfCheck, FailedChildIsQuotedCutAndRedacted) {
    node_script(R"(printf 'user alice@example.com sent Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789 ' >&2
head -c 3000 /dev/zero | tr '\0' 'x' >&2
exit 3)");
    auto const result = check();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "node_process_failed");
    auto const& message = result.error().message;
    std::string const prefix = "内置 Node 自检失败 (exit=Some(3), stdout=<empty>, stderr=";
    ASSERT_TRUE(message.starts_with(prefix)) << message;
    auto const stderr_part = message.substr(prefix.size(), message.size() - prefix.size() - 1);
    EXPECT_LE(stderr_part.size(), 2000U);
    EXPECT_TRUE(message.ends_with("x)"));
    EXPECT_EQ(message.find("alice@example.com"), std::string::npos) << message.substr(0, 200);
    EXPECT_EQ(message.find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << message.substr(0, 200);
    EXPECT_NE(message.find("[REDACTED_EMAIL] sent Authorization: Bearer [REDACTED]"), std::string::npos);
}

TEST_F(StubSelfCheck, RelativeNodePathStartsNothing) {
    auto const result = run(runtime_, self_check_platform_node_runtime(manifest_, "relative/dir"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (PlatformNodeRuntimeError{"node_version", "node_path_not_absolute",
                                                         "Platform Node executable 必须是绝对路径"}));
}

// Preparations of a stand-in runtime whose "node" is a shell script.
class StubPreparation : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::scratch_dir("stubprep");
        app_ = make_app(runtime_, dir_ / "data", dir_ / "resources");
    }
    void TearDown() override { fs::remove_all(dir_); }
    void resources(std::string node) {
        test::install_resources(dir_ / "resources" / "platform-node-runtime", test::layout_entries(std::move(node)));
    }
    fs::path installations() const { return dir_ / "data" / "platform-node-runtime" / "installations"; }

    Runtime runtime_{2, 2};
    fs::path dir_;
    std::shared_ptr<shell::AppHandle> app_;
};

TEST_F(StubPreparation, FailedSelfCheckRemovesOnlyAFreshInstallation) {
    resources("#!/bin/sh\necho v21.0.0\n");
    testing::CaptureLog log;
    auto const failed = run(runtime_, prepare_platform_node_runtime(*app_));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "node_version_mismatch");
    EXPECT_TRUE(fs::is_empty(installations())) << "the fresh installation is gone";
    EXPECT_FALSE(fs::exists(dir_ / "data/platform-node-runtime/current.json"));
    auto const events = log.with_target(std::string(log_target));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().fields.at("event"), "platform_node_runtime.process_check_failed");
    EXPECT_EQ(events.back().level, log::Level::Warn);
    EXPECT_EQ(events.back().fields.at("candidate_state"), "installing");
    EXPECT_EQ(events.back().fields.at("error_code"), "node_version_mismatch");

    // The current installation that later fails its check stays, and reuse still finds it.
    resources(test::passing_node_script);
    auto const prepared = run(runtime_, prepare_platform_node_runtime(*app_));
    ASSERT_TRUE(prepared) << prepared.error().message;
    test::write_text(prepared->node_executable, "#!/bin/sh\nexit 9\n");
    auto const broken = run(runtime_, prepare_platform_node_runtime(*app_));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, "node_process_failed");
    EXPECT_TRUE(fs::exists(prepared->runtime_dir));
    auto const reused = run(runtime_, reuse_platform_node_runtime(*app_));
    ASSERT_TRUE(reused && *reused);
    EXPECT_EQ((*reused)->runtime_dir, prepared->runtime_dir);
}

// A switch over the pointer killed between its two renames: "current.json" moved to its backup,
// the new pointer still under its temporary name. The next reuse puts the pointer back and finds
// the installation without preparing it again, and neither the backup nor the temporary is left.
TEST_F(StubPreparation, APointerSwitchKilledBetweenItsRenamesIsRepairedBeforeTheNextReuse) {
    resources(test::passing_node_script);
    auto const prepared = run(runtime_, prepare_platform_node_runtime(*app_));
    ASSERT_TRUE(prepared) << prepared.error().message;
    auto const runtime_root = dir_ / "data" / "platform-node-runtime";
    auto const pointer = test::read_text(runtime_root / "current.json");
    auto const backup = runtime_root / ".current-0b7c6d3e-51f4-4c8a-9a57-3c2f1e0d9b8a.backup";
    fs::rename(runtime_root / "current.json", backup);
    auto const temporary = runtime_root / ".current-5d2e1f0a-7b3c-4e6d-8f9a-0c1b2d3e4f5a.json";
    test::write_text(temporary, pointer);

    testing::CaptureLog log;
    auto const reused = run(runtime_, reuse_platform_node_runtime(*app_));
    ASSERT_TRUE(reused);
    ASSERT_TRUE(reused->has_value()) << "the pointer is back: nothing to prepare again";
    EXPECT_EQ((*reused)->runtime_dir, prepared->runtime_dir);
    EXPECT_EQ(node_events(log), std::vector<std::string>{"platform_node_runtime.reused"});
    EXPECT_EQ(test::read_text(runtime_root / "current.json"), pointer);
    EXPECT_EQ(tarvex::testing::entry_names(runtime_root), (std::vector<std::string>{"current.json", "installations"}));
}

TEST_F(StubPreparation, ResourceAndDataDirectoryFailures) {
    auto const no_manifest = run(runtime_, reuse_platform_node_runtime(*app_));
    ASSERT_FALSE(no_manifest);
    EXPECT_EQ(no_manifest.error().code, "manifest_missing");
    EXPECT_EQ(no_manifest.error().step, "resource_manifest");

    resources(test::passing_node_script);
    auto const nothing = run(runtime_, reuse_platform_node_runtime(*app_));
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->has_value()) << "no current.json: nothing, not a failure";

    // Without HOME and XDG_DATA_HOME the shell knows no data directory.
    auto saved = [](char const* name) {
        char const* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    auto const home = saved("HOME");
    auto const xdg = saved("XDG_DATA_HOME");
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    auto unresolved = std::make_shared<shell::AppHandle>(shell::AppServices{
        .runtime = &runtime_,
        .windows = std::make_shared<shell::HeadlessWindowHost>(),
        .dialogs = std::make_shared<platform::HeadlessDialogs>(),
        .resource_dir = dir_ / "resources",
    });
    auto const no_data = run(runtime_, prepare_platform_node_runtime(*unresolved));
    if (home) {
        ::setenv("HOME", home->c_str(), 1);
    }
    if (xdg) {
        ::setenv("XDG_DATA_HOME", xdg->c_str(), 1);
    }
    ASSERT_FALSE(no_data);
    EXPECT_EQ(no_data.error().code, "app_data_dir_unavailable");
    EXPECT_EQ(no_data.error().step, "app_data_writable");
    EXPECT_TRUE(no_data.error().message.starts_with("Platform Node 应用数据目录不可用: "));
}

TEST(NodeRuntimeResourceRoot, PrefersTheDirectFolderAndFallsBackToResources) {
    auto const dir = test::scratch_dir("resources");
    EXPECT_EQ(resolve_node_runtime_resource_root(dir, "linux-x64"), dir / "platform-node-runtime");
    fs::create_directories(dir / "platform-node-runtime/linux-x64/platform-node-runtime.json");
    test::write_text(dir / "resources/platform-node-runtime/linux-x64/platform-node-runtime.json", "{}");
    EXPECT_EQ(resolve_node_runtime_resource_root(dir, "linux-x64"), dir / "resources/platform-node-runtime")
        << "a directory named like the manifest does not count";
    fs::remove_all(dir / "platform-node-runtime");
    test::write_text(dir / "platform-node-runtime/linux-x64/platform-node-runtime.json", "{}");
    EXPECT_EQ(resolve_node_runtime_resource_root(dir, "linux-x64"), dir / "platform-node-runtime");
    fs::remove_all(dir);
}

} // namespace
} // namespace tarvex::platform_node_runtime
