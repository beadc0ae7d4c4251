// The agent runtime's children on the managed Node trust the machine's certificate store beside
// Node's own authorities: a package download (the package bridge) and the runtime host's own
// requests reach a loopback server signed by the test authority, which only the store they are
// pointed at holds (the authority's file as OpenSSL's default file, SSL_CERT_FILE).

#include <gtest/gtest.h>

#include <cstdlib>

#include "agent_runtime/launch_config.hpp"
#include "agent_runtime/package_bridge.hpp"
#include "core/runtime.hpp"
#include "core/scope_guard.hpp"
#include "platform/child_process.hpp"
#include "support/temp_database.hpp"
#include "support/test_authority_server.hpp"
#include "support/time_net.hpp"

namespace tarvex::agent_runtime {
namespace {

namespace fs = std::filesystem;
using tarvex::testing::TestAuthorityServer;

fs::path const managed_node = TARVEX_TEST_NODE;
fs::path const fake_package_bridge = TARVEX_TEST_FAKE_PACKAGE_BRIDGE;

TEST(ManagedNodeTrust, APackageDownloadAndTheRuntimeHostReachAServerThatOnlyTheMachinesStoreTrusts)
{
    Runtime runtime{2, 2};
    tarvex::testing::TempDirectory dir;
    TestAuthorityServer server(managed_node);
    ASSERT_NE(server.port(), 0) << "the HTTPS fixture server did not start";
    auto const authority = TestAuthorityServer::authority().string();

    // The bridge inherits where the machine's store lies from the program.
    ::setenv("SSL_CERT_FILE", authority.c_str(), 1);
    ScopeGuard unset([] { ::unsetenv("SSL_CERT_FILE"); });
    PackageBridgeLaunch launch;
    launch.node_executable = managed_node;
    launch.bridge_script = fake_package_bridge;
    launch.agent_dir = dir.path();
    launch.working_dir = dir.path();
    auto bridged = tarvex::testing::run(runtime, run_package_bridge(launch, PackageInstallRequest{server.url("/package")}));
    EXPECT_TRUE(bridged) << package_bridge_error_to_app_error(bridged.error()).message();

    // The host as the program launches it, told the store's place and where to ask.
    SidecarLaunchConfig config;
    config.node_path = managed_node;
    config.host_script_path = TestAuthorityServer::fetch_script();
    config.data_dir = dir.path();
    config.control_endpoint = "unix://" + (dir.path() / "control.sock").string();
    config.control_token = std::string(32, 't');
    config.timeout_ms = 20000;
    auto command = build_runtime_command(config, dir.path().string(), nullptr);
    ASSERT_TRUE(command) << command.error().message();
    command->environment.push_back("SSL_CERT_FILE=" + authority);
    command->environment.push_back("TARVEX_TEST_URL=" + server.url("/host"));
    command->standard_input = child::StreamMode::Closed;
    auto ran = tarvex::testing::run(runtime, platform::run_captured(std::move(*command),
                                                                    tarvex::test::time_net(std::chrono::minutes(1)),
                                                                    platform::CaptureBounds{1 << 20, 1 << 20}));
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_TRUE(ran->status.success()) << ran->standard_error;

    EXPECT_EQ(server.paths(), (std::vector<std::string>{"/package", "/host"}));
}

} // namespace
} // namespace tarvex::agent_runtime
