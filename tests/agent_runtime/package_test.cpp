// Runtime packages: the bridge run's contract with its script, the records read out of its
// results, the package id check and the event, and one operation with its control channel.

#include <gtest/gtest.h>

#include <fstream>

#include "agent_runtime/package_bridge.hpp"
#include "agent_runtime/package_operation.hpp"
#include "agent_runtime/package_records.hpp"
#include "bound_session_fixture.hpp"
#include "core/text.hpp"
#include "support/time_net.hpp"

namespace tarvex::agent_runtime::test {
namespace {

fs::path const fake_package_bridge = TARVEX_TEST_FAKE_PACKAGE_BRIDGE;
// The managed Node, as every child of the program on it runs.
fs::path const managed_node = TARVEX_TEST_NODE;
fs::path const resource_sources = TARVEX_TEST_RESOURCE_SOURCES;
// ---- Records, ids and the event ----

TEST(PackageRecords, BridgeRecordsAreReadWithTheirDefaults)
{
    auto read = validate_package_record(json::parse(R"({"source":"npm:a","scope":"project","id":"other"})"));
    ASSERT_TRUE(read);
    EXPECT_EQ(agent_package_record_json(*read).dump(),
              R"({"packageId":"project:npm:a","source":"npm:a","scope":"project","enabled":true,"filtered":false,)"
              R"("installedPath":null,"compatibility":"unchecked"})");

    auto typed = validate_package_record(
        json::parse(R"({"source":"s","scope":"user","enabled":"false","filtered":true,"installedPath":"/p"})"));
    ASSERT_TRUE(typed);
    EXPECT_TRUE(typed->enabled); // a string is not a boolean: the default holds
    EXPECT_TRUE(typed->filtered);
    EXPECT_EQ(typed->installed_path, "/p");

    struct Case {
        char const* record;
        char const* message;
    } const refused[] = {
        {R"({"scope":"user"})", "Pi package record has no source"},
        {R"({"source":"","scope":"user"})", "Pi package record has no source"},
        {R"({"source":3,"scope":"user"})", "Pi package record has no source"},
        {R"("text")", "Pi package record has no source"},
        {R"({"source":"s","scope":"User"})", "Pi package record has an invalid scope"},
        {R"({"source":"s"})", "Pi package record has an invalid scope"},
    };
    for (auto const& c : refused) {
        auto outcome = validate_package_record(json::parse(c.record));
        ASSERT_FALSE(outcome) << c.record;
        EXPECT_EQ(outcome.error().kind(), AppErrorKind::RuntimeUnavailable) << c.record;
        EXPECT_EQ(outcome.error().message(), c.message) << c.record;
    }
}

TEST(PackageRecords, ListsAndSinglesFailAsAWhole)
{
    auto three = json::parse(
        R"({"packages":[{"source":"a","scope":"user"},{"source":"","scope":"user"},{"source":"c","scope":"user"}]})");
    EXPECT_EQ(read_package_list(three).error().message(), "Pi package record has no source");
    EXPECT_EQ(read_package_list(json::parse(R"({"packages":{}})")).error().message(),
              "Pi package bridge returned no package list");
    EXPECT_EQ(read_package_list(json::parse(R"({"ok":true})")).error().message(),
              "Pi package bridge returned no package list");
    EXPECT_TRUE(read_package_list(json::parse(R"({"packages":[]})"))->empty());
    auto two = read_package_list(json::parse(R"({"packages":[{"source":"b","scope":"user"},{"source":"a","scope":"project"}]})"));
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ(two->at(0).package_id, "user:b");
    EXPECT_EQ(two->at(1).package_id, "project:a");

    for (auto const* result : {R"({"ok":true})", R"({"package":null})"})
        EXPECT_EQ(read_bridge_package(json::parse(result)).error().message(),
                  "Pi package bridge returned no package record")
            << result;
    EXPECT_EQ(read_bridge_package(json::parse(R"({"package":7})")).error().message(), "Pi package record has no source");
}

TEST(PackageRecords, PackageIdsAreCheckedBeforeAnyBridge)
{
    struct Case {
        std::string id;
        std::string message; // empty: accepted
        PackageScope scope = PackageScope::User;
        std::string source;
    } const cases[] = {
        {"user", "invalid Pi package identifier"},
        {"users:npm:a", "invalid Pi package scope"},
        {"User:npm:a", "invalid Pi package scope"},
        {"user:", "invalid Pi package source"},
        {"user:" + std::string(4097, 'a'), "invalid Pi package source"},
        {"user:a\nb", "invalid Pi package source"},
        {"user:a\rb", "invalid Pi package source"},
        {std::string("user:a\0b", 8), "invalid Pi package source"},
        {"user:" + std::string(4096, 'a'), "", PackageScope::User, std::string(4096, 'a')},
        {"project:a:b", "", PackageScope::Project, "a:b"},
        {"user:a\tb", "", PackageScope::User, "a\tb"},
    };
    for (auto const& c : cases) {
        auto outcome = validate_package_mutation(c.id);
        if (c.message.empty()) {
            ASSERT_TRUE(outcome) << c.id.substr(0, 20);
            EXPECT_EQ(outcome->first, c.scope);
            EXPECT_EQ(outcome->second, c.source);
        } else {
            ASSERT_FALSE(outcome) << c.id.substr(0, 20);
            EXPECT_EQ(outcome.error().kind(), AppErrorKind::InvalidInput);
            EXPECT_EQ(outcome.error().message(), c.message) << c.id.substr(0, 20);
        }
    }
    EXPECT_EQ(require_project_scope_session(PackageScope::Project, std::nullopt).error().message(),
              "project-scoped Pi packages require a chat session workspace");
    EXPECT_TRUE(require_project_scope_session(PackageScope::User, std::nullopt));
    EXPECT_TRUE(require_project_scope_session(PackageScope::Project, std::string("s1")));
}

TEST(PackageRecords, EventPayloadKeepsItsKeysInByteOrder)
{
    auto removed = package_event_payload("removed", nullptr, std::string("user:npm:a"));
    EXPECT_EQ(removed.at("packageId"), "user:npm:a");
    EXPECT_TRUE(removed.at("record").is_null());
    EXPECT_TRUE(removed.at("errorCode").is_null());
    EXPECT_TRUE(removed.at("emittedAt").get<std::string>().ends_with("+00:00"));
    std::vector<std::string> keys;
    for (auto const& [key, value] : removed.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"emittedAt", "errorCode", "operation", "packageId", "record", "version"}));

    auto record = *validate_package_record(json::parse(R"({"source":"s","scope":"user","enabled":false})"));
    auto disabled = package_event_payload("disabled", &record, std::string("ignored"));
    EXPECT_EQ(disabled.at("packageId"), "user:s");
    EXPECT_EQ(disabled.at("record").dump(),
              R"({"compatibility":"unchecked","enabled":false,"filtered":false,"installedPath":null,)"
              R"("packageId":"user:s","scope":"user","source":"s"})");
}

// ---- The bridge run ----

TEST(PackageBridgeRules, RequestsAndFailureCodes)
{
    EXPECT_EQ(write_package_bridge_request(PackageListRequest{}).dump(), R"({"action":"list"})");
    EXPECT_EQ(write_package_bridge_request(PackageUpdateRequest{std::string("s"), std::nullopt}).dump(),
              R"({"action":"update","source":"s"})");
    EXPECT_EQ(write_package_bridge_request(PackageSetEnabledRequest{"s", PackageScope::Project, false}).dump(),
              R"({"action":"set_enabled","source":"s","scope":"project","enabled":false})");

    EXPECT_EQ(sanitize_failure_code("bad code/with!marks", default_package_failure_code), "badcodewithmarks");
    EXPECT_EQ(sanitize_failure_code(std::string(200, 'a'), default_package_failure_code), std::string(80, 'a'));
    EXPECT_EQ(sanitize_failure_code("!!! ///", default_package_failure_code), "package_operation_failed");
    EXPECT_EQ(find_stderr_error_code("plain\n{\"code\":7}\n{\"code\":\"x\"}\r\n"), "x");
    EXPECT_EQ(find_stderr_error_code("\xff{\"code\":\"x\"}\n"), std::nullopt);
}

class PackageBridgeRun : public ::testing::Test {
protected:
    PackageBridgeRun()
    {
        fs::create_directories(dir.path() / "agent");
        fs::create_directories(dir.path() / "ws");
        launch.node_executable = managed_node;
        launch.bridge_script = fake_package_bridge;
        launch.agent_dir = dir.path() / "agent";
        launch.working_dir = dir.path() / "ws";
    }
    PackageBridgeResult run_with(std::string source)
    {
        return tarvex::testing::run(runtime, run_package_bridge(launch, PackageInstallRequest{std::move(source)}));
    }
    std::string message_of(std::string source)
    {
        auto outcome = run_with(source);
        if (outcome)
            return "ok";
        return package_bridge_error_to_app_error(outcome.error()).message();
    }

    Runtime runtime{2, 2};
    tarvex::testing::TempDirectory dir;
    PackageBridgeLaunch launch;
};

TEST_F(PackageBridgeRun, EveryContractBreachHasItsText)
{
    std::string const invalid = "Pi package bridge returned an invalid result";
    std::string const failed = "Pi package operation failed: ";
    struct Case {
        char const* behaviour;
        std::string message;
    } const cases[] = {
        {"two lines", invalid},
        {"crlf", invalid},
        {"empty line", invalid},
        {"nothing", invalid},
        {"array", invalid},
        {"huge", invalid},
        {"noisy stderr", invalid},
        {"crlf with stderr code", invalid},
        {"ok with exit 1", failed + "package_operation_failed"},
        {"ok as text", failed + "package_operation_failed"},
        {"dirty code", failed + "badcodewithmarks"},
        {"long code", failed + std::string(80, 'a')},
        {"punctuation code", failed + "package_operation_failed"},
        {"stderr code", failed + "second_try"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(message_of(c.behaviour), c.message) << c.behaviour;

    auto good = run_with("npm:fine");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->at("marker"), "kept"); // the whole object comes back
    std::ifstream in(dir.path() / "ws" / "requests.log");
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, R"({"schemaVersion":1,"agentDir":")" + launch.agent_dir.string() + R"(","cwd":")" +
                         launch.working_dir.string() +
                         R"(","request":{"action":"install","source":"two lines","scope":"user"}})");
}

TEST_F(PackageBridgeRun, LaunchAndRequestAreCheckedBeforeTheStart)
{
    auto invalid = [&](PackageBridgeLaunch changed, PackageBridgeRequest request = PackageListRequest{}) {
        auto outcome = tarvex::testing::run(runtime, run_package_bridge(std::move(changed), std::move(request)));
        EXPECT_FALSE(outcome);
        if (outcome)
            return std::string();
        EXPECT_EQ(outcome.error().kind, PackageBridgeError::Kind::Invalid);
        return package_bridge_error_to_app_error(outcome.error()).message();
    };
    auto changed = [&](auto edit) {
        auto copy = launch;
        edit(copy);
        return copy;
    };
    EXPECT_EQ(invalid(changed([](auto& l) { l.node_executable = "node"; })), "node executable must be absolute");
    EXPECT_EQ(invalid(changed([](auto& l) { l.working_dir = "ws"; })), "working directory must be absolute");
    EXPECT_EQ(invalid(changed([](auto& l) { l.timeout = std::chrono::seconds(0); })), "timeout must be greater than zero");
    EXPECT_EQ(invalid(changed([](auto& l) { l.control_token = std::string(31, 't'); })),
              "control capability token is too short");
    EXPECT_EQ(invalid(changed([&](auto& l) { l.bridge_script = dir.path() / "missing.mjs"; })),
              "bridge script does not exist");
    EXPECT_EQ(invalid(changed([&](auto& l) { l.agent_dir = dir.path() / "missing"; })),
              "agent and working directories must exist");
    EXPECT_EQ(invalid(changed([](auto& l) { l.control_endpoint = "unix:///x"; })),
              "control endpoint and capability token must be provided together");
    EXPECT_EQ(invalid(launch, PackageUpdateRequest{std::nullopt, PackageScope::User}),
              "scoped update requires an explicit package source");
    EXPECT_FALSE(fs::exists(dir.path() / "ws" / "requests.log"));
}

// The time-out is what this test is about, so it stays short; a busy machine may cut the bridge
// before it has started its child, and the bridge is then run again with twice the bound.
TEST_F(PackageBridgeRun, ATimeOutEndsTheWholeTree)
{
    int bridge = 0;
    int sleeper = 0;
    for (std::chrono::milliseconds limit{1500}; sleeper == 0 && limit <= std::chrono::seconds(48); limit *= 2) {
        fs::remove(dir.path() / "ws" / "pids.log");
        launch.timeout = limit;
        auto outcome = run_with("hang");
        ASSERT_FALSE(outcome);
        EXPECT_EQ(package_bridge_error_to_app_error(outcome.error()).message(), "Pi package operation timed out");
        EXPECT_EQ(package_bridge_error_to_app_error(outcome.error()).kind(), AppErrorKind::Timeout);
        std::ifstream(dir.path() / "ws" / "pids.log") >> bridge >> sleeper;
    }
    ASSERT_GT(sleeper, 0) << "the bridge never started its child";
    tarvex::testing::eventually(
        [&] { return !tarvex::testing::process_alive(bridge) && !tarvex::testing::process_alive(sleeper); });
    EXPECT_FALSE(tarvex::testing::process_alive(bridge));
    EXPECT_FALSE(tarvex::testing::process_alive(sleeper));
}

TEST_F(PackageBridgeRun, TheRequestWriteIsUnderTheTimeOut)
{
    launch.bridge_script = dir.path() / "deaf.mjs";
    write(launch.bridge_script, "setInterval(() => {}, 1000);\n");
    launch.timeout = std::chrono::milliseconds(1500);
    auto const started = std::chrono::steady_clock::now();
    auto outcome = run_with(std::string(1 << 20, 'x'));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, PackageBridgeError::Kind::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(std::chrono::seconds(10)));
}

// ---- One operation through the service ----

class PackageOperation : public BoundSessionFixture {
protected:
    PackageOperation()
    {
        auto res = directory.path() / "res" / "agent-runtime";
        fs::copy_file(fake_package_bridge, res / "package-bridge.mjs");
        for (auto name : {"control-client.mjs", "host-config.mjs"})
            fs::copy_file(resource_sources / name, res / name);
    }
    Result<json> operate(PackageBridgeRequest request, std::optional<std::string> session,
                         std::chrono::nanoseconds timeout = package_bridge_timeout)
    {
        return run(run_package_operation(*agent, std::move(request), std::move(session), timeout));
    }
    std::vector<json> requests(fs::path const& cwd) const
    {
        std::vector<json> out;
        std::ifstream in(cwd / "requests.log");
        for (std::string line; std::getline(in, line);)
            out.push_back(json::parse(line));
        return out;
    }
};

TEST_F(PackageOperation, WithoutASessionItRunsInTheSharedPackageWorkspace)
{
    auto workspace = runtime_dir() / "package-workspace";
    ASSERT_FALSE(fs::exists(workspace));
    auto listed = operate(PackageListRequest{PackageScope::User}, std::nullopt);
    ASSERT_TRUE(listed) << format_app_error(listed.error());
    auto sent = requests(workspace).at(0);
    EXPECT_EQ(sent.at("agentDir"), runtime_dir().string());
    EXPECT_EQ(sent.at("cwd"), workspace.string());
    EXPECT_EQ(sent.at("request").dump(), R"({"action":"list","scope":"user"})");

    // The channel's settings come on a descriptor, never in the environment.
    auto control = operate(PackageInstallRequest{"control"}, std::nullopt);
    ASSERT_TRUE(control) << format_app_error(control.error());
    EXPECT_TRUE(control->at("endpoint").get<std::string>().starts_with("unix://"));
    EXPECT_EQ(control->at("tokenLength"), 64);
    // PWD is the shell's: the managed Node stand-in is a shell script.
    for (auto const& name : control->at("env"))
        EXPECT_TRUE(name == "TARVEX_AGENT_CONTROL_FD" || name == "PWD" || name == "PATH" || name == "HOME" || name == "TMPDIR" ||
                    name == "LANG" || name == "LC_ALL" || name == "TEMP" || name == "TMP" ||
                    name == "SSL_CERT_FILE" || name == "SSL_CERT_DIR")
            << name;
}

TEST_F(PackageOperation, WithASessionItRunsInTheSessionsWorkspace)
{
    sql("INSERT INTO chat_projects (id, name, root_path) VALUES ('p1', 'p', '" + directory.path().string() + "')");
    sql("UPDATE chat_sessions SET project_id = 'p1' WHERE id = 's1'");
    auto listed = operate(PackageListRequest{}, std::string("s1"));
    ASSERT_TRUE(listed) << format_app_error(listed.error());
    EXPECT_EQ(requests(directory.path()).at(0).at("cwd"), directory.path().string());

    auto missing = operate(PackageListRequest{}, std::string("nobody"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "chat session does not exist");
}

TEST_F(PackageOperation, TheBridgeGetsNoCredentialAndNoTool)
{
    auto answered = operate(PackageInstallRequest{"reach back"}, std::nullopt);
    ASSERT_TRUE(answered) << format_app_error(answered.error());
    EXPECT_EQ(answered->at("credential").at("code"), "forbidden");
    EXPECT_EQ(answered->at("tools").at("result").at("tools").size(), 0u);
    EXPECT_TRUE(answered->at("call").contains("code")) << answered->at("call").dump();
}

TEST_F(PackageOperation, ATimedOutBridgeIsReportedAfterTheChannelCloses)
{
    auto outcome = operate(PackageInstallRequest{"hang"}, std::nullopt, std::chrono::milliseconds(1500));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "Pi package operation timed out");
}

} // namespace
} // namespace tarvex::agent_runtime::test
