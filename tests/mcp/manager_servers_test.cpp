// The connection manager with real servers: the reference everything server through the tool
// registry, and scripted servers that misbehave during discovery, each of which must leave the
// previous server live, nothing of its own registered and no process behind.

#include <fstream>
#include <sstream>

#include "mcp/client/mcp_client_connection.hpp"
#include "mcp/manager/mcp_connection_manager.hpp"
#include "mcp_fixture.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::mcp {
namespace {

using namespace mcp::testing;
using json = nlohmann::json;

std::vector<int> pids_of(std::filesystem::path const& log)
{
    std::ifstream in(log.string() + ".pids");
    std::vector<int> pids;
    for (int pid; in >> pid;)
        pids.push_back(pid);
    return pids;
}

class ManagerServersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char const* path = std::getenv("PATH");
        ::setenv("PATH", (peer_node_dir().string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }
    Result<void> bring_live(McpServerConfig config)
    {
        auto staged = run(runtime, prepare_mcp_replacement(manager, std::move(config)));
        if (!staged)
            return std::unexpected(staged.error());
        return run(runtime, activate_mcp_connection(manager, std::move(*staged)));
    }
    std::size_t registered_of(std::string const& key)
    {
        std::size_t n = 0;
        for (auto const& t : registry->list_tools())
            n += t.source && tools::tool_source_key(*t.source) == key;
        return n;
    }

    Runtime runtime{3, 1};
    TempDirectory dir;
    client::McpTimingPolicy timing; // read when a connection is made
    std::shared_ptr<tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>();
    McpConnectionManager manager{runtime, std::make_shared<McpRegistryPort>(registry),
                                 [this]() -> std::shared_ptr<McpConnection> {
                                     return std::make_shared<client::McpClientConnection>(runtime, timing);
                                 }};
};

TEST_F(ManagerServersTest, EverythingServerToolsAreCalledThroughTheRegistry)
{
    ASSERT_TRUE(std::filesystem::exists(peer_entry("server-everything")));
    McpServerConfig everything{"everything",
                               McpStdioTransport{"node", {peer_entry("server-everything").string(), "stdio"}, std::nullopt},
                               false, {{"MY_SETTING", "on"}}, McpToolSecurityPolicy::AllAsk};
    auto live = bring_live(everything);
    ASSERT_TRUE(live) << format_app_error(live.error());
    auto echo = registry->get_tool("mcp__everything__echo");
    ASSERT_TRUE(echo);
    EXPECT_EQ(tools::tool_source_key(*echo->source), "mcp:everything");

    auto called = run(runtime, registry->execute_tool("mcp__everything__echo", "c", json{{"message", "hello there"}}));
    ASSERT_TRUE(called && called->success) << (called ? called->output.dump() : called.error().message());
    EXPECT_NE(called->output.dump().find("hello there"), std::string::npos) << called->output.dump();

    auto env = run(runtime, registry->execute_tool("mcp__everything__get_env", "c", json::object()));
    ASSERT_TRUE(env && env->success);
    auto text = env->output.dump();
    EXPECT_NE(text.find("MY_SETTING"), std::string::npos);
    EXPECT_NE(text.find("PATH"), std::string::npos);
    ASSERT_TRUE(run(runtime, unregister_mcp_server(manager, "everything")));
    EXPECT_EQ(registered_of("mcp:everything"), 0U);
}

TEST_F(ManagerServersTest, HostileServersLeaveThePreviousServerAndNoProcess)
{
    auto previous_log = dir.path() / "previous.log";
    ASSERT_TRUE(bring_live(scripted_server("normal", {previous_log.string()})));
    ASSERT_TRUE(run(runtime, registry->register_legacy_tool(tools::RegisteredTool{
                                     std::nullopt, "mcp__other__plain", "built-in", json::object(), nullptr})));
    struct Case {
        std::string mode;
        std::string server;
        std::string error; // the start of the display text
    };
    std::vector<Case> const cases = {
        {"too-many-tools", "scripted", "业务校验失败: MCP tools/list response exceeds discovery safety limits"},
        // The stdio transport's bounded reading refuses an answer this size before discovery
        // measures it: the refusal is the discovery's all the same.
        {"oversized-list", "scripted", "业务校验失败: MCP tools/list response exceeds discovery safety limits"},
        {"normal", "other", "业务校验失败: MCP tool alias conflicts with an existing capability: mcp__other__plain"},
        {"die-on-list", "scripted", ""},
        {"silent-list", "scripted", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.mode);
        // Only the server that never answers tools/list is waited for until the listing's limit.
        timing = client::McpTimingPolicy{};
        if (c.mode == "silent-list")
            timing.list_budget = std::chrono::milliseconds(1500);
        auto log = dir.path() / (c.mode + ".log");
        auto config = scripted_server(c.mode, {log.string()});
        config.name = c.server;
        auto staged = run(runtime, prepare_mcp_replacement(manager, config));
        ASSERT_FALSE(staged);
        if (!c.error.empty()) {
            EXPECT_EQ(format_app_error(staged.error()), c.error);
        }
        EXPECT_TRUE(all_gone(pids_of(log)));
        EXPECT_EQ(run(runtime, list_mcp_server_names(manager)), std::vector<std::string>{"scripted"});
        EXPECT_EQ(registered_of("mcp:scripted"), 2U);
        EXPECT_TRUE(registry->get_tool("mcp__scripted__plain"));
        EXPECT_EQ(registered_of("mcp:other"), 0U);
    }

    timing = client::McpTimingPolicy{};
    // Zero tools pass discovery; the caller rolls back the count of 0.
    auto empty_log = dir.path() / "empty.log";
    auto staged = run(runtime, prepare_mcp_replacement(manager, scripted_server("no-tools", {empty_log.string()})));
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->tool_count, 0U);
    ASSERT_TRUE(run(runtime, rollback_mcp_replacement(manager, std::move(*staged))));
    EXPECT_TRUE(all_gone(pids_of(empty_log)));
    EXPECT_TRUE(registry->get_tool("mcp__scripted__plain"));
    EXPECT_FALSE(all_gone(pids_of(previous_log), std::chrono::milliseconds(0)));

    // Exit ends the live tree without waiting for anything.
    manager.tracker->end_all_trees(runtime, std::chrono::seconds(5));
    EXPECT_TRUE(all_gone(pids_of(previous_log)));
}

} // namespace
} // namespace tarvex::mcp

namespace tarvex::mcp {
namespace {

// Exit stops the runtime right after the hooks and nothing is destroyed after that: the trees
// must end all the same.
TEST(ManagerExitTest, TreesEndWhenTheRuntimeStopsRightAfterTheHook)
{
    char const* path = std::getenv("PATH");
    ::setenv("PATH", (peer_node_dir().string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    TempDirectory dir;
    auto log = dir.path() / "live.log";
    std::vector<int> pids;
    {
        Runtime runtime{2, 1};
        auto manager = make_mcp_connection_manager(runtime, std::make_shared<tools::ToolRegistry>());
        auto staged = run(runtime, prepare_mcp_replacement(*manager, scripted_server("ignore-eof", {log.string()})));
        ASSERT_TRUE(staged);
        ASSERT_TRUE(run(runtime, activate_mcp_connection(*manager, std::move(*staged))));
        pids = pids_of(log);
        ASSERT_EQ(pids.size(), 2U);
        manager->tracker->end_all_trees(runtime, std::chrono::seconds(5));
        runtime.shutdown();
        // The process ends without tearing its state down; a static pointer keeps it reachable,
        // as the program's state is, so the leak check does not count it.
        static auto* never_destroyed = new std::shared_ptr<McpConnectionManager>(std::move(manager));
        (void)never_destroyed;
    }
    EXPECT_TRUE(all_gone(pids));
}

} // namespace
} // namespace tarvex::mcp
