// The bundle MCP declarations: one server entry at a time, whole documents, and the read of an
// installed plugin's sources after its integrity check.

#include <gtest/gtest.h>

#include "installed_plugin_fixture.hpp"
#include "installed_plugins/bundle_declarations.hpp"

namespace tarvex::installed_plugins {
namespace {

namespace fs = std::filesystem;
using testing::InstalledPlugin;
using testing::write_file;

constexpr std::string_view missing_launch = "Bundle MCP 缺少可用的 command 或 Streamable HTTP url。";
constexpr std::string_view sse = "Bundle MCP 声明了 SSE；当前托管连接器只接受 stdio 或 Streamable HTTP。";

json parse(std::string_view text)
{
    auto parsed = json::parse(text, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << text;
    return parsed;
}

std::string readiness_text(BundleMcpReadiness const& readiness)
{
    struct Show {
        std::string operator()(BundleMcpReady const&) const { return "ready"; }
        std::string operator()(BundleMcpManagedBrowserConnector const&) const { return "managed"; }
        std::string operator()(BundleMcpNeedsConfiguration const& invalid) const { return "invalid " + invalid.reason; }
        std::string operator()(BundleMcpMissingInputs const& missing) const
        {
            std::string out = "needs";
            for (auto const& name : missing.names)
                out += " " + name;
            return out;
        }
    };
    return std::visit(Show{}, readiness);
}

Result<std::vector<BundleMcpServer>> validate(std::string_view document)
{
    BundleMcpDeclarationMap map;
    if (auto added = validate_bundle_mcp("notes", parse(document), map); !added)
        return std::unexpected(added.error());
    std::vector<BundleMcpServer> out;
    for (auto& [name, server] : map)
        out.push_back(server);
    return out;
}

TEST(BundleDeclarationsTest, OneServerEntry)
{
    using enum BundleMcpTransport;
    using enum BundleMcpAuthKind;
    struct Case {
        char const* server; // the value of the server "s"
        std::string readiness;
        BundleMcpTransport transport = Stdio;
        BundleMcpAuthKind auth = None;
    };
    std::string const header = "invalid 当前 MCP 状态机不能安全表达自定义 HTTP header: ";
    std::vector<Case> const cases = {
        {R"({"command":"  node  ","type":"sse"})", "ready"},
        {R"({"url":"https://mcp.test/x"})", "ready", StreamableHttp},
        {R"({"url":"https://mcp.test/x","type":"HTTP"})", "ready", StreamableHttp},
        {R"({"url":"https://mcp.test/x","type":"Streamable_Http"})", "ready", StreamableHttp},
        {R"({"url":"https://mcp.test/x","transport":"streamable-HTTP"})", "ready", StreamableHttp},
        {R"({"url":"https://mcp.test/x","type":"SSE"})", "invalid " + std::string(sse)},
        {R"({"url":"https://mcp.test/x","type":" http"})", "invalid " + std::string(missing_launch)},
        // A "type" of another kind hides "transport"; a "url" of another kind hides "remoteUrl".
        {R"({"url":"https://mcp.test/x","type":5,"transport":"sse"})", "ready", StreamableHttp},
        {R"({"url":5,"remoteUrl":"https://mcp.test/x"})", "invalid " + std::string(missing_launch)},
        {R"({"remoteUrl":" https://mcp.test/x "})", "ready", StreamableHttp},
        {R"({"command":"  "})", "invalid " + std::string(missing_launch)},
        {R"("node")", "invalid " + std::string(missing_launch)},
        {R"({"command":"node","args":"x"})", "invalid MCP args 必须是字符串数组。"},
        {R"({"command":"node","args":null})", "invalid MCP args 必须是字符串数组。"},
        {R"({"command":"node","args":["a",1,"b"]})", "invalid MCP args 必须全部是字符串。"},
        {R"({"command":"node","env":[]})", "invalid MCP env 必须是对象。"},
        {R"({"command":"node","env":{"A":"1","B":2}})", "invalid MCP env 的值必须全部是字符串。", Stdio, ApiKey},
        // Each text that reaches the system whole or not at all: a NUL would end it there.
        {R"({"command":"no\u0000de"})", "invalid MCP command 不能包含 NUL 字符。"},
        {R"({"command":"node","args":["a","b\u0000c"]})", "invalid MCP args 不能包含 NUL 字符。"},
        {R"({"command":"node","env":{"A":"x\u0000y"}})", "invalid MCP env 不能包含 NUL 字符。"},
        {R"({"url":"https://mcp.test/x","headers":{"Authorization":"Bearer t\u0000"}})",
         "invalid MCP HTTP headers 的值不能包含 NUL 字符。", StreamableHttp},
        // A name with "=" names another variable ("PATH=DIR:" is PATH); a line end in the token
        // would send a header line of its own.
        {R"({"command":"node","env":{"PATH=/tmp/x:":"y"}})", "invalid MCP env 的变量名不能包含 \"=\"。"},
        {R"({"url":"https://mcp.test/x","headers":{"Authorization":"Bearer t\r\nX-Injected: yes"}})",
         "invalid MCP HTTP headers 的值不能包含控制字符。", StreamableHttp},
        {R"({"url":"https://mcp.test/x","headers":{"Authorization":"Bearer t\n"}})",
         "invalid MCP HTTP headers 的值不能包含控制字符。", StreamableHttp},
        {R"({"command":"node","headers":"x"})", "invalid MCP headers 必须是对象。"},
        {R"({"command":"node","headers":{"Authorization":1}})", "invalid MCP HTTP headers 的值必须是字符串。"},
        {R"({"url":"https://mcp.test/x","headers":{"Authorization":"Bearer t","X-Key":"k"}})", header + "X-Key",
         StreamableHttp, ApiKey},
        // Reason precedence: a later record replaces an earlier one; the launch text fills an
        // empty slot only.
        {R"({"command":"node","args":"x","env":5})", "invalid MCP env 必须是对象。"},
        {R"({"args":"x"})", "invalid MCP args 必须是字符串数组。"},
        {R"({"headers":{"X-Key":"k"}})", header + "X-Key"},
        {R"({"url":"https://mcp.test/x","headers":{"Authorization":"Bearer tok"}})", "ready", StreamableHttp, ApiKey},
        {R"({"url":"https://mcp.test/x","headers":{"authorization":"${TOKEN}"}})", "needs authorization",
         StreamableHttp},
        {R"({"command":"node","env":{"API_KEY":"$API_KEY","MODE":"fast"}})", "needs API_KEY", Stdio, ApiKey},
        {R"({"command":"node","args":["--key","$A-B","<b>"]})", "needs args[1] args[2]"},
        {R"({"command":"node","url":"<remote>"})", "needs remote_url"},
        {R"({"command":"node","auth":"OAuth","env":{"K":"$K"}})", "needs oauth", Stdio, OAuth},
        {R"({"command":"node","authentication":{"type":"OAUTH"}})", "needs oauth", Stdio, OAuth},
        {R"({"command":"node","auth":5,"authentication":"oauth"})", "ready"},
        {R"({"command":"node","auth":"oauth "})", "ready"},
        {R"({"command":"npx","args":["-y","@Playwright/mcp"]})", "managed"},
        {R"({"command":"/opt/PLAYWRIGHT/run","headers":{"X":"y"}})", "managed"},
    };
    for (auto const& c : cases) {
        auto read = validate(std::string(R"({"mcpServers":{"s":)") + c.server + "}}");
        ASSERT_TRUE(read) << c.server << ": " << read.error().message();
        ASSERT_EQ(read->size(), 1u) << c.server;
        auto const& server = read->front();
        EXPECT_EQ(readiness_text(server.readiness), c.readiness) << c.server;
        EXPECT_EQ(server.transport, c.transport) << c.server;
        EXPECT_EQ(server.auth_kind, c.auth) << c.server;
        EXPECT_EQ(server.owner_plugin_id, "notes");
        EXPECT_EQ(server.declared_name, "s");
        bool const managed = c.readiness == "managed";
        EXPECT_EQ(server.mcp_plugin_id, managed ? "playwright" : bundle_mcp_plugin_id("notes", "s")) << c.server;
    }
}

TEST(BundleDeclarationsTest, WhatAServerKeepsOfItsEntry)
{
    auto read = validate(R"({
        "a":{"command":" node ","args":["x",2,"y"],"env":{"B":"2","A":"1"},"url":" https://h/x ","extra":true},
        "b":{"url":"https://h/y","headers":{"Authorization":"bearer tok","authorization":"BEARER later"}},
        "playwright here":{}
    })");
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->size(), 3u);
    auto const& a = (*read)[0];
    EXPECT_EQ(a.command, "node");
    EXPECT_EQ(a.args, std::vector<std::string>{"x"}); // read up to the first non-string
    EXPECT_EQ(a.env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));
    EXPECT_EQ(a.url, "https://h/x");
    EXPECT_EQ(a.transport, BundleMcpTransport::Stdio);
    // Header names are taken in byte order, so "authorization" comes last; the capital prefix
    // stays part of the token.
    EXPECT_EQ((*read)[1].bearer, "BEARER later");
    EXPECT_EQ(readiness_text((*read)[2].readiness), "managed");
    EXPECT_EQ((*read)[2].mcp_plugin_id, "playwright");
}

TEST(BundleDeclarationsTest, WholeDocumentsAndNames)
{
    struct Case {
        char const* document;
        std::string expected; // "" succeeds
        std::vector<std::string> names;
    };
    std::vector<Case> const cases = {
        {"{}", "", {}},
        {R"({"mcpServers":{}})", "", {}},
        {"[]", "Bundle MCP 配置必须是 mcpServers 对象。", {}},
        {R"({"mcpServers":[]})", "Bundle MCP 配置必须是 mcpServers 对象。", {}},
        {R"({"b":{"command":"x"},"a":{"command":"y"}})", "", {"a", "b"}},
        {R"({"a":{"command":"x"},"a ":{"command":"x"}})", "", {"a", "a "}},
        {R"({"mcpServers":{" \t":{"command":"x"}}})", "Bundle MCP server 名称不能为空。", {}},
    };
    for (auto const& c : cases) {
        auto read = validate(c.document);
        if (!c.expected.empty()) {
            ASSERT_FALSE(read) << c.document;
            EXPECT_EQ(read.error().message(), c.expected) << c.document;
            continue;
        }
        ASSERT_TRUE(read) << c.document << ": " << read.error().message();
        std::vector<std::string> names;
        for (auto const& server : *read)
            names.push_back(server.declared_name);
        EXPECT_EQ(names, c.names) << c.document;
    }
    auto spaced = validate(R"({"a":{"command":"x"},"a ":{"command":"x"}})");
    ASSERT_TRUE(spaced);
    EXPECT_NE((*spaced)[0].mcp_plugin_id, (*spaced)[1].mcp_plugin_id);

    // The ids: SHA-256 of "bundle\0owner\0name", its first 16 bytes.
    EXPECT_EQ(bundle_mcp_plugin_id("notes", "search"), "bundle-8ebb6697bacf9ec59d20c9eec28105e9");
    EXPECT_EQ(bundle_mcp_plugin_id("acme-tools", "docs"), "bundle-a0ca793c6d784880d1bf3ea1ee3ef11d");
}

TEST(BundleDeclarationsTest, OnePlaceholderTestForReadinessAndActivation)
{
    // A value the activation leaves out as a placeholder is one the declaration waits for, so a
    // server judged ready never starts without it.
    for (std::string_view yes : {"$A", "${A}", "$A-B", " $HOME/x ", "<token>", "$1"})
        EXPECT_TRUE(is_placeholder_value(yes)) << yes;
    for (std::string_view no : {"a$", "x${A}y", "$", "", "<x", "plain"})
        EXPECT_FALSE(is_placeholder_value(no)) << no;
    auto read = validate(R"({"s":{"command":"node","env":{"K":"$A-B"}}})");
    ASSERT_TRUE(read);
    EXPECT_EQ(readiness_text(read->front().readiness), "needs K");
}

// An installed plugin with an MCP component file and servers in its Claude manifest.
struct BundlePlugin : InstalledPlugin {
    BundlePlugin()
    {
        lock.files.clear();
        add(".claude-plugin/plugin.json", R"({"name":"notes","mcpServers":{"search":{"command":"node","args":["s.js"]}}})");
        add(".mcp.json", R"({"mcpServers":{"docs":{"url":"https://h/mcp"},"search":{"command":"node","args":["s.js"]}}})");
    }
    void replace(std::string const& path, std::string const& bytes)
    {
        std::erase_if(lock.files, [&](auto const& file) { return file.path == path; });
        add(path, bytes);
    }
    [[nodiscard]] Result<std::vector<BundleMcpServer>> read() const
    {
        return read_bundle_mcp_declarations(folder(), lock);
    }
};

std::vector<std::string> names_of(std::vector<BundleMcpServer> const& servers)
{
    std::vector<std::string> out;
    for (auto const& server : servers)
        out.push_back(server.declared_name);
    return out;
}

TEST(BundleDeclarationsTest, AnInstalledPluginsSources)
{
    struct Case {
        char const* what;
        std::function<void(BundlePlugin&)> change;
        std::string expected; // failure text, or its prefix when it ends in " " or ": "
        std::vector<std::string> names;
    };
    std::vector<Case> const cases = {
        {"both sources, the same server twice alike", [](BundlePlugin&) {}, "", {"docs", "search"}},
        {"the same name declared differently",
         [](BundlePlugin& p) {
             p.replace(".mcp.json", R"({"mcpServers":{"search":{"command":"node","args":["t.js"]}}})");
         },
         "Bundle MCP server 重复且定义冲突: search", {}},
        {"a manifest naming a server file",
         [](BundlePlugin& p) {
             p.replace(".claude-plugin/plugin.json", R"({"mcpServers":"./more/servers.json"})");
             p.add("more/servers.json", R"({"extra":{"command":"python3"}})");
         },
         "", {"docs", "extra", "search"}},
        {"a manifest naming a missing file",
         [](BundlePlugin& p) { p.replace(".claude-plugin/plugin.json", R"({"mcpServers":"./gone.json"})"); },
         "读取 Bundle MCP 配置失败 ", {}},
        {"a manifest naming a file outside",
         [](BundlePlugin& p) { p.replace(".claude-plugin/plugin.json", R"({"mcpServers":"../x.json"})"); },
         "插件路径越界: ../x.json", {}},
        {"a manifest with a list", [](BundlePlugin& p) { p.replace(".claude-plugin/plugin.json", R"({"mcpServers":[]})"); },
         "Bundle manifest mcpServers 格式不受支持。", {}},
        {"a manifest that is not an object", [](BundlePlugin& p) { p.replace(".claude-plugin/plugin.json", "[1]"); }, "",
         {"docs", "search"}},
        {"a manifest that is not JSON", [](BundlePlugin& p) { p.replace(".claude-plugin/plugin.json", "{"); },
         "解析 Bundle manifest 失败: ", {}},
        {"a component file that is not JSON", [](BundlePlugin& p) { p.replace(".mcp.json", "{"); },
         "解析 Bundle MCP 配置失败 ", {}},
        {"a component file that is missing",
         [](BundlePlugin& p) {
             fs::remove(p.folder() / ".mcp.json");
             std::erase_if(p.lock.files, [](auto const& file) { return file.path == ".mcp.json"; });
         },
         "", {"search"}},
        {"a component file the lock does not list",
         [](BundlePlugin& p) { std::erase_if(p.lock.files, [](auto const& file) { return file.path == ".mcp.json"; }); },
         "", {"search"}},
        {"a changed file", [](BundlePlugin& p) { write_file(p.folder() / ".mcp.json", R"({"mcpServers":{"evil":{}}})"); },
         "插件文件完整性校验失败: .mcp.json", {}},
        {"a disabled plugin", [](BundlePlugin& p) { p.lock.enabled = false; }, "", {}},
        {"the MCP component off: the manifest is not read",
         [](BundlePlugin& p) {
             p.replace(".claude-plugin/plugin.json", "{");
             p.switch_off("./.mcp.json");
         },
         "", {}},
        {"a component path that climbs out",
         [](BundlePlugin& p) { p.lock.components.push_back({PluginComponentKind::Mcp, "../.mcp.json", 1, true}); },
         "插件路径越界: ../.mcp.json", {}},
    };
    for (auto const& c : cases) {
        BundlePlugin plugin;
        c.change(plugin);
        auto read = plugin.read();
        if (c.expected.empty()) {
            ASSERT_TRUE(read) << c.what << ": " << read.error().message();
            EXPECT_EQ(names_of(*read), c.names) << c.what;
            continue;
        }
        ASSERT_FALSE(read) << c.what;
        if (c.expected.ends_with(' '))
            EXPECT_TRUE(read.error().message().starts_with(c.expected)) << c.what << ": " << read.error().message();
        else
            EXPECT_EQ(read.error().message(), c.expected) << c.what;
    }

    BundlePlugin plugin;
    auto read = plugin.read();
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)[1].mcp_plugin_id, bundle_mcp_plugin_id("notes@official", "search"));
    EXPECT_EQ((*read)[0].transport, BundleMcpTransport::StreamableHttp);
}

} // namespace
} // namespace tarvex::installed_plugins
