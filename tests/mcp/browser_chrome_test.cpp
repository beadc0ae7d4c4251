// The dedicated browser over a real database, the pinned test npm against a local fake npm
// registry and a scripted MCP server packaged as the browser server: connect with the pinned
// integrity, disconnect (the profile folder stays), forget (folder, rows and secrets go), a
// package of another integrity that never starts, and a server whose browser_tabs call fails.

#include <fstream>

#include <openssl/evp.h>

#include "core/crypto.hpp"
#include "lifecycle_fixture.hpp"
#include "mcp/import/mcp_enable_failure.hpp"
#include "mcp/lifecycle/mcp_connector_credentials.hpp"
#include "mcp/market/mcp_managed_browser.hpp"
#include "support/fake_cloud.hpp"
#include "support/tar_fixture.hpp"

namespace tarvex::mcp {
namespace {

using namespace mcp::testing;
using json = nlohmann::json;
namespace fs = std::filesystem;

std::string sha512_integrity(std::string const& bytes)
{
    unsigned char digest[64];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha512(), nullptr);
    return "sha512-" + base64_encode(std::string_view(reinterpret_cast<char const*>(digest), size));
}

// The package a fake registry serves as @playwright/mcp@0.0.75: its one bin starts the scripted
// server in `mode`.
std::string browser_package(std::string const& mode)
{
    std::string const bin = "#!" + python() + "\nimport os, sys\nos.execv(sys.executable, [sys.executable, " +
                            json((fixtures_dir / "scripted_server.py").string()).dump() + ", " + json(mode).dump() +
                            "])\n";
    json const manifest = {{"name", "@playwright/mcp"}, {"version", "0.0.75"}, {"bin", {{"mcp-server-playwright", "cli.py"}}}};
    auto archive = tarvex::test::make_tar_gz({{"package/package.json", tarvex::test::TarKind::File, manifest.dump()},
                                              {"package/cli.py", tarvex::test::TarKind::File, bin, 0755}});
    return std::string(reinterpret_cast<char const*>(archive.data()), archive.size());
}

class BrowserChromeTest : public McpLifecycleFixture {
protected:
    void SetUp() override
    {
        McpLifecycleFixture::SetUp();
        fs::create_directories(home);
        std::ofstream(home / ".npmrc") << "";
        launch.env = {{"HOME", home.string()},
                      {"PATH", peer_node_dir().string() + ":/usr/bin:/bin"},
                      {"npm_config_registry", registry.base() + "/"},
                      {"npm_config_userconfig", (home / ".npmrc").string()}};
    }
    std::optional<std::string> connect(ManagedBrowserPackage package)
    {
        auto connected = run(runtime, connect_managed_browser(services, launch, data, profile, std::move(package)));
        return connected ? std::nullopt : std::optional<std::string>(connected.error().message());
    }
    PlaywrightPluginState state() { return *run(runtime, load_playwright_plugin_state(*engine, *manager, profile)); }

    std::string tarball = browser_package("browser");
    tarvex::testing::FakeCloud registry{[this](tarvex::testing::CloudRequest const& request) -> tarvex::testing::CloudAnswer {
        if (request.target == "/tarball.tgz")
            return {200, tarball, {}, {}, "application/octet-stream"};
        if (request.target.starts_with("/@playwright"))
            return tarvex::testing::json_answer(
                200, {{"name", "@playwright/mcp"},
                      {"dist-tags", {{"latest", "0.0.75"}}},
                      {"versions",
                       {{"0.0.75",
                         {{"name", "@playwright/mcp"},
                          {"version", "0.0.75"},
                          {"bin", {{"mcp-server-playwright", "cli.py"}}},
                          {"dist", {{"tarball", registry.base() + "/tarball.tgz"}, {"integrity", sha512_integrity(tarball)}}}}}}}});
        return {404, "{}"};
    }};
    fs::path home = directory.path() / "home";
    fs::path data = directory.path() / "data";
    fs::path profile = data / "browser-profiles" / "playwright-chrome";
    // The pinned test Node and its npm: the system's npm lives in another place on each
    // distribution (and may be missing).
    ManagedNpxLaunch launch{peer_node_dir() / "node", peer_npm_dir() / "npm-cli.js", peer_npm_dir() / "npx-cli.js", {}};
};

TEST_F(BrowserChromeTest, ConnectDisconnectAndForget)
{
    auto failed = connect({std::string(managed_playwright_package), sha512_integrity(tarball)});
    ASSERT_EQ(failed, std::nullopt) << *failed;
    auto connected = state();
    EXPECT_EQ(connected.state, BrowserPluginState::Connected);
    EXPECT_TRUE(connected.enabled);
    EXPECT_TRUE(connected.profile_ready);
    EXPECT_TRUE(live("playwright"));
    EXPECT_EQ(text("SELECT status || ' ' || auto_connect AS v FROM mcp_plugin_configs"), "enabled 1");

    ASSERT_TRUE(run(runtime, disable_mcp_plugin(services, "playwright")));
    auto disconnected = state();
    EXPECT_EQ(disconnected.state, BrowserPluginState::Disabled);
    EXPECT_FALSE(disconnected.enabled);
    EXPECT_TRUE(fs::is_directory(profile));

    auto id = run(runtime, store_mcp_connector_credential(secrets, "playwright", "token", "browser-secret", *engine));
    ASSERT_TRUE(id);
    std::ofstream(profile / "Local State") << "{}";
    ASSERT_TRUE(run(runtime, forget_managed_browser(services, profile)));
    EXPECT_FALSE(fs::exists(profile));
    auto forgotten = state();
    EXPECT_EQ(forgotten.state, BrowserPluginState::NotInstalled);
    EXPECT_FALSE(forgotten.profile_ready);
    EXPECT_FALSE(secrets->get_secret(*id));
    EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) AS v FROM connector_credentials"), "0");
}

TEST_F(BrowserChromeTest, APackageOfAnotherIntegrityNeverStarts)
{
    auto failed = connect({std::string(managed_playwright_package), std::string(managed_playwright_integrity)});
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->find("dependency_missing"), std::string::npos) << *failed;
    EXPECT_EQ(classify_mcp_enable_failure(*failed).kind, "dependency_missing");
    EXPECT_FALSE(fs::exists(data / "mcp-packages" / "playwright"));
    EXPECT_FALSE(live("playwright"));
    EXPECT_EQ(state().state, BrowserPluginState::NotInstalled);
}

TEST_F(BrowserChromeTest, AServerThatCannotListTabsIsTakenOutOfServiceAgain)
{
    tarball = browser_package("normal");
    auto failed = connect({std::string(managed_playwright_package), sha512_integrity(tarball)});
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, managed_browser_start_failed_text);
    EXPECT_FALSE(live("playwright"));
    EXPECT_EQ(state().state, BrowserPluginState::ConnectionFailed);
    EXPECT_EQ(text("SELECT status || ' ' || tool_count AS v FROM mcp_plugin_configs"), "needs_config 0");
    EXPECT_NE(text("SELECT last_error AS v FROM mcp_plugin_configs").find("unknown tool"), std::string::npos);
}

} // namespace
} // namespace tarvex::mcp
