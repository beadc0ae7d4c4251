#pragma once
// A supervisor on a one-thread runtime with the stand-in runtime host, scripted per test.

#include "agent_runtime/supervisor.hpp"

#include "core/runtime.hpp"
#include "platform/process_tree.hpp"
#include "support/eventually.hpp"
#include "support/processes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace tarvex::agent_runtime::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string const control_token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Gone, or a zombie waiting for a parent that is no longer ours.
inline bool process_gone(int pid) { return !tarvex::testing::process_alive(pid); }

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds bound = tarvex::testing::event_patience)
{
    return tarvex::testing::eventually_within(bound, std::move(predicate));
}

class SupervisorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto pattern = (fs::temp_directory_path() / "tarvex-supervisor-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directories(cwd());
        fs::create_directories(dir_ / "data");
    }
    void TearDown() override
    {
        (void)run(shutdown_runtime_processes(*supervisor_, 1s));
        fs::remove_all(dir_);
    }

    // Every supervisor operation ends by itself; one that does not within a minute is a fault,
    // reported at once rather than at the test's time-out.
    template <class T>
    T run(boost::asio::awaitable<T> task)
    {
        auto result = boost::asio::co_spawn(runtime_.io(), std::move(task), boost::asio::use_future);
        if (result.wait_for(tarvex::test::time_net(std::chrono::minutes(1))) != std::future_status::ready) {
            ADD_FAILURE() << "an awaited operation did not end";
            abandon();
        }
        return result.get();
    }

    // The operation still holds this test's state, so the program ends here; what the test
    // started goes first, and then its folder, which nothing writes any more.
    [[noreturn]] void abandon() const
    {
        auto const self = platform::read_identity(::getpid());
        for (auto const& descendant : platform::stop_descendants(::getpid(), self ? self->start_time : 0))
            platform::pidfd_send_signal(descendant.pidfd.get(), SIGKILL);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        std::abort();
    }

    fs::path cwd(std::string const& session = "chat-1") const { return dir_ / ("cwd-" + session); }

    void script(json const& behaviour, std::string const& session = "chat-1") const
    {
        fs::create_directories(cwd(session));
        std::ofstream(cwd(session) / "fake-host.json") << behaviour.dump();
    }

    RuntimeProcessKey key(std::string const& session = "chat-1", char hash = 'a') const
    {
        return RuntimeProcessKey{session, cwd(session).string(), "anthropic", std::nullopt, std::string(64, hash)};
    }

    SidecarLaunchConfig config(std::uint64_t timeout_ms = 10'000) const
    {
        SidecarLaunchConfig config;
        config.node_path = TARVEX_TEST_NODE;
        config.host_script_path = TARVEX_TEST_FAKE_HOST;
        config.data_dir = dir_ / "data";
        config.control_endpoint = "unix://" + (dir_ / "control.sock").string();
        config.control_token = control_token;
        config.response_locale = "en-US";
        config.timeout_ms = timeout_ms;
        return config;
    }

    Result<RuntimeSessionBinding> launch(RuntimeProcessKey const& process_key, SidecarLaunchConfig launch_config)
    {
        return run(launch_agent_runtime(supervisor_, process_key, std::move(launch_config)));
    }
    Result<RuntimeSessionBinding> launch() { return launch(key(), config()); }

    RuntimeProcessHandle entry(RuntimeProcessKey const& process_key)
    {
        auto found = supervisor_->find(process_key);
        EXPECT_TRUE(found);
        return found ? *found : nullptr;
    }
    int pid(RuntimeProcessKey const& process_key) { return entry(process_key)->child()->pid(); }

    Runtime runtime_{1, 2};
    SupervisorHandle supervisor_ = std::make_shared<RuntimeSupervisor>(runtime_);
    fs::path dir_;
};

} // namespace tarvex::agent_runtime::test
