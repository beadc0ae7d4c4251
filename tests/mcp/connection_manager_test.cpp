// The connection manager over the real tool registry, with connection doubles and a registry
// port that fails chosen steps: discovery's vetting, the two-phase replacement and each undo.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "mcp/discovery/mcp_tool_discovery.hpp"
#include "mcp/manager/mcp_connection_manager.hpp"
#include "storage/storage_fixture.hpp"
#include "support/capture_log.hpp"
#include "support/eventually.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::mcp {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tarvex::testing::run;

// What happened, in order, across every double.
struct Journal {
    // Guards events, because the doubles add from coroutines on the runtime while the test thread
    // may be polling through copy().
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string event)
    {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    // Hands out a snapshot, so a test can search and index it while calls go on adding entries.
    std::vector<std::string> copy()
    {
        std::lock_guard lock(mutex);
        return events;
    }
};

// A scripted connection. The label marks its journal entries and is also the text each call
// returns, so a test can tell from an answer which of two connections served it. The optional
// errors and the delay are read when the step runs, so a test may set them after the connection
// has gone live.
class FakeConnection final : public McpConnection {
public:
    FakeConnection(std::string label, std::shared_ptr<Journal> journal) : label(std::move(label)), journal(std::move(journal)) {}

    asio::awaitable<Result<McpServerInfo>> connect(McpServerConfig const& config) override
    {
        journal->add(label + ":connect");
        if (connect_failure)
            co_return std::unexpected(*connect_failure);
        co_return McpServerInfo{config.name, "1.0", json::object()};
    }
    // Leaves no trace in the journal, so the last entry stays the one of the latest connect, call
    // or close.
    asio::awaitable<Result<std::vector<McpDiscoveredTool>>> list_tools() override
    {
        if (list_failure)
            co_return std::unexpected(*list_failure);
        co_return tools;
    }
    // Notes the close and sets closed before it returns a scripted failure. closed therefore means
    // that close() was called, not that it succeeded, and tests can check it for a connection
    // whose close fails.
    asio::awaitable<Result<void>> close() override
    {
        journal->add(label + ":close");
        closed = true;
        if (close_failure)
            co_return std::unexpected(*close_failure);
        co_return Result<void>{};
    }
    // Writes one entry before the delay and one after it, so a close that cut into a running call
    // would appear between the two. The arguments of the call are ignored.
    asio::awaitable<Result<McpCallResult>> call_tool(std::string name, json) override
    {
        journal->add(label + ":call " + name);
        if (call_delay.count() > 0) {
            // The timer suspends the coroutine without blocking its thread, so staging and
            // activation can go on meanwhile. as_tuple returns a wait error as a value instead of
            // throwing it, so "call-end" is written even if the wait is cut short.
            asio::steady_timer timer(co_await asio::this_coro::executor, call_delay);
            (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        journal->add(label + ":call-end");
        co_return McpCallResult{{McpTextContent{label}}, false};
    }

    std::string label;
    std::shared_ptr<Journal> journal;
    std::vector<McpDiscoveredTool> tools;
    std::optional<AppError> connect_failure;
    std::optional<AppError> list_failure;
    std::optional<AppError> close_failure;
    std::chrono::milliseconds call_delay{0};
    bool closed = false;
};

// The real registry behind the port; each named step fails on the listed calls (1 = first).
class FailingPort final : public McpRegistryPort {
public:
    using McpRegistryPort::McpRegistryPort;

    // Maps a step's name to the numbers of the calls that shall fail: {"publish", {1, 2}} breaks
    // the first two publications and lets the third through. A step that is not listed goes
    // straight to the real registry.
    std::map<std::string, std::set<int>> failing;
    // Counts the calls of each step, whether they fail or not. Tests clear it just before the
    // action they study, so that call 1 is the first one of that action.
    std::map<std::string, int> calls;

    // Counts first and compares afterwards, which makes the numbers start at 1. With
    // {"unregister_source", {2}} the first call gets nullopt and the second "unregister_source
    // broke". The lookup failing[name] runs only after contains(), so it adds no empty entry.
    std::optional<AppError> step(std::string const& name)
    {
        int call = ++calls[name];
        if (failing.contains(name) && failing[name].contains(call))
            return AppError::storage(name + " broke");
        return std::nullopt;
    }
    // A scripted failure returns before the real port is called, so a failed step leaves the
    // registry as it was. The other overrides work the same way.
    asio::awaitable<Result<void>> withhold_tool_source(std::string key) override
    {
        if (auto broken = step("withhold"))
            co_return std::unexpected(*broken);
        co_return co_await McpRegistryPort::withhold_tool_source(std::move(key));
    }
    asio::awaitable<Result<void>> publish_tool_source(std::string key) override
    {
        if (auto broken = step("publish"))
            co_return std::unexpected(*broken);
        co_return co_await McpRegistryPort::publish_tool_source(std::move(key));
    }
    asio::awaitable<Result<void>> unregister_tool_source(std::string key) override
    {
        if (auto broken = step("unregister_source"))
            co_return std::unexpected(*broken);
        co_return co_await McpRegistryPort::unregister_tool_source(std::move(key));
    }
    // Removes a single alias. Its counter lets ReplacementUndoTable see whether the cleanup had to
    // go tool by tool.
    asio::awaitable<Result<void>> unregister_tool(std::string name) override
    {
        if (auto broken = step("unregister_tool"))
            co_return std::unexpected(*broken);
        co_return co_await McpRegistryPort::unregister_tool(std::move(name));
    }
    // All tools of a server go through one call and count as one step, so a scripted failure
    // registers none of them.
    asio::awaitable<Result<void>> register_tools(std::string server_name, std::string server_version,
                                                 std::vector<McpDiscoveredTool> tools, McpToolSecurityPolicy policy,
                                                 std::shared_ptr<McpLiveConnections> connections) override
    {
        if (auto broken = step("register"))
            co_return std::unexpected(*broken);
        co_return co_await McpRegistryPort::register_tools(std::move(server_name), std::move(server_version),
                                                           std::move(tools), policy, std::move(connections));
    }
};

// Tests vary the name alone; the schema is the smallest one that describes an object.
McpDiscoveredTool tool(std::string name)
{
    return {std::move(name), "d", json{{"type", "object"}}, true, std::nullopt, std::nullopt};
}

// The default name "files" yields the source key "mcp:files" and aliases that begin with
// "mcp__files__", which the tests spell out. The command is not started, since the factory in
// Bench hands out a FakeConnection instead.
McpServerConfig config(std::string name = "files")
{
    return McpServerConfig{std::move(name), McpStdioTransport{"unused", {}, std::nullopt}, false, {},
                           McpToolSecurityPolicy::AllAsk};
}

// One manager over a fresh registry; table cases make one each.
struct Bench {
    // The factory keeps a pointer to this Bench, so the object must stay where it was made.
    // manager is the last member and is built after the runtime, the port and the queue it uses,
    // and destroyed before them; moving it up would break that.
    Bench()
        : port(std::make_shared<FailingPort>(registry)),
          manager(runtime, port, [this]() -> std::shared_ptr<McpConnection> {
              // Hands out the queued connections in the order in which next() was called. at()
              // throws if the manager makes more connections than the test has queued, so an
              // unexpected extra connection cannot pass unnoticed.
              auto next = pending.at(made++);
              return next;
          })
    {
    }

    // The next connection the manager makes.
    std::shared_ptr<FakeConnection> next(std::string label, std::vector<McpDiscoveredTool> tools)
    {
        auto connection = std::make_shared<FakeConnection>(std::move(label), journal);
        connection->tools = std::move(tools);
        // The queue and the caller share the connection: the test can still script failures before
        // the manager uses it and read closed afterwards.
        pending.push_back(connection);
        return connection;
    }
    // Runs the first phase to its end on the calling thread: connect, discover, register the new
    // tools but withhold them. next() must have queued a connection before. The result has to go
    // on to either activation or rollback, which take it over by move.
    Result<McpStagedReplacement> stage(std::string name = "files")
    {
        return run(runtime, prepare_mcp_replacement(manager, config(std::move(name))));
    }
    // Both phases in a row, for tests that need a live server to begin with. An error in staging
    // is returned and activation is not tried.
    Result<void> bring_live(std::string name = "files")
    {
        auto staged = stage(name);
        if (!staged)
            return std::unexpected(staged.error());
        return run(runtime, activate_mcp_connection(manager, std::move(*staged)));
    }
    // A tool of a withheld source is not found by get_tool(), so this tells whether a tool is
    // published and not merely whether it is registered.
    bool visible(std::string const& name) { return registry->get_tool(name).has_value(); }
    // Counts tools by the key of their source. A tool without a source, such as the built-in one
    // in the refusal test, is passed over even when its alias begins with "mcp__files__".
    std::size_t registered_of(std::string const& key)
    {
        std::size_t n = 0;
        for (auto const& t : registry->list_tools())
            n += t.source && tools::tool_source_key(*t.source) == key;
        return n;
    }
    // Goes through the registry and needs the full alias, "mcp__files__echo".
    // call_mcp_server_tool() takes the server's name and the bare tool name instead and asks the
    // manager directly.
    Result<tools::ToolExecutionResult> call(std::string name)
    {
        return run(runtime, registry->execute_tool(std::move(name), "c", json::object()));
    }

    Runtime runtime{2, 1};
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>();
    std::shared_ptr<FailingPort> port;
    std::vector<std::shared_ptr<FakeConnection>> pending;
    // The index of the next queued connection to hand out. Entries stay in pending after use, so
    // they are never removed and the index only grows.
    std::size_t made = 0;
    McpConnectionManager manager;
};

// Each test gets its own Bench as a base class and can use its members by name. The table tests
// that need a fresh state for each row make further ones.
class ManagerTest : public ::testing::Test, public Bench {};

// Checks the three places where a live server must appear: the manager's list of names, its
// registrations and the tool registry.
TEST_F(ManagerTest, FirstEnablePublishesTheServersToolsUnderItsSource)
{
    next("a", {tool("echo"), tool("add")});
    ASSERT_TRUE(bring_live());
    EXPECT_EQ(run(runtime, list_mcp_server_names(manager)), std::vector<std::string>{"files"});
    EXPECT_TRUE(manager.registrations.contains("files"));
    EXPECT_EQ(registered_of("mcp:files"), 2U);
    auto called = call("mcp__files__echo");
    ASSERT_TRUE(called);
    EXPECT_TRUE(called->success) << called->output.dump();
    auto direct = run(runtime, call_mcp_server_tool(manager, "files", "echo", json::object()));
    ASSERT_TRUE(direct);
    // Server names are compared with case, so "Files" does not find "files".
    auto missing = run(runtime, call_mcp_server_tool(manager, "Files", "echo", json::object()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "MCP 服务器未连接: Files");
}

// With no earlier server there is nothing to restore, so the rollback must clear everything the
// staging made: the connection, the registered tools and the registration.
TEST_F(ManagerTest, RollbackOfAFirstEnableLeavesTheServerAbsent)
{
    auto a = next("a", {tool("echo")});
    auto staged = stage();
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->tool_count, 1U);
    // The tool is already registered at this point, as tool_count shows, but it must not be usable
    // before activation.
    EXPECT_FALSE(visible("mcp__files__echo")); // withheld while staged
    ASSERT_TRUE(run(runtime, rollback_mcp_replacement(manager, std::move(*staged))));
    EXPECT_TRUE(a->closed);
    EXPECT_EQ(registered_of("mcp:files"), 0U);
    EXPECT_TRUE(run(runtime, list_mcp_server_names(manager)).empty());
    EXPECT_FALSE(manager.registrations.contains("files"));
}

// Both connections offer "echo", so only the label in the answer tells which one is serving. It
// has to stay "a" through the staging and become "b" on activation.
TEST_F(ManagerTest, ReconnectKeepsTheOldConnectionServingUntilActivation)
{
    auto a = next("a", {tool("echo")});
    ASSERT_TRUE(bring_live());
    auto b = next("b", {tool("echo"), tool("more")});
    auto staged = stage();
    ASSERT_TRUE(staged) << format_app_error(staged.error());
    auto during = run(runtime, call_mcp_server_tool(manager, "files", "echo", json::object()));
    ASSERT_TRUE(during);
    EXPECT_EQ(std::get<McpTextContent>(during->content.at(0)).text, "a");
    EXPECT_FALSE(a->closed);

    // Must exist before the activation, whose warning it is to catch.
    testing::CaptureLog log;
    // Activation still succeeds with this failure: by then the new connection is in service, so a
    // failed close of the old one is logged as a warning and not returned.
    a->close_failure = AppError::internal("stuck");
    ASSERT_TRUE(run(runtime, activate_mcp_connection(manager, std::move(*staged))));
    EXPECT_TRUE(a->closed);
    auto after = run(runtime, call_mcp_server_tool(manager, "files", "echo", json::object()));
    EXPECT_EQ(std::get<McpTextContent>(after->content.at(0)).text, "b");
    EXPECT_TRUE(visible("mcp__files__more"));
    auto warnings = log.with_target("tarvex::mcp");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].message, "新 MCP 连接已激活，但旧连接清理失败");
}

TEST_F(ManagerTest, ACallUnderWayFinishesBeforeTheOldConnectionCloses)
{
    auto a = next("a", {tool("echo")});
    ASSERT_TRUE(bring_live());
    // Set after the server is live and long enough for staging and activation to start while the
    // call is still waiting.
    a->call_delay = std::chrono::milliseconds(300);
    next("b", {tool("echo")});
    // Started with a future, so the test thread is free to replace the server while the call runs.
    // The call goes through the registry, as a real tool call does.
    auto running = asio::co_spawn(runtime.io(), registry->execute_tool("mcp__files__echo", "c", json::object()),
                                  asio::use_future);
    // Replacing the server before the call has reached connection a would test nothing. back() is
    // valid here because the connect of a is already in the journal.
    tarvex::testing::eventually([&] { return journal->copy().back() == "a:call echo"; });
    ASSERT_EQ(journal->copy().back(), "a:call echo");
    auto staged = stage();
    ASSERT_TRUE(staged);
    ASSERT_TRUE(run(runtime, activate_mcp_connection(manager, std::move(*staged))));
    auto result = running.get();
    ASSERT_TRUE(result && result->success);
    auto events = journal->copy();
    // Gives the position of an entry in the journal. Comparing positions checks the order without
    // relying on clock times.
    auto at = [&](std::string const& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
    EXPECT_LT(at("a:call-end"), at("a:close"));
}

TEST_F(ManagerTest, DiscoveryRefusalsLeaveThePreviousServerAndCloseTheNewConnection)
{
    // A tool without a source under the very alias that a tool "shell" of the server "files" would
    // get. The second case below runs into it.
    ASSERT_TRUE(run(runtime, registry->register_legacy_tool(tools::RegisteredTool{
                                     std::nullopt, "mcp__files__shell", "built-in", json::object(), nullptr})));
    auto a = next("a", {tool("echo")});
    ASSERT_TRUE(bring_live());

    // One tool over the limit of 512, which DiscoveryLimitsAtTheirEdges shows to be accepted. The
    // loop gives the tools the names t0 to t512, so no repeated name can cause the refusal.
    std::vector<McpDiscoveredTool> many(513, tool("t"));
    for (std::size_t i = 0; i < many.size(); ++i)
        many[i].name = "t" + std::to_string(i);
    struct Case {
        char const* name;
        std::vector<McpDiscoveredTool> tools;
        std::optional<AppError> list_failure;
        std::string error;
    };
    std::vector<Case> cases = {
        {"513 tools", many, std::nullopt, "业务校验失败: MCP tools/list response exceeds discovery safety limits"},
        {"built-in alias", {tool("echo"), tool("shell")}, std::nullopt,
         "业务校验失败: MCP tool alias conflicts with an existing capability: mcp__files__shell"},
        {"dies while listing", {}, AppError::internal("MCP server exited"), "内部错误: MCP server exited"},
    };
    // The cases share one live server, so each also checks that the one before left it usable.
    // Each queues its own new connection, which must be closed while a stays open.
    for (auto& c : cases) {
        auto fresh = next(c.name, c.tools);
        fresh->list_failure = c.list_failure;
        auto staged = stage();
        ASSERT_FALSE(staged) << c.name;
        EXPECT_EQ(format_app_error(staged.error()), c.error) << c.name;
        EXPECT_TRUE(fresh->closed) << c.name;
        EXPECT_FALSE(a->closed) << c.name;
        EXPECT_TRUE(visible("mcp__files__echo")) << c.name;
        // Still just the echo of a. In the alias case the new list has a valid "echo" before the
        // conflicting "shell", and none of that list may be registered.
        EXPECT_EQ(registered_of("mcp:files"), 1U) << c.name;
    }
    // Zero tools pass discovery; the caller rolls the count of 0 back and the old server stays.
    next("empty", {});
    auto staged = stage();
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->tool_count, 0U);
    ASSERT_TRUE(run(runtime, rollback_mcp_replacement(manager, std::move(*staged))));
    EXPECT_TRUE(visible("mcp__files__echo"));
    auto still = run(runtime, call_mcp_server_tool(manager, "files", "echo", json::object()));
    EXPECT_EQ(std::get<McpTextContent>(still->content.at(0)).text, "a");
}

// Shows that both limits are inclusive: 512 tools and exactly mcp_discovery_max_list_bytes bytes
// are accepted.
TEST_F(ManagerTest, DiscoveryLimitsAtTheirEdges)
{
    std::vector<McpDiscoveredTool> exact(512, tool("t"));
    for (std::size_t i = 0; i < exact.size(); ++i)
        exact[i].name = "t" + std::to_string(i);
    next("512", exact);
    // This replacement stays staged under "files". The discoveries below use the name "other", so
    // their aliases cannot clash with it.
    EXPECT_TRUE(stage());

    // One tool whose description pads the list to the byte limit, then one byte past it.
    auto sized = [](std::size_t total) {
        auto t = tool("big");
        t.description.clear();
        // Measures the encoded list with an empty description and fills the rest with "x", each of
        // which takes one byte in JSON. If the empty form took 100 bytes, a total of 1048576 would
        // need 1048476 letters.
        auto base = encode_mcp_tool_list({t})->size();
        t.description.assign(total - base, 'x');
        return t;
    };
    auto fits = next("fits", {sized(mcp_discovery_max_list_bytes)});
    // Checks the helper before relying on it, and fixes the limit at 1048576 bytes, which is 1024
    // * 1024.
    EXPECT_EQ(encode_mcp_tool_list(fits->tools)->size(), 1'048'576U);
    // Calls discovery on its own, which connects and vets the list but registers nothing, so no
    // rollback is needed.
    EXPECT_TRUE(run(runtime, discover_mcp_tools(port, manager.factory, config("other"))));
    next("over", {sized(mcp_discovery_max_list_bytes + 1)});
    auto over = run(runtime, discover_mcp_tools(port, manager.factory, config("other")));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "MCP tools/list response exceeds discovery safety limits");
}

// Another source owns the alias "mcp__files__echo". While that source is withheld the alias counts
// as free; once it is enabled again, the same discovery is refused and closes its connection.
TEST_F(ManagerTest, AToolOfAWithheldSourceIsNotAConflict)
{
    ASSERT_TRUE(run(runtime, registry->register_legacy_tool(tools::RegisteredTool{
                                     tools::McpToolSource{"elsewhere"}, "mcp__files__echo", "x", json::object(), nullptr})));
    registry->disable_tool_source("mcp:elsewhere");
    next("a", {tool("echo")});
    EXPECT_TRUE(run(runtime, discover_mcp_tools(port, manager.factory, config())));
    registry->enable_tool_source("mcp:elsewhere");
    auto b = next("b", {tool("echo")});
    EXPECT_FALSE(run(runtime, discover_mcp_tools(port, manager.factory, config())));
    EXPECT_TRUE(b->closed);
}

// Close is called even though connect failed, and its own error must not hide the first one: the
// caller needs to learn why the server could not be reached.
TEST_F(ManagerTest, ConnectFailureIsReturnedEvenWhenCloseFails)
{
    auto a = next("a", {});
    a->connect_failure = AppError::timeout("initialize timed out");
    a->close_failure = AppError::internal("close broke");
    auto found = run(runtime, discover_mcp_tools(port, manager.factory, config()));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), "initialize timed out");
    EXPECT_TRUE(a->closed);
}

TEST_F(ManagerTest, ReplaceRefusesAServerWithoutARestorableSnapshot)
{
    auto a = next("a", {tool("echo")});
    ASSERT_TRUE(bring_live());
    // Leaves a live connection without a record of its tools. A failed replacement could then not
    // put the old tools back, so staging refuses up front, closes the new connection and leaves
    // the old one open.
    manager.registrations.clear();
    auto b = next("b", {tool("echo")});
    auto staged = stage();
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().kind(), AppErrorKind::RuntimeIntegrity);
    EXPECT_EQ(staged.error().message(), "MCP server files has no restorable registration snapshot");
    EXPECT_TRUE(b->closed);
    EXPECT_FALSE(a->closed);
}

// Replacement of a live server whose tool swap fails: each failing undo step adds its text.
TEST_F(ManagerTest, ReplacementUndoTable)
{
    // The error text lists the cause first and then each undo step that failed as well. With a
    // complete undo the cause comes back unwrapped, as a storage error; otherwise it is wrapped in
    // an internal one.
    struct Case {
        char const* name;
        std::map<std::string, std::set<int>> failing; // counted from the start of the replacement
        std::string error;
        bool old_tools_back;
    };
    // In the swap, unregister_source call 1 removes the old tools and register call 1 adds the new
    // ones. In the second row the bulk cleanup is unregister_source call 2; it fails, so aliases
    // are removed singly, and the second, "two", fails. In the third row the swap breaks at its
    // first step, so register call 1 is already the attempt to restore the old tools.
    std::vector<Case> cases = {
        {"undo complete", {{"register", {1}}}, "存储错误: register broke", true},
        {"bulk cleanup and one alias fail",
         {{"register", {1}}, {"unregister_source", {2}}, {"unregister_tool", {2}}},
         "内部错误: 存储错误: register broke; MCP replacement rollback incomplete: partial tool cleanup failed: "
         "存储错误: unregister_source broke; partial tool cleanup failed for mcp__files__two: 存储错误: "
         "unregister_tool broke",
         true},
        {"restore and publication fail",
         {{"unregister_source", {1}}, {"register", {1}}, {"publish", {1}}},
         "内部错误: 存储错误: unregister_source broke; MCP replacement rollback incomplete: previous tool restore "
         "failed: 存储错误: register broke; previous tool publication failed: 存储错误: publish broke",
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Bench for each row, because a row with a failed undo leaves its registry in an
        // incomplete state.
        auto fixture = std::make_unique<Bench>();
        auto& t = *fixture;
        t.next("old", {tool("echo")});
        ASSERT_TRUE(t.bring_live());
        auto fresh = t.next("new", {tool("one"), tool("two")});
        // bring_live() has already used some of these steps. Without the reset its registration
        // would have been call 1, and a failure set for call 1 would never fire.
        t.port->calls.clear();
        t.port->failing = c.failing;
        auto staged = t.stage();
        ASSERT_FALSE(staged);
        EXPECT_EQ(format_app_error(staged.error()), c.error);
        EXPECT_TRUE(fresh->closed);
        // Single removal is only the fallback for a failed bulk cleanup: no calls when that works,
        // and two, for "one" and "two", when it fails. The failure on the second call shows that
        // the first did not end the loop.
        EXPECT_EQ(t.port->calls["unregister_tool"], c.failing.contains("unregister_tool") ? 2 : 0);
        EXPECT_EQ(t.visible("mcp__files__echo"), c.old_tools_back);
        // The registration survives even an incomplete undo, so a later replacement still has a
        // snapshot to work from.
        EXPECT_TRUE(t.manager.registrations.contains("files"));
    }
}

// Here the new tools are already registered and withheld, and publishing them is what fails. The
// undo removes them, registers the old ones again and publishes those; an undo step that fails is
// added to the error, and the following ones are still tried.
TEST_F(ManagerTest, ActivationUndoTable)
{
    struct Case {
        char const* name;
        std::map<std::string, std::set<int>> failing; // counted from the activation
        std::string error;
        bool old_serves;
    };
    // publish call 1 is the new tools and call 2 the old ones during the undo, so {1, 2} breaks
    // both. If the undo is complete, the plain storage error is returned; if not, the error
    // becomes one of runtime integrity.
    std::vector<Case> cases = {
        {"undo complete", {{"publish", {1}}}, "存储错误: publish broke", true},
        {"restore fails",
         {{"publish", {1}}, {"register", {1}}},
         "运行时完整性检查失败: 存储错误: publish broke; MCP activation rollback incomplete: previous MCP tool restore "
         "failed: 存储错误: register broke",
         true},
        {"cleanup and republication fail",
         {{"publish", {1, 2}}, {"unregister_source", {1}}},
         "运行时完整性检查失败: 存储错误: publish broke; MCP activation rollback incomplete: new MCP tool cleanup "
         "failed: 存储错误: unregister_source broke; previous MCP tool publication failed: 存储错误: publish broke",
         true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto fixture = std::make_unique<Bench>();
        auto& t = *fixture;
        auto old = t.next("old", {tool("echo")});
        ASSERT_TRUE(t.bring_live());
        auto fresh = t.next("new", {tool("echo")});
        auto staged = t.stage();
        ASSERT_TRUE(staged);
        // Staging has used the register and unregister steps as well, so the counters restart only
        // now, between staging and activation.
        t.port->calls.clear();
        t.port->failing = c.failing;
        auto activated = run(t.runtime, activate_mcp_connection(t.manager, std::move(*staged)));
        ASSERT_FALSE(activated);
        EXPECT_EQ(format_app_error(activated.error()), c.error);
        EXPECT_TRUE(fresh->closed);
        EXPECT_FALSE(old->closed);
        // Asks the manager by server name and not the registry by alias. The old connection must
        // answer even in the row where its tools could not be registered again, so the set of live
        // connections is restored apart from the tools.
        auto served = run(t.runtime, call_mcp_server_tool(t.manager, "files", "echo", json::object()));
        ASSERT_TRUE(served);
        EXPECT_EQ(std::get<McpTextContent>(served->content.at(0)).text, "old");
        EXPECT_TRUE(t.manager.registrations.contains("files"));
    }
}

// Three steps fail and all three are reported, in the order in which they run: removing the new
// tools, publishing the old ones, closing the new connection. A step that fails must not keep the
// later ones from running.
TEST_F(ManagerTest, RollbackReportsEveryFailedStepInOrder)
{
    next("old", {tool("echo")});
    ASSERT_TRUE(bring_live());
    auto fresh = next("new", {tool("echo")});
    fresh->close_failure = AppError::internal("gone");
    auto staged = stage();
    ASSERT_TRUE(staged);
    port->calls.clear();
    port->failing = {{"unregister_source", {1}}, {"publish", {1}}};
    auto rolled = run(runtime, rollback_mcp_replacement(manager, std::move(*staged)));
    ASSERT_FALSE(rolled);
    EXPECT_EQ(rolled.error().kind(), AppErrorKind::Internal);
    EXPECT_EQ(rolled.error().message(),
              "MCP replacement rollback incomplete: new tool cleanup failed: 存储错误: unregister_source broke; "
              "previous tool publication failed: 存储错误: publish broke; new MCP client disconnect failed: "
              "内部错误: gone");
    // The close comes last, so a closed connection shows that the rollback went through to its end
    // despite the two failures before it.
    EXPECT_TRUE(fresh->closed);
}

TEST_F(ManagerTest, UnregisterTakesTheServerOutOfService)
{
    // A name that is not registered is no error, so a caller may unregister without checking
    // first.
    EXPECT_TRUE(run(runtime, unregister_mcp_server(manager, "files")));
    auto a = next("a", {tool("echo")});
    ASSERT_TRUE(bring_live());
    // After a failed close the server is out of the list of live names, but its registration and
    // its tool stay behind. The checks below fix that halfway state.
    a->close_failure = AppError::internal("close broke");
    auto failed = run(runtime, unregister_mcp_server(manager, "files"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "close broke");
    EXPECT_TRUE(run(runtime, list_mcp_server_names(manager)).empty());
    EXPECT_TRUE(manager.registrations.contains("files"));
    EXPECT_EQ(registered_of("mcp:files"), 1U);
    // The second attempt finds no live connection to close, so it succeeds, but it does not clear
    // what the first one left: the staging that follows is still refused for want of a usable
    // snapshot.
    EXPECT_TRUE(run(runtime, unregister_mcp_server(manager, "files")));
    next("b", {tool("echo")});
    auto staged = stage();
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().message(), "MCP server files has no restorable registration snapshot");

    // Clears both leftovers by hand, the registration here and the tools through the port, so that
    // the name can be enabled again as a new server.
    manager.registrations.clear();
    (void)run(runtime, port->unregister_tool_source("mcp:files"));
    auto c = next("c", {tool("echo")});
    ASSERT_TRUE(bring_live());
    // The regular case for contrast: when the close succeeds, the connection, the registration and
    // the tools all go in one call.
    ASSERT_TRUE(run(runtime, unregister_mcp_server(manager, "files")));
    EXPECT_TRUE(c->closed);
    EXPECT_FALSE(manager.registrations.contains("files"));
    EXPECT_EQ(registered_of("mcp:files"), 0U);
}

} // namespace
} // namespace tarvex::mcp
