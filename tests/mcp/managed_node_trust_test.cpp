// MCP servers on the managed Node trust the machine's certificate store beside Node's own
// authorities: a server started through npx downloads from a registry, the server program npx
// starts and one started with node make their own requests, through a proxy whose authority only
// the machine's store holds. The store here is the test authority's file, as OpenSSL's default
// file (SSL_CERT_FILE), which the server's own environment sets, as a user's entry may.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mcp/client/stdio_transport.hpp"
#include "mcp/launch/mcp_child_launch.hpp"
#include "mcp_fixture.hpp"
#include "platform/child_process.hpp"
#include "support/test_authority_server.hpp"

namespace tarvex::mcp {
namespace {

using namespace mcp::testing;
using tarvex::testing::TestAuthorityServer;

TEST(McpManagedNodeTrust, ServersThroughNpxAndNodeReachAServerThatOnlyTheMachinesStoreTrusts)
{
    Runtime runtime{2, 2};
    TempDirectory folder;
    TestAuthorityServer server(peer_node_dir() / "node");
    ASSERT_NE(server.port(), 0) << "the HTTPS fixture server did not start";
    ManagedNpxLaunch const managed{peer_node_dir() / "node", peer_npm_dir() / "npm-cli.js",
                                   peer_npm_dir() / "npx-cli.js", {}};
    // A server package whose program makes its own request: npm exec starts it, on the Node that
    // PATH finds, as a child of its own.
    auto const package = folder.path() / "server-package";
    std::filesystem::create_directories(package);
    std::filesystem::copy_file(TestAuthorityServer::fetch_script(), package / "fetch.mjs");
    std::ofstream(package / "package.json")
        << R"({"name":"tarvex-fetch-server","version":"1.0.0","type":"module","bin":{"tarvex-fetch-server":"start.mjs"}})";
    std::ofstream(package / "start.mjs") << "#!/usr/bin/env node\nimport \"./fetch.mjs\";\n";
    std::filesystem::permissions(package / "start.mjs", std::filesystem::perms::owner_all);
    struct Case {
        std::string command;
        std::vector<std::string> args;
        std::string reached; // the path the child's first request asks for
    };
    Case const cases[] = {
        // npx asks the registry for the package before anything runs.
        {"npx", {"-y", "tarvex-absent-package"}, "/tarvex-absent-package"},
        {"node", {TestAuthorityServer::fetch_script().string(), server.url("/from-node")}, "/from-node"},
        {"npx",
         {"-y", "--package=file:" + package.string(), "--", "tarvex-fetch-server", server.url("/from-the-server")},
         "/from-the-server"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        McpServerConfig config{"trust", McpStdioTransport{c.command, c.args, std::nullopt}, false, {},
                               McpToolSecurityPolicy::AllAsk};
        config.env = {{"SSL_CERT_FILE", TestAuthorityServer::authority().string()},
                      {"npm_config_registry", server.url("/")},
                      {"npm_config_cache", (folder.path() / "npm-cache").string()},
                      {"npm_config_fetch_retries", "0"}};
        ASSERT_TRUE(prepare_mcp_child_launch(config, &managed));
        auto prepared = client::prepare_mcp_command(std::get<McpStdioTransport>(config.transport), config.env);
        ASSERT_TRUE(prepared) << prepared.error().message();
        auto launch_setup = std::move(prepared->launch_setup);
        launch_setup.standard_input = child::StreamMode::Closed;
        auto ran = run(runtime, platform::run_captured(std::move(launch_setup), tarvex::test::time_net(std::chrono::minutes(2)),
                                                       platform::CaptureBounds{1 << 20, 1 << 20}));
        ASSERT_TRUE(ran) << ran.error().message();
        auto const paths = server.paths();
        EXPECT_NE(std::find(paths.begin(), paths.end(), c.reached), paths.end()) << ran->standard_error;
    }
}

} // namespace
} // namespace tarvex::mcp
