// A small program that launches one runtime child through the supervisor, prints the child's
// pid and waits: the test kills this program and looks for the child.
//   runtime_launcher NODE HOST_SCRIPT DATA_DIR WORKING_DIR

#include <cstdio>
#include <iostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_runtime/supervisor.hpp"
#include "core/runtime.hpp"

int main(int argc, char** argv)
{
    using namespace tarvex;
    using namespace tarvex::agent_runtime;
    if (argc != 5)
        return 2;
    Runtime runtime(1, 1);
    auto supervisor = std::make_shared<RuntimeSupervisor>(runtime);
    RuntimeProcessKey key{"launcher", argv[4], "anthropic", std::nullopt, std::string(64, 'a')};
    SidecarLaunchConfig config;
    config.node_path = argv[1];
    config.host_script_path = argv[2];
    config.data_dir = argv[3];
    config.control_endpoint = "unix:///nonexistent/control.sock";
    config.control_token = std::string(64, 'c');
    config.response_locale = "en-US";
    config.timeout_ms = 10'000;
    auto launched = boost::asio::co_spawn(runtime.io(), launch_agent_runtime(supervisor, key, config), boost::asio::use_future).get();
    if (!launched) {
        std::cerr << launched.error().message() << '\n';
        return 1;
    }
    std::cout << (*supervisor->find(key))->child()->pid() << std::endl;
    while (true)
        std::this_thread::sleep_for(std::chrono::hours(1));
}
