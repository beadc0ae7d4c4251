// The JSON reading of server configurations and the .mcp.json document written from them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/config_file/mcp_json_writer.hpp"
#include "mcp/import/mcp_json_validation.hpp"
#include "mcp/mcp_server_config.hpp"

namespace tarvex::mcp {
namespace {

std::vector<McpServerConfig> read_configs(std::string_view text)
{
    auto configs = read_json<std::vector<McpServerConfig>>(json::parse(text));
    EXPECT_TRUE(configs) << configs.error();
    return configs ? *configs : std::vector<McpServerConfig>{};
}

std::string exported(std::string_view configs_text)
{
    auto text = write_mcp_config_json(read_configs(configs_text));
    EXPECT_TRUE(text);
    return text ? *text : std::string();
}

TEST(McpConfigExport, WorkedExampleIsWrittenByteForByte)
{
    auto text = exported(R"([
        {"name": "remote", "auto_connect": false,
         "transport": {"type": "streamable_http", "url": "https://mcp.example.com/mcp", "auth_token": "tok",
                       "headers": {"X-Team": "t1"}}},
        {"name": "files", "auto_connect": true, "env": {"B": "2", "A": "1"},
         "transport": {"type": "stdio", "command": "npx", "args": ["-y", "pkg"], "cwd": "/srv/files"}}
    ])");
    EXPECT_EQ(text, R"({
  "mcpServers": {
    "files": {
      "command": "npx",
      "args": [
        "-y",
        "pkg"
      ],
      "env": {
        "A": "1",
        "B": "2"
      },
      "transport": "stdio",
      "autoConnect": true
    },
    "remote": {
      "url": "https://mcp.example.com/mcp",
      "transport": "streamable_http",
      "headers": {
        "Authorization": "Bearer tok",
        "X-Team": "t1"
      },
      "autoConnect": false
    }
  }
})");
}

// What the program writes, its own import reads back: one server of each transport.
TEST(McpConfigExport, AnExportIsImportedAgainAsItWasWritten)
{
    auto text = exported(R"([
        {"name": "files", "auto_connect": true, "env": {"A": "1"},
         "transport": {"type": "stdio", "command": "npx", "args": ["-y", "pkg"]}},
        {"name": "bare", "auto_connect": false, "transport": {"type": "stdio", "command": "node", "args": []}},
        {"name": "remote", "auto_connect": false,
         "transport": {"type": "streamable_http", "url": "https://mcp.example.com/mcp", "auth_token": "tok",
                       "headers": {"X-Team": "t1"}}},
        {"name": "events", "auto_connect": true, "transport": {"type": "sse", "url": "https://sse.example.com/sse"}}
    ])");
    auto read = validate_mcp_config_root(text, false, std::nullopt);
    ASSERT_TRUE(read) << read.error() << "\n" << text;
    struct Seen {
        std::string id;
        std::string transport;
        std::string target; // the command or the URL
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::vector<std::string> headers;
        bool auto_connect;
        auto operator<=>(Seen const&) const = default;
    };
    std::vector<Seen> seen;
    for (auto const& server : read->servers) {
        Seen one{server.plugin_id, std::string(validated_transport_word(server.transport)), {}, {}, {}, {},
                 server.auto_connect};
        if (auto const* stdio = std::get_if<ValidatedStdioTransport>(&server.transport)) {
            one.target = stdio->command;
            one.args = stdio->args;
        } else {
            one.target = std::holds_alternative<ValidatedHttpTransport>(server.transport)
                             ? std::get<ValidatedHttpTransport>(server.transport).url
                             : std::get<ValidatedSseTransport>(server.transport).url;
        }
        for (auto const& [name, value] : server.env)
            one.env.push_back(name);
        if (auto const* headers = validated_transport_headers(server.transport))
            for (auto const& [name, value] : *headers)
                one.headers.push_back(name);
        seen.push_back(std::move(one));
    }
    std::vector<Seen> const expected = {
        {"bare", "stdio", "node", {}, {}, {}, false},
        {"events", "sse", "https://sse.example.com/sse", {}, {}, {}, true},
        {"files", "stdio", "npx", {"-y", "pkg"}, {"A"}, {}, true},
        {"remote", "http", "https://mcp.example.com/mcp", {}, {}, {"Authorization", "X-Team"}, false},
    };
    EXPECT_EQ(seen, expected) << text;
}

TEST(McpConfigExport, EmptyListGivesThreeLines)
{
    EXPECT_EQ(exported("[]"), "{\n  \"mcpServers\": {}\n}");
}

TEST(McpConfigExport, NamesAreOrderedByBytesAndTheLastOfOneNameWins)
{
    auto configs = read_configs(R"([
        {"name": "b", "auto_connect": true, "transport": {"type": "sse", "url": "https://b"}},
        {"name": "B", "auto_connect": true, "transport": {"type": "sse", "url": "https://B"}},
        {"name": "a", "auto_connect": true, "transport": {"type": "sse", "url": "https://first-a"}},
        {"name": "a", "auto_connect": false, "transport": {"type": "sse", "url": "https://second-a"}}
    ])");
    auto text = write_mcp_config_json(configs);
    ASSERT_TRUE(text);
    auto document = nlohmann::ordered_json::parse(*text);
    std::vector<std::string> names;
    for (auto const& [name, entry] : document["mcpServers"].items())
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_EQ(document["mcpServers"]["a"]["url"], "https://second-a");
    EXPECT_EQ(document["mcpServers"]["a"]["autoConnect"], false);
}

TEST(McpConfigExport, BearerHeaderReplacesOnlyTheExactKey)
{
    struct Case {
        std::string_view transport;
        nlohmann::json expected_headers;
    } const cases[] = {
        {R"({"type": "streamable_http", "url": "https://h", "auth_token": "T", "headers": {"Authorization": "old"}})",
         {{"Authorization", "Bearer T"}}},
        {R"({"type": "streamable_http", "url": "https://h", "auth_token": "T", "headers": {"authorization": "low"}})",
         {{"Authorization", "Bearer T"}, {"authorization", "low"}}},
        {R"({"type": "streamable_http", "url": "https://h", "auth_token": ""})", {{"Authorization", "Bearer "}}},
        {R"({"type": "streamable_http", "url": "https://h", "auth_token": null})", nlohmann::json::object()},
        {R"({"type": "sse", "url": "https://h", "headers": {"Authorization": "kept"}})", {{"Authorization", "kept"}}},
    };
    for (auto const& c : cases) {
        auto text = exported(R"([{"name": "s", "auto_connect": true, "transport": )" + std::string(c.transport) + "}]");
        EXPECT_EQ(nlohmann::json::parse(text)["mcpServers"]["s"]["headers"], c.expected_headers) << c.transport;
    }
}

TEST(McpConfigExport, TextThatIsNotUtf8FailsAsInternal)
{
    McpServerConfig config;
    config.name = "bad\xff";
    config.transport = McpStdioTransport{"node", {}, std::nullopt};
    auto text = write_mcp_config_json({config});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), AppErrorKind::Internal);
    EXPECT_TRUE(text.error().message().starts_with("mcp.json 序列化失败: "));
}

TEST(McpServerConfigReading, RequiredFieldsTypesAndDefaults)
{
    struct Case {
        std::string_view text;
        std::string_view error_part; // empty: reads
    } const cases[] = {
        {R"({"name": "s", "transport": {"type": "stdio", "command": "c", "args": []}})", "auto_connect"},
        {R"({"transport": {"type": "stdio", "command": "c", "args": []}})", "name"},
        {R"({"name": "s", "auto_connect": "true", "transport": {"type": "stdio", "command": "c", "args": []}})",
         "auto_connect"},
        {R"({"name": "s", "auto_connect": true, "transport": {"type": "http", "url": "https://h"}})", "unknown variant"},
        {R"({"name": "s", "auto_connect": true, "transport": {"url": "https://h"}})", "type"},
        {R"({"name": "s", "auto_connect": true, "transport": {"type": "stdio", "command": "c"}})", "args"},
        {R"({"name": "s", "auto_connect": true, "tool_security_policy": null,
             "transport": {"type": "stdio", "command": "c", "args": []}})", "tool_security_policy"},
        {R"({"name": "s", "auto_connect": true, "tool_security_policy": "ask",
             "transport": {"type": "stdio", "command": "c", "args": []}})", "unknown variant"},
        {R"({"name": "s", "auto_connect": true, "env": ["A"], "transport": {"type": "stdio", "command": "c", "args": []}})",
         "env"},
        {R"({"name": "s", "auto_connect": true, "transport": {"type": "sse", "url": "https://h", "headers": null}})",
         "headers"},
        {R"({"name": "s", "auto_connect": true, "transport": {"type": "stdio", "command": "c", "args": [1]}})", "args"},
        // A launch text that the system would end at its NUL.
        {R"({"name": "s", "auto_connect": true, "transport": {"type": "stdio", "command": "c\u0000x", "args": []}})", "NUL"},
        {R"({"name": "s", "auto_connect": true, "transport": {"type": "stdio", "command": "c", "args": ["\u0000"]}})", "NUL"},
        {R"({"name": "s", "auto_connect": true, "transport": {"type": "stdio", "command": "c", "args": [], "cwd": "/a\u0000"}})",
         "NUL"},
        {R"({"name": "s", "auto_connect": true, "env": {"A": "1\u00002"}, "transport": {"type": "stdio", "command": "c", "args": []}})",
         "NUL"},
        // The child's environment would read "PATH=/tmp/x:=1" as PATH.
        {R"({"name": "s", "auto_connect": true, "env": {"PATH=/tmp/x:": "1"}, "transport": {"type": "stdio", "command": "c", "args": []}})",
         "environment name"},
        {R"({"name": "s", "auto_connect": true, "env": {"": "1"}, "transport": {"type": "stdio", "command": "c", "args": []}})",
         "environment name"},
        {R"({"name": "s", "auto_connect": true, "extra": 1, "env": null,
             "transport": {"type": "sse", "url": "https://h", "more": 2}})", ""},
    };
    for (auto const& c : cases) {
        auto config = read_json<McpServerConfig>(json::parse(c.text));
        if (c.error_part.empty()) {
            ASSERT_TRUE(config) << c.text << ": " << config.error();
            EXPECT_EQ(config->tool_security_policy, McpToolSecurityPolicy::AllAsk);
            EXPECT_TRUE(config->env.empty());
            EXPECT_TRUE(std::get<McpSseTransport>(config->transport).headers.empty());
        } else {
            ASSERT_FALSE(config) << c.text;
            EXPECT_NE(config.error().find(c.error_part), std::string::npos) << c.text << ": " << config.error();
        }
    }
    auto browser = read_json<McpServerConfig>(json::parse(
        R"({"name": "s", "auto_connect": false, "tool_security_policy": "browser_scoped",
            "transport": {"type": "stdio", "command": "c", "args": [], "cwd": null}})"));
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->tool_security_policy, McpToolSecurityPolicy::BrowserScoped);
    EXPECT_FALSE(std::get<McpStdioTransport>(browser->transport).cwd);
}

} // namespace
} // namespace tarvex::mcp
