// The connection object against the reference MCP servers installed for the tests: the
// everything server's tools and their content kinds, the child's environment as it sees it,
// and the filesystem server reading a file of a temporary folder.

#include <fstream>

#include <csignal>

#include "mcp/client/mcp_client_connection.hpp"
#include "mcp_fixture.hpp"
#include "support/processes.hpp"

namespace tarvex::mcp::client {
namespace {

using namespace mcp::testing;
using json = nlohmann::json;

McpServerConfig everything(std::map<std::string, std::string> env = {})
{
    return McpServerConfig{"everything",
                           McpStdioTransport{"node", {peer_entry("server-everything").string(), "stdio"}, std::nullopt},
                           false, std::move(env), McpToolSecurityPolicy::AllAsk};
}

class ReferenceServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(std::filesystem::exists(peer_entry("server-everything")))
            << "the reference servers are missing (build the mcp_test_peers target)";
        char const* path = std::getenv("PATH");
        ::setenv("PATH", (peer_node_dir().string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }
    Result<McpToolCallResult> call(McpClientConnection& connection, std::string name, json arguments = json::object())
    {
        return run(runtime, connection.call_mcp_tool(std::move(name), std::move(arguments)));
    }
    std::string first_text(Result<McpToolCallResult> const& called)
    {
        if (!called)
            return "error: " + called.error().message();
        if (called->content.empty() || !std::holds_alternative<McpTextContent>(called->content.front()))
            return "not text";
        return std::get<McpTextContent>(called->content.front()).text;
    }

    Runtime runtime{3, 1};
};

TEST_F(ReferenceServerTest, EverythingServerToolsAndContentKinds)
{
    McpClientConnection connection(runtime);
    auto info = run(runtime, connection.connect_mcp_server(everything()));
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->name, "mcp-servers/everything");
    EXPECT_FALSE(info->version.empty());
    EXPECT_TRUE(info->capabilities.contains("tools"));

    auto tools = run(runtime, connection.list_mcp_tools());
    ASSERT_TRUE(tools);
    std::vector<std::string> names;
    for (auto const& tool : *tools)
        names.push_back(tool.name);
    ASSERT_GE(names.size(), 6u);
    EXPECT_EQ(names[0], "echo");
    EXPECT_TRUE(std::ranges::is_sorted(names.begin(), names.begin() + 6)) << ::testing::PrintToString(names);
    EXPECT_EQ((*tools)[0].read_only_hint, true);
    EXPECT_EQ((*tools)[0].input_schema["properties"]["message"]["type"], "string");

    EXPECT_EQ(first_text(call(connection, "echo", {{"message", "你好"}})), "Echo: 你好");
    EXPECT_EQ(first_text(call(connection, "get-sum", {{"a", 2}, {"b", 40}})).find("42") != std::string::npos, true);

    auto image = call(connection, "get-tiny-image");
    ASSERT_TRUE(image);
    auto found_image = std::ranges::find_if(image->content, [](auto const& c) { return std::holds_alternative<McpImageContent>(c); });
    ASSERT_NE(found_image, image->content.end());
    EXPECT_EQ(std::get<McpImageContent>(*found_image).mime_type, "image/png");
    EXPECT_FALSE(std::get<McpImageContent>(*found_image).data.empty());

    auto reference = call(connection, "get-resource-reference", {{"resourceType", "Text"}, {"resourceId", 1}});
    ASSERT_TRUE(reference);
    auto found_resource =
        std::ranges::find_if(reference->content, [](auto const& c) { return std::holds_alternative<McpResourceContent>(c); });
    ASSERT_NE(found_resource, reference->content.end());
    EXPECT_FALSE(std::get<McpResourceContent>(*found_resource).uri.empty());
    EXPECT_TRUE(std::get<McpResourceContent>(*found_resource).text);

    auto links = call(connection, "get-resource-links", {{"count", 2}});
    ASSERT_TRUE(links);
    int link_blocks = 0;
    for (auto const& item : links->content)
        if (auto const* text = std::get_if<McpTextContent>(&item); text && text->text.starts_with("{")) {
            auto block = json::parse(text->text);
            EXPECT_EQ(block["type"], "resource_link");
            EXPECT_TRUE(block.contains("uri"));
            ++link_blocks;
        }
    EXPECT_EQ(link_blocks, 2);

    auto annotated = call(connection, "get-annotated-message", {{"messageType", "error"}, {"includeImage", true}});
    ASSERT_TRUE(annotated);
    EXPECT_TRUE(std::holds_alternative<McpTextContent>(annotated->content.front()));
    EXPECT_TRUE(std::ranges::any_of(annotated->content, [](auto const& c) { return std::holds_alternative<McpImageContent>(c); }));

    struct Case {
        json arguments;
        std::string expected_prefix;
    };
    Case const arguments[] = {
        {nullptr, "error: 调用 MCP 工具失败: "}, // {} lacks the message the tool needs
        {json::array(), "error: MCP 工具参数必须是对象: []"},
        {"x", "error: MCP 工具参数必须是对象: \"x\""},
    };
    for (auto const& c : arguments) {
        auto text = first_text(call(connection, "echo", c.arguments));
        // The server may answer a schema failure as a tool error instead.
        bool refused = text.starts_with(c.expected_prefix) || (c.arguments.is_null() && !text.starts_with("Echo"));
        EXPECT_TRUE(refused) << c.arguments.dump() << ": " << text;
    }
    EXPECT_TRUE(run(runtime, connection.close_mcp_connection()));
}

TEST_F(ReferenceServerTest, EverythingServerSeesOnlyTheAllowedEnvironment)
{
    ::setenv("TARVEX_TEST_NOT_ALLOWED", "hidden", 1);
    ::setenv("TMPDIR", "/tmp/\xff-not-utf8", 1);
    auto node = child::find_program("node", std::getenv("PATH"));
    ASSERT_TRUE(node);
    McpClientConnection connection(runtime);
    auto path = node->parent_path().string() + ":/usr/bin:/bin";
    auto connected = run(runtime, connection.connect_mcp_server(everything({{"PATH", path}, {"MY_SETTING", "on"}})));
    ::unsetenv("TARVEX_TEST_NOT_ALLOWED");
    ::unsetenv("TMPDIR");
    ASSERT_TRUE(connected) << connected.error().message();
    auto text = first_text(call(connection, "get-env"));
    auto environment = json::parse(text, nullptr, false);
    ASSERT_TRUE(environment.is_object()) << text;
    EXPECT_FALSE(environment.contains("TARVEX_TEST_NOT_ALLOWED"));
    EXPECT_FALSE(environment.contains("TMPDIR"));
    EXPECT_EQ(environment["PATH"], path);
    EXPECT_EQ(environment["MY_SETTING"], "on");
    EXPECT_TRUE(run(runtime, connection.close_mcp_connection()));
}

TEST_F(ReferenceServerTest, FilesystemServerReadsATemporaryFolder)
{
    TempDirectory folder;
    auto root = std::filesystem::canonical(folder.path());
    std::ofstream(root / "note.txt") << "written by the test\n";
    McpClientConnection connection(runtime);
    McpServerConfig config{"files",
                           McpStdioTransport{"node", {peer_entry("server-filesystem").string(), root.string()}, std::nullopt},
                           false, {}, McpToolSecurityPolicy::AllAsk};
    auto connected = run(runtime, connection.connect_mcp_server(config));
    ASSERT_TRUE(connected) << connected.error().message();
    auto read = call(connection, "read_text_file", {{"path", (root / "note.txt").string()}});
    EXPECT_EQ(first_text(read), "written by the test\n");
    EXPECT_TRUE(run(runtime, connection.close_mcp_connection()));
}

// A stdio server whose process ended since the last call is started again at the next one; a
// server that keeps ending is given up after a bound of starts in a row.
TEST_F(ReferenceServerTest, AStdioServerWhoseProcessEndedIsStartedAgainAtTheNextCall)
{
    std::string const mark = "TARVEX_TEST_RESTART=" + std::to_string(::getpid());
    auto const value = mark.substr(mark.find('=') + 1);
    McpClientConnection connection(runtime);
    ASSERT_TRUE(run(runtime, connection.connect_mcp_server(everything({{"TARVEX_TEST_RESTART", value}}))));
    EXPECT_EQ(first_text(call(connection, "echo", {{"message", "one"}})), "Echo: one");
    for (int round = 0; round < 5; ++round) { // more rounds than the bound: each answered call resets it
        auto const pids = tarvex::testing::processes_with_environment(mark);
        ASSERT_FALSE(pids.empty()) << round;
        for (int pid : pids)
            ::kill(pid, SIGKILL);
        ASSERT_TRUE(mcp::testing::all_gone(pids)) << round;
        EXPECT_EQ(first_text(call(connection, "echo", {{"message", "again"}})), "Echo: again") << round;
    }
    EXPECT_TRUE(run(runtime, connection.close_mcp_connection()));
    EXPECT_TRUE(mcp::testing::all_gone(tarvex::testing::processes_with_environment(mark)));

    // A server that ends at every call: the call that ends it fails and is not sent again; the
    // next calls start it again, up to the bound, and then say so.
    TempDirectory folder;
    auto const log = folder.path() / "scripted.log";
    McpServerConfig dying{"dying",
                          McpStdioTransport{mcp::testing::python(),
                                            {(mcp::testing::fixtures_dir / "scripted_server.py").string(), "normal",
                                             log.string()},
                                            std::nullopt},
                          false, {}, McpToolSecurityPolicy::AllAsk};
    McpClientConnection ending(runtime);
    ASSERT_TRUE(run(runtime, ending.connect_mcp_server(dying)));
    for (int i = 0; i <= mcp_max_restarts_in_a_row; ++i) {
        auto failed = call(ending, "exit");
        ASSERT_FALSE(failed) << i;
        EXPECT_TRUE(failed.error().message().starts_with("调用 MCP 工具失败: ")) << failed.error().message();
        EXPECT_EQ(failed.error().message().find("OAuth"), std::string::npos) << failed.error().message();
    }
    auto exhausted = call(ending, "echo");
    ASSERT_FALSE(exhausted);
    EXPECT_NE(exhausted.error().message().find("MCP 服务器 dying 的进程已退出或不再读取输入，重新启动失败: 连续重启 3 次"), std::string::npos)
        << exhausted.error().message();
    std::size_t calls = 0;
    std::ifstream lines(log);
    for (std::string line; std::getline(lines, line);)
        calls += line.find("\"tools/call\"") != std::string::npos;
    EXPECT_EQ(calls, static_cast<std::size_t>(mcp_max_restarts_in_a_row + 1)); // none sent twice
    EXPECT_TRUE(run(runtime, ending.close_mcp_connection()));
}

} // namespace
} // namespace tarvex::mcp::client
