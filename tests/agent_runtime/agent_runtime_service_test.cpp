/*
 * Checks how the service prepares the managed Node runtime, ends control servers and leaves Linux
 * paths unchanged. The fixture lays out packaged resources and a data folder under one scratch
 * directory, then builds the app handle and the service over them. Each test starts the service's
 * coroutines on the runtime and blocks for the result. Which path a preparation took is read from
 * the log events, since a fresh, a reused and a remembered installation all return a record of the
 * same type.
 */
#include "agent_runtime/agent_runtime_service.hpp"

#include "agent_control/control_server.hpp"

#include "core/runtime.hpp"
#include "core/scope_guard.hpp"
#include "platform/dialogs.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/headless_window.hpp"
#include "platform_node_runtime/preparation.hpp"
#include "platform_node_runtime/fixture.hpp"
#include "support/capture_log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace tarvex::agent_runtime {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace node = platform_node_runtime;

// Blocks the calling thread until the coroutine ends; an exception that leaves the coroutine comes
// out of get(). Call it from the test thread only: a worker of the runtime would wait here for
// work it may have to run itself.
template <class T>
T run(Runtime& runtime, asio::awaitable<T> task) {
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

class AgentRuntimeNode : public ::testing::Test {
protected:
    // The order matters: the other paths derive from dir_, and the service is built over *app_.
    // Members are destroyed in reverse, so service_ goes before app_, and runtime_, which the app
    // holds by plain pointer, goes last.
    void SetUp() override {
        dir_ = node::test::scratch_dir("agent");
        node::test::install_resources(dir_ / "resources" / "platform-node-runtime",
                                      node::test::layout_entries(node::test::passing_node_script));
        app_ = std::make_shared<shell::AppHandle>(shell::AppServices{
            .runtime = &runtime_,
            .windows = std::make_shared<shell::HeadlessWindowHost>(),
            .dialogs = std::make_shared<platform::HeadlessDialogs>(),
            .resource_dir = dir_ / "resources",
        });
        service_ = std::make_unique<AgentRuntimeService>(*app_, dir_ / "data");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Event names logged under the Node target, oldest first, so back() tells how the latest call
    // ended.
    std::vector<std::string> events() const {
        std::vector<std::string> names;
        for (auto const& event : log_.with_target(std::string(node::log_target))) {
            names.push_back(event.fields.at("event"));
        }
        return names;
    }

    Runtime runtime_{2, 2};
    fs::path dir_;
    std::shared_ptr<shell::AppHandle> app_;
    std::unique_ptr<AgentRuntimeService> service_;
    testing::CaptureLog log_;
};

TEST_F(AgentRuntimeNode, PreparesOnceThenAnswersFromTheSlot) {
    auto const first = run(runtime_, service_->ensure_platform_node_runtime());
    ASSERT_TRUE(first) << format_app_error(first.error());
    EXPECT_EQ(events().back(), "platform_node_runtime.ready");
    EXPECT_TRUE(first->runtime_dir.native().starts_with((dir_ / "data" / "platform-node-runtime").native()));

    // The installation goes away; the slot still answers, without touching the disk.
    fs::remove_all(dir_ / "data");
    // Counted after the removal and just before the second call, so an equal count below means
    // that call logged no event at all. The equal checked_at shows the stored report came back,
    // not a new check.
    auto const count = events().size();
    auto const second = run(runtime_, service_->ensure_platform_node_runtime());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->runtime_dir, first->runtime_dir);
    EXPECT_EQ(second->report.checked_at, first->report.checked_at);
    EXPECT_EQ(events().size(), count);
}

TEST_F(AgentRuntimeNode, FirstCallReusesAnInstallationThatIsThere) {
    // Installs directly, past the service, so the service's slot is still empty and its first call
    // has to find the installation on disk.
    auto const prepared = run(runtime_, node::install_platform_node_runtime(*app_, dir_ / "data"));
    ASSERT_TRUE(prepared) << prepared.error().message;
    auto const got = run(runtime_, service_->ensure_platform_node_runtime());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->report.steps.size(), 3U);
    EXPECT_EQ(events().back(), "platform_node_runtime.reused");
}

TEST_F(AgentRuntimeNode, FailedPreparationIsRuntimeUnavailableAndLeavesTheSlotEmpty) {
    auto const archive = dir_ / "resources/platform-node-runtime/linux-x64/runtime.tar.gz";
    auto const good = node::test::read_text(archive);
    auto bad = good;
    // Flips the lowest bit of the middle byte. The archive keeps its length and still differs
    // whatever that byte was: 0x41 would become 0x40.
    bad[bad.size() / 2] ^= 1;
    node::test::write_text(archive, bad);
    auto const failed = run(runtime_, service_->ensure_platform_node_runtime());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AppErrorKind::RuntimeUnavailable);
    EXPECT_EQ(failed.error().message(), "managed Platform Node runtime is unavailable");

    node::test::write_text(archive, good);
    auto const later = run(runtime_, service_->ensure_platform_node_runtime());
    EXPECT_TRUE(later) << "the next call starts again";
}

TEST_F(AgentRuntimeNode, TwoFirstCallsBothGetARecord) {
    // Both calls are started before either result is awaited, so they can overlap. Equal paths
    // alone would not show a second, left-over installation, hence the count of directory entries
    // below.
    auto one = asio::co_spawn(runtime_.io(), service_->ensure_platform_node_runtime(), asio::use_future);
    auto two = asio::co_spawn(runtime_.io(), service_->ensure_platform_node_runtime(), asio::use_future);
    auto const a = one.get();
    auto const b = two.get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->runtime_dir, b->runtime_dir);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "data/platform-node-runtime/installations"), {}), 1);
}

// Ends every control server through the service, then gives which of `paths` are still there.
asio::awaitable<std::vector<fs::path>> clear_then_look(AgentRuntimeService& service, std::vector<fs::path> paths) {
    co_await service.clear_control_channels();
    std::vector<fs::path> left;
    for (auto const& path : paths) {
        // symlink_status() does not follow links, so even a link whose target is gone counts as
        // left behind.
        if (fs::exists(fs::symlink_status(path))) {
            left.push_back(path);
        }
    }
    co_return left;
}

// At the exit every session's control server has ended, its socket file and its private folder
// removed, by the time clear_control_channels() returns. One worker thread: nothing else of the
// runtime runs between the return and the look.
TEST(ControlChannels, ClearingThemEndsEveryServerBeforeItReturns) {
    Runtime runtime(1, 1);
    auto const dir = node::test::scratch_dir("control");
    // Declared before the app and the service, so it fires after both are destroyed, while the
    // runtime still exists.
    ScopeGuard remove_dir([&] { fs::remove_all(dir); });
    auto app = std::make_shared<shell::AppHandle>(shell::AppServices{
        .runtime = &runtime,
        .windows = std::make_shared<shell::HeadlessWindowHost>(),
        .dialogs = std::make_shared<platform::HeadlessDialogs>(),
        .resource_dir = dir / "resources",
    });
    AgentRuntimeService service(*app, dir / "data");
    std::vector<fs::path> files;
    for (char const* session : {"session-a", "session-b", "session-c"}) {
        auto started = agent_control::start_control_server(
            runtime, {agent_control::new_control_pipe_name(), agent_control::generate_control_token()}, {});
        ASSERT_TRUE(started) << format_app_error(started.error());
        fs::path const socket = started->endpoint().substr(std::string_view("unix://").size());
        files.push_back(socket);
        files.push_back(socket.parent_path());
        auto put = run(runtime, service.put_control_channel(session, std::move(*started)));
        ASSERT_TRUE(put) << format_app_error(put.error());
    }
    // All six paths, a socket and its folder for each of three sessions, must exist first;
    // otherwise an empty list after the clearing would prove nothing.
    for (auto const& file : files) {
        ASSERT_TRUE(fs::exists(file)) << file;
    }
    auto const left = run(runtime, clear_then_look(service, files));
    for (auto const& file : left) {
        ADD_FAILURE() << "still there: " << file;
    }
    auto const has = run(runtime, service.has_control_channel("session-a"));
    ASSERT_TRUE(has);
    EXPECT_FALSE(*has);
}

TEST(VerbatimPath, LinuxPathsStayAsTheyAre) {
    // The last text has the Windows verbatim prefix, which on Linux is ordinary file name text and
    // must not be stripped.
    for (char const* text : {"/home/u/.local/share/tarvex", "relative/dir", "", "\\\\?\\C:\\x"}) {
        EXPECT_EQ(simplify_verbatim_path(text), fs::path(text));
    }
}

} // namespace
} // namespace tarvex::agent_runtime
