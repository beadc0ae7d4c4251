// The pure pieces of the MCP client: the standard-error tail and its classification, the
// child's environment and command rules, the content and tool conversions, the message shapes
// and the default time limits.

#include <gtest/gtest.h>

#include "mcp/client/mcp_client_connection.hpp"
#include "mcp/client/stderr_tail.hpp"
#include "mcp/client/stdio_transport.hpp"
#include "mcp/client/transport.hpp"

namespace tarvex::mcp::client {
namespace {

using json = nlohmann::json;

std::vector<std::string> lines_of(StderrTail const& tail) { return {tail.lines.begin(), tail.lines.end()}; }

TEST(StderrTail, RecordsCleanedLines)
{
    struct Case {
        std::string raw;
        std::vector<std::string> redactions;
        std::optional<std::string> recorded; // none: the tail stays empty
    };
    std::string const esc = "\x1b";
    Case const cases[] = {
        {"\r\n", {}, std::nullopt},
        {"     \n", {}, std::nullopt},
        {"xabcx\n", {"abc"}, "x[REDACTED]x"},
        {"xabcx\n", {""}, "xabcx"},
        {"token=s3cret and s3cret\n", {"s3cret", "token"}, "[REDACTED]=[REDACTED] and [REDACTED]"},
        {esc + "[31mError" + esc + "[0m\n", {}, "Error"},
        {esc + "[", {}, std::nullopt},            // a control sequence that the line ends inside
        {"a" + esc + "Xb\n", {}, "aXb"},           // ESC not followed by '[' drops only itself
        {"a\tb\x01\x7f" "c\xc2\x85" "d\n", {}, "a\tbcd"}, // TAB stays; C0, DEL and C1 go
        {"bad \xff byte\n", {}, "bad \xef\xbf\xbd byte"},
        {"  padded  \n", {}, "padded"},
    };
    for (auto const& c : cases) {
        StderrTail tail;
        record_stderr_line(tail, c.raw, c.redactions);
        if (c.recorded)
            EXPECT_EQ(lines_of(tail), std::vector<std::string>{*c.recorded}) << c.raw;
        else
            EXPECT_TRUE(tail.lines.empty()) << c.raw;
    }
}

TEST(StderrTail, KeepsOnlyTheFirst4096BytesOfALine)
{
    StderrTail tail;
    record_stderr_line(tail, std::string(5000, 'a'), {});
    ASSERT_EQ(tail.lines.size(), 1u);
    EXPECT_EQ(tail.lines.front().size(), 4096u);
    // A character cut at the bound becomes U+FFFD.
    StderrTail cut;
    record_stderr_line(cut, std::string(4095, 'a') + "\xe4\xbd\xa0", {});
    EXPECT_TRUE(cut.lines.front().ends_with("a\xef\xbf\xbd"));
}

TEST(StderrTail, StaysWithinItsBounds)
{
    StderrTail by_count;
    for (int i = 0; i <= 200; ++i)
        record_stderr_line(by_count, "line " + std::to_string(i), {});
    ASSERT_EQ(by_count.lines.size(), 200u);
    EXPECT_EQ(by_count.lines.front(), "line 1");
    EXPECT_EQ(by_count.lines.back(), "line 200");

    StderrTail by_bytes;
    for (int i = 0; i < 20; ++i)
        record_stderr_line(by_bytes, std::to_string(i % 10) + std::string(4000, 'b'), {});
    EXPECT_LE(by_bytes.total_bytes, 65536u);
    EXPECT_EQ(by_bytes.total_bytes, by_bytes.lines.size() * 4001u);
    EXPECT_EQ(by_bytes.lines.size(), 16u);
    EXPECT_EQ(by_bytes.lines.back().front(), '9');
}

TEST(StderrTail, ClassifiesMissingDependencies)
{
    struct Case {
        std::vector<std::string> lines; // oldest first
        std::optional<std::string> code;
        std::optional<std::string> module;
    };
    Case const cases[] = {
        {{}, std::nullopt, std::nullopt},
        {{"ModuleNotFoundError: No module named 'yaml'"}, "dependency_missing", "yaml"},
        {{"Error: Cannot find module 'left-pad'"}, "dependency_missing", "left-pad"},
        {{"Error: Cannot find module '/srv/app/index.js'"}, "dependency_missing", std::nullopt},
        {{"bash: uvx: command not found"}, "dependency_missing", std::nullopt},
        {{"Error: Cannot find module 'express'", "code: 'MODULE_NOT_FOUND',"}, "dependency_missing", std::nullopt},
        {{"No module named 'my pkg'"}, std::nullopt, std::nullopt},
        {{"No module named 'old_one'", "No module named 'my pkg'"}, "dependency_missing", "old_one"},
        {{"No module named 'open"}, std::nullopt, std::nullopt},
        // A closed but unusable Python name goes straight to the plain texts.
        {{"No module named 'open Cannot find module 'x.js'"}, "dependency_missing", std::nullopt},
        {{"Cannot find module 'x.js' after No module named 'unclosed"}, "dependency_missing", "x.js"},
        {{"No module named \"q\"; Cannot find module 'x.js'"}, "dependency_missing", "x.js"},
        {{"No module named '" + std::string(129, 'm') + "'"}, std::nullopt, std::nullopt},
        {{"No module named '" + std::string(128, 'm') + "'"}, "dependency_missing", std::string(128, 'm')},
        {{"everything is fine"}, std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) {
        StderrTail tail;
        for (auto const& line : c.lines)
            record_stderr_line(tail, line, {});
        auto found = classify_stdio_startup_failure(tail);
        ASSERT_EQ(found.has_value(), c.code.has_value()) << ::testing::PrintToString(c.lines);
        if (found) {
            EXPECT_EQ(found->code, *c.code);
            EXPECT_EQ(found->module, c.module) << ::testing::PrintToString(c.lines);
        }
    }
}

TEST(StdioCommand, EnvironmentIsTheAllowListThenTheServers)
{
    char const* ours[] = {"PATH=/usr/bin", "HOME=/home/u", "APPDATA=x", "path=/lower", "LANG=\xff\xfe",
                          "SECRET_TOKEN=t", "LC_ALL=C", "SHELL=/bin/sh", nullptr};
    auto plain = mcp_child_environment({}, ours);
    EXPECT_EQ(plain, (std::vector<std::string>{"PATH=/usr/bin", "LC_ALL=C", "HOME=/home/u", "SHELL=/bin/sh"}));
    auto with_server = mcp_child_environment({{"PATH", "/opt/bin"}, {"API_KEY", "k"}}, ours);
    EXPECT_EQ(with_server,
              (std::vector<std::string>{"LC_ALL=C", "HOME=/home/u", "SHELL=/bin/sh", "API_KEY=k", "PATH=/opt/bin"}));
}

TEST(StdioCommand, PackageRunnersByFileStem)
{
    struct Case {
        std::string command;
        bool runner;
    };
    Case const cases[] = {{"npx", true},       {"uvx", true},          {"/usr/local/bin/npx", true},
                          {"npx.cmd", true},   {"tools/uvx.sh", true}, {"NPX", false},
                          {"NPX.CMD", false},  {"node", false},        {"npx.d/node", false},
                          {"npxx", false}};
    for (auto const& c : cases)
        EXPECT_EQ(is_package_runner_command(c.command), c.runner) << c.command;
}

TEST(StdioCommand, ResolvesLikeExecvp)
{
    std::vector<std::string> environment{"PATH=/nonexistent:/bin:/usr/bin"};
    auto bare = resolve_mcp_command("sh", std::nullopt, environment);
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->is_absolute());
    EXPECT_EQ(bare->filename(), "sh");
    EXPECT_EQ(*resolve_mcp_command("/x/y", std::string("/w"), environment), "/x/y");
    EXPECT_EQ(*resolve_mcp_command("./run.sh", std::string("/w"), environment), "/w/./run.sh");
    auto missing = resolve_mcp_command("surely-no-such-program-here", std::nullopt, environment);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AppErrorKind::Io);
}

TEST(StdioCommand, PreparedSpecAndRedactions)
{
    McpStdioTransport stdio{"/bin/echo", {"a b", "\"q\""}, std::string("/tmp")};
    auto prepared = prepare_mcp_command(stdio, {{"B", "two"}, {"A", ""}});
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->launch_setup.program, "/bin/echo");
    EXPECT_EQ(prepared->launch_setup.arguments, (std::vector<std::string>{"a b", "\"q\""}));
    EXPECT_EQ(prepared->launch_setup.working_directory, std::filesystem::path("/tmp"));
    EXPECT_EQ(prepared->redaction_values, (std::vector<std::string>{"", "two"}));
    auto none = prepare_mcp_command(stdio, {});
    EXPECT_TRUE(none->redaction_values.empty());
}

TEST(ToolContent, ConvertsTheThreeKindsAndTextsTheRest)
{
    json blocks = json::parse(R"([
        {"type": "text", "text": "hi", "annotations": {"priority": 1}},
        {"type": "image", "data": "AAA=", "mimeType": "image/png", "_meta": {"x": 1}},
        {"type": "resource", "resource": {"uri": "file:///t", "text": "body", "mimeType": "text/plain"}},
        {"type": "resource", "resource": {"uri": "file:///b", "blob": "AAE="}},
        {"type": "audio", "data": "UklG", "mimeType": "audio/wav", "annotations": {"audience": ["user"]}, "_meta": {"k": 1}},
        {"type": "resource_link", "uri": "file:///l", "name": "l"}
    ])");
    auto converted = convert_mcp_tool_content(blocks);
    ASSERT_TRUE(converted);
    ASSERT_EQ(converted->size(), 6u);
    EXPECT_EQ(std::get<McpTextContent>((*converted)[0]).text, "hi");
    EXPECT_EQ(std::get<McpImageContent>((*converted)[1]).mime_type, "image/png");
    EXPECT_EQ(std::get<McpResourceContent>((*converted)[2]).text, "body");
    EXPECT_EQ(std::get<McpResourceContent>((*converted)[3]).uri, "file:///b");
    EXPECT_FALSE(std::get<McpResourceContent>((*converted)[3]).text);
    auto audio = json::parse(std::get<McpTextContent>((*converted)[4]).text);
    EXPECT_EQ(audio, json::parse(R"({"type":"audio","data":"UklG","mimeType":"audio/wav","_meta":{"k":1}})"));
    auto link = json::parse(std::get<McpTextContent>((*converted)[5]).text);
    EXPECT_EQ(link["type"], "resource_link");

    for (auto const* bad : {R"([{"text": "no type"}])", R"([{"type": "text"}])", R"([{"type": "image", "data": "x"}])",
                            R"([{"type": "resource", "resource": {}}])", R"([1])"})
        EXPECT_FALSE(convert_mcp_tool_content(json::parse(bad))) << bad;
}

TEST(ToolInfo, KeepsNameDescriptionSchemaAndThreeHints)
{
    auto full = to_mcp_tool_info(json::parse(R"({"name": "t", "title": "T", "description": "d",
        "inputSchema": {"type": "object", "properties": {"a": {}}},
        "annotations": {"readOnlyHint": true, "openWorldHint": true, "title": "x"}, "outputSchema": {}})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->description, "d");
    EXPECT_EQ(full->input_schema, json::parse(R"({"type": "object", "properties": {"a": {}}})"));
    EXPECT_EQ(full->read_only_hint, true);
    EXPECT_FALSE(full->destructive_hint);
    EXPECT_FALSE(full->idempotent_hint);
    auto bare = to_mcp_tool_info(json::parse(R"({"name": "b"})"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->description, "");
    EXPECT_EQ(bare->input_schema, json::object());
    EXPECT_FALSE(to_mcp_tool_info(json::parse(R"({"description": "nameless"})")));
}

TEST(JsonRpc, MessageShapes)
{
    struct Case {
        char const* text;
        bool message;
    };
    Case const cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"result":{}})", true},
        {R"({"jsonrpc":"2.0","id":"a","error":{"code":1,"message":"m"}})", true},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", true},
        {R"({"jsonrpc":"2.0","method":"notifications/x","params":{}})", true},
        {R"({"jsonrpc":"1.0","id":1,"result":{}})", false},
        {R"({"id":1,"result":{}})", false},
        {R"({"jsonrpc":"2.0","result":{}})", false},
        {R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1}})", false},
        {R"({"jsonrpc":"2.0","id":1.5,"result":{}})", false},
        {R"({"jsonrpc":"2.0","method":3})", false},
        {R"([{"jsonrpc":"2.0","id":1,"result":{}}])", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_jsonrpc_message(json::parse(c.text)), c.message) << c.text;
}

TEST(McpTiming, DefaultsAreTheProgramsLimits)
{
    McpTimingPolicy timing;
    using std::chrono::seconds;
    EXPECT_EQ(timing.stdio_handshake, seconds(30));
    EXPECT_EQ(timing.package_runner_handshake, seconds(180));
    EXPECT_EQ(timing.list_budget, seconds(30));
    EXPECT_EQ(timing.call_limit, seconds(120));
    EXPECT_EQ(timing.close_first_wait, seconds(3));
    EXPECT_EQ(timing.close_second_wait, seconds(2));
    EXPECT_EQ(timing.close_third_wait, seconds(5));
    EXPECT_EQ(timing.close_reader_wait, seconds(1));
    EXPECT_EQ(timing.close_writer_lock_wait, seconds(3));
    EXPECT_EQ(timing.grace_after_end_of_stream, seconds(5));
    EXPECT_EQ(timing.grace_after_cancel, seconds(2));
}

TEST(McpServerConfigRecord, TransportTagWords)
{
    EXPECT_EQ(mcp_transport_type(McpStdioTransport{}), "stdio");
    EXPECT_EQ(mcp_transport_type(McpSseTransport{}), "sse");
    EXPECT_EQ(mcp_transport_type(McpStreamableHttpTransport{}), "streamable_http");
}

} // namespace
} // namespace tarvex::mcp::client
