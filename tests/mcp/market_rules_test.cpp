// The small rules the lifecycle and the market share: failure classification, placeholders,
// bundle ids, the event ring, the managed browser launch and the child launch on this machine.

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "mcp/import/mcp_enable_failure.hpp"
#include "mcp/launch/mcp_child_launch.hpp"
#include "mcp/lifecycle/bundle_mcp.hpp"
#include "mcp/lifecycle/mcp_market_events.hpp"
#include "platform_node_runtime/records.hpp"
#include "storage/storage_fixture.hpp"

namespace tarvex::mcp {
namespace {

// Each text goes through classify_mcp_enable_failure. The stage, kind and code are read from the
// JSON form, while the retry flag and parameters are read from the struct itself, so both views of
// one failure are held together. Matching is by words inside the text, which is why changing an
// error message elsewhere can change its class.
TEST(McpMarketRulesTest, EnableFailuresAreClassifiedByTheirWords)
{
    struct Case {
        std::string text;
        std::string stage;
        std::string kind;
        std::string code;
        bool retryable;
        // The module name expected in safe_params; empty means that no parameter at all may be
        // reported.
        std::optional<std::string> module;
    };
    // Configuration failures are the only ones here that are not retryable. In the module rows,
    // "module=left-pad trailing" gives "left-pad", since the name ends at the space, while 'bad
    // name' still counts as a missing dependency but its name is withheld because it contains a
    // space.
    Case const cases[] = {
        {"缺少必填配置: API Key", "configuration", "credential_missing", "TVX-MCP-6001", false, {}},
        {"非法输入: MCP 密钥不存在，请重新填写配置。", "configuration", "credential_missing", "TVX-MCP-6001", false, {}},
        {"OAuth 授权已失效，请在插件详情里重新授权。", "configuration", "credential_missing", "TVX-MCP-6001", false, {}},
        // The first rule wins over a later one in the same text.
        {"OAuth 授权 tools/list", "configuration", "credential_missing", "TVX-MCP-6001", false, {}},
        {"MCP initialize 成功，但 tools/list 未返回任何工具；插件不会标记为已启用。", "tools_list", "tool_discovery",
         "TVX-MCP-6003", true, {}},
        // The listing's own words name no "tools/list": they are listing failures all the same.
        {"内部错误: 读取 MCP 工具列表失败", "tools_list", "tool_discovery", "TVX-MCP-6003", true, {}},
        {"操作超时: 读取 MCP 工具列表超时 (30s)", "tools_list", "tool_discovery", "TVX-MCP-6003", true, {}},
        {"业务校验失败: MCP tools/list response exceeds discovery safety limits", "tools_list", "tool_discovery",
         "TVX-MCP-6003", true, {}},
        {"MCP 初始化超时", "initialize", "protocol_handshake", "TVX-MCP-6003", true, {}},
        {"ModuleNotFoundError: No module named 'yaml'", "process_startup", "dependency_missing", "TVX-MCP-6002", true,
         "yaml"},
        {"spawn failed dependency_missing module=left-pad trailing", "process_startup", "dependency_missing",
         "TVX-MCP-6002", true, "left-pad"},
        {"No module named 'bad name'", "process_startup", "dependency_missing", "TVX-MCP-6002", true, {}},
        {"找不到 MCP 启动命令: nothing", "process_startup", "process_startup", "TVX-MCP-6002", true, {}},
    };
    for (auto const& c : cases) {
        auto failure = classify_mcp_enable_failure(c.text);
        auto json = mcp_import_failure_json(failure);
        EXPECT_EQ(json["stage"], c.stage) << c.text;
        EXPECT_EQ(json["kind"], c.kind) << c.text;
        EXPECT_EQ(json["code"], c.code) << c.text;
        EXPECT_EQ(failure.retryable, c.retryable) << c.text;
        // The whole map is compared, so an extra parameter beside moduleName fails as well.
        if (c.module)
            EXPECT_EQ(failure.safe_params, (std::map<std::string, std::string>{{"moduleName", *c.module}})) << c.text;
        else
            EXPECT_TRUE(failure.safe_params.empty()) << c.text;
    }
}

TEST(McpMarketRulesTest, PlaceholdersAndBundleIds)
{
    // Surrounding blanks are ignored before the shape is judged: "  $X " becomes "$X" and counts.
    // A dollar sign needs something after it, so " $ " does not count, whereas a closed pair of
    // angle brackets counts even when empty.
    for (std::string_view yes : {"${API_KEY}", "$X", "  $X ", "<>", "<token>"})
        EXPECT_TRUE(installed_plugins::is_placeholder_value(yes)) << yes;
    for (std::string_view no : {"", "$", "<", " $ ", "<x", "value", "a$b"})
        EXPECT_FALSE(installed_plugins::is_placeholder_value(no)) << no;
    // The prefix alone is enough. It must stand at the very start and match in case, as the
    // refused ids below show.
    EXPECT_TRUE(is_bundle_mcp_plugin_id("bundle-"));
    EXPECT_TRUE(is_bundle_mcp_plugin_id("bundle-x"));
    for (std::string_view no : {"bundle", "Bundle-x", "playwright", "xbundle-"})
        EXPECT_FALSE(is_bundle_mcp_plugin_id(no)) << no;
}

TEST(McpMarketRulesTest, TheEventRingKeepsTheLastHundred)
{
    // The ring outlives a single test, so more events are written than it can hold; whatever was
    // recorded before is pushed out and the result does not depend on test order.
    for (int i = 0; i < 130; ++i)
        record_mcp_market_event("enable", "p" + std::to_string(i), "ok", "m");
    auto events = mcp_market_events();
    ASSERT_EQ(events.size(), mcp_market_event_capacity);
    // Of p0 to p129 the oldest thirty are dropped: 130 - 100 = 30, so p30 comes first. Events are
    // returned oldest to newest.
    EXPECT_EQ(events.front().plugin_id, "p30");
    EXPECT_EQ(events.back().plugin_id, "p129");
    // The bound tells milliseconds from seconds: a present-day time in seconds is about a thousand
    // times smaller and would fail.
    EXPECT_GT(events.back().occurred_at_ms, 1'600'000'000'000u);
}

TEST(McpMarketRulesTest, TheManagedBrowserLaunchIsRecognisedExactly)
{
    std::filesystem::path const profile = "/data/browser-profiles/playwright-chrome";
    auto args = playwright_default_args(profile);
    // The count and the positions matter because recognition goes by them. With ten arguments the
    // profile folder sits at index 5, which is the fifth from the end.
    ASSERT_EQ(args.size(), 10u);
    EXPECT_EQ(args[1], "@playwright/mcp@0.0.75");
    EXPECT_EQ(args[5], profile.string());
    EXPECT_TRUE(is_managed_playwright_launch("npx", args, profile));
    // Without an expected profile the folder is not compared with anything, but it must still not
    // be blank, as the "  " case below shows. The "npx.cmd" spelling is accepted like "npx".
    EXPECT_TRUE(is_managed_playwright_launch("npx.cmd", args, std::nullopt));
    auto doubled = args;
    // The folder is compared as a path and not as text, so a doubled separator still names the
    // same profile.
    doubled[5] = "/data//browser-profiles/playwright-chrome";
    EXPECT_TRUE(is_managed_playwright_launch("npx", doubled, profile));
    EXPECT_FALSE(is_managed_playwright_launch(std::nullopt, args, profile));
    EXPECT_FALSE(is_managed_playwright_launch("node", args, profile));
    EXPECT_FALSE(is_managed_playwright_launch("npx", args, std::filesystem::path("/other")));
    auto older = args;
    // The package version is part of the match: a launch with another version is not treated as
    // managed.
    older[1] = "@playwright/mcp@0.0.70";
    EXPECT_FALSE(is_managed_playwright_launch("npx", older, profile));
    auto blank = args;
    blank[5] = "  ";
    EXPECT_FALSE(is_managed_playwright_launch("npx", blank, std::nullopt));
    // Dropping the last argument leaves nine, and a list that is merely a prefix of the managed
    // one is refused.
    args.pop_back();
    EXPECT_FALSE(is_managed_playwright_launch("npx", args, profile));

    // The Debian Chromium form: two arguments more, the folder still the fifth from the end.
    auto chromium = playwright_default_args(profile, ManagedBrowser::Chromium);
    EXPECT_EQ(chromium, (std::vector<std::string>{"-y", "@playwright/mcp@0.0.75", "--browser", "chromium",
                                                  "--executable-path", "/usr/bin/chromium", "--user-data-dir",
                                                  profile.string(), "--codegen", "none", "--image-responses", "omit"}));
    EXPECT_TRUE(is_managed_playwright_launch("npx", chromium, profile));
    EXPECT_FALSE(is_managed_playwright_launch("npx", chromium, std::filesystem::path("/other")));
    auto elsewhere = chromium;
    // In this form index 5 is the browser executable, not the profile, which has moved to index 7
    // (12 - 5). Only the fixed executable path is recognised.
    elsewhere[5] = "/tmp/chromium";
    EXPECT_FALSE(is_managed_playwright_launch("npx", elsewhere, profile));
    auto mixed = chromium;
    // The browser name and the form must agree: "chrome" with the additional executable arguments
    // matches neither form.
    mixed[3] = "chrome";
    EXPECT_FALSE(is_managed_playwright_launch("npx", mixed, profile));
    EXPECT_EQ(playwright_default_args(profile, ManagedBrowser::Chrome).size(), 10u);
}

// Builds a local server config with an empty environment and no working directory, so whatever a
// test later finds in env was put there by the test or by prepare_mcp_child_launch.
McpServerConfig stdio_config(std::string command, std::vector<std::string> args = {})
{
    return McpServerConfig{"s", McpStdioTransport{std::move(command), std::move(args), std::nullopt}, false, {},
                           McpToolSecurityPolicy::AllAsk};
}

TEST(McpChildLaunchTest, NodeCommandsMoveOntoTheManagedRuntime)
{
    // These paths need not exist on the machine: the managed launch is used as given, without a
    // search on disk.
    ManagedNpxLaunch const launch{"/rt/bin/node", "/rt/lib/npm/bin/npm-cli.js", "/rt/lib/npm/bin/npx-cli.js",
                                  {{"PATH", "/rt/bin"}, {"NODE_PATH", "/rt/lib"}}};
    struct Case {
        std::string command;
        std::vector<std::string> args;
    };
    // The command is recognised by its file name without regard to case, so "/usr/bin/NPM" is
    // treated as npm. The npx and npm commands become a script run by node, while node itself gets
    // no script. The option --use-system-ca has to come first, because node hands anything after
    // the script to that script.
    Case const cases[] = {
        {"npx", {"--use-system-ca", "/rt/lib/npm/bin/npx-cli.js", "-y", "pkg"}},
        {"/usr/bin/NPM", {"--use-system-ca", "/rt/lib/npm/bin/npm-cli.js", "-y", "pkg"}},
        {"node", {"--use-system-ca", "-y", "pkg"}},
    };
    for (auto const& c : cases) {
        auto config = stdio_config(c.command, {"-y", "pkg"});
        // Set before the preparation so that it collides with the runtime's NODE_PATH; PATH is
        // left out and is therefore filled in from the runtime.
        config.env["NODE_PATH"] = "mine";
        ASSERT_TRUE(prepare_mcp_child_launch(config, &launch)) << c.command;
        auto const& stdio = std::get<McpStdioTransport>(config.transport);
        EXPECT_EQ(stdio.command, "/rt/bin/node");
        EXPECT_EQ(stdio.args, c.args);
        EXPECT_EQ(config.env.at("NODE_PATH"), "mine"); // the server's own value wins
        EXPECT_EQ(config.env.at("PATH"), "/rt/bin");
    }
    // With no managed runtime an npx command fails outright; it does not fall back to an npx found
    // on PATH.
    auto without = stdio_config("npx");
    EXPECT_EQ(prepare_mcp_child_launch(without, nullptr).error().message(),
              "Tarvex 托管 Node runtime 不可用，无法稳定启动 MCP 命令: npx");
}

TEST(McpChildLaunchTest, OtherCommandsAreResolvedToExecutableFiles)
{
    tarvex::testing::TempDirectory folder;
    auto const bin = folder.path() / "bin";
    // A directory normally carries execute bits too, so this entry shows that the search looks for
    // a file and not just for the permission.
    std::filesystem::create_directories(bin / "a-directory");
    auto write = [](std::filesystem::path const& file, mode_t mode) {
        std::ofstream(file) << "#!/bin/sh\n";
        ::chmod(file.c_str(), mode);
    };
    write(bin / "tool", 0755);
    write(bin / "not-executable", 0644);
    // Copied into a string before setenv, since the pointer from getenv may no longer be valid
    // once the variable changes. The value is put back at the end because the environment is
    // shared by the whole process.
    std::string const saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);

    auto found = stdio_config("tool");
    ASSERT_TRUE(prepare_mcp_child_launch(found, nullptr));
    EXPECT_EQ(std::get<McpStdioTransport>(found.transport).command, (bin / "tool").string());
    // Only the beginning is checked, which leaves room for further folders after the inherited
    // ones.
    EXPECT_TRUE(found.env.at("PATH").starts_with(bin.string() + ":/usr/bin:/bin"));
    auto own_path = stdio_config("tool");
    // The server's own PATH is kept for the child, yet "tool" is still found although "/mine" does
    // not hold it: the lookup is not confined to that value.
    own_path.env["PATH"] = "/mine";
    ASSERT_TRUE(prepare_mcp_child_launch(own_path, nullptr));
    EXPECT_EQ(own_path.env.at("PATH"), "/mine");
    auto absolute = stdio_config((bin / "not-executable").string());
    EXPECT_TRUE(prepare_mcp_child_launch(absolute, nullptr)); // a named file is taken as it stands
    // The bare name "not-executable" is refused although the same file was accepted by its full
    // path above. The message repeats the command as it was configured, and its opening words are
    // those the failure classifier files under process_startup.
    for (std::string missing : std::vector<std::string>{"not-executable", "a-directory", "nothing-here", (bin / "nothing").string()}) {
        auto config = stdio_config(missing);
        EXPECT_EQ(prepare_mcp_child_launch(config, nullptr).error().message(), "找不到 MCP 启动命令: " + missing);
    }
    // A relative command with a folder names a file of the server's working directory, as the
    // child will see it, whatever the program's own working directory is.
    auto relative = stdio_config("bin/tool");
    std::get<McpStdioTransport>(relative.transport).cwd = folder.path().string();
    ASSERT_TRUE(prepare_mcp_child_launch(relative, nullptr));
    EXPECT_EQ(std::get<McpStdioTransport>(relative.transport).command, (bin / "tool").string());
    // The availability check takes the working directory as an argument and must agree with the
    // preparation. From the bin folder the same command would mean bin/bin/tool, which does not
    // exist.
    EXPECT_TRUE(is_mcp_command_available("bin/tool", nullptr, folder.path().string()));
    EXPECT_FALSE(is_mcp_command_available("bin/tool", nullptr, bin.string()));
    auto elsewhere = stdio_config("bin/tool");
    std::get<McpStdioTransport>(elsewhere.transport).cwd = bin.string();
    EXPECT_EQ(prepare_mcp_child_launch(elsewhere, nullptr).error().message(), "找不到 MCP 启动命令: bin/tool");
    // A remote transport starts no child process, so preparation succeeds and adds nothing to the
    // environment, not even PATH.
    McpServerConfig remote{"r", McpSseTransport{"https://x", {}}, false, {}, McpToolSecurityPolicy::AllAsk};
    EXPECT_TRUE(prepare_mcp_child_launch(remote, nullptr));
    EXPECT_TRUE(remote.env.empty());
    ::setenv("PATH", saved.c_str(), 1);
}

TEST(McpChildLaunchTest, TheManagedLaunchNeedsTheNpxScriptBesideNpm)
{
    tarvex::testing::TempDirectory folder;
    auto const bin = folder.path() / "lib" / "npm" / "bin";
    std::filesystem::create_directories(bin);
    // An empty file will do, as only its presence matters. The node executable named below is
    // never created, and the launch is still built.
    std::ofstream(bin / "npm-cli.js") << "";
    platform_node_runtime::PlatformNodeRuntime runtime;
    runtime.node_executable = folder.path() / "bin" / "node";
    runtime.npm_cli_path = bin / "npm-cli.js";
    runtime.env = {{"NODE_PATH", "x"}};
    // The npx script is not a field of the runtime: it is looked for in the folder that holds
    // npm_cli_path.
    EXPECT_EQ(build_managed_npx_launch(runtime).error().message(), "Tarvex 托管 Node runtime 缺少 npx-cli.js");
    // Something of the right name is not enough; a directory in its place is refused.
    std::filesystem::create_directory(bin / "npx-cli.js");
    EXPECT_FALSE(build_managed_npx_launch(runtime));
    // The directory has to go first, since a file stream cannot be opened for writing on it.
    std::filesystem::remove(bin / "npx-cli.js");
    std::ofstream(bin / "npx-cli.js") << "";
    auto launch = build_managed_npx_launch(runtime);
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->npx_script, bin / "npx-cli.js");
    EXPECT_EQ(launch->node_executable, runtime.node_executable);
    EXPECT_EQ(launch->env, runtime.env);
}

} // namespace
} // namespace tarvex::mcp
