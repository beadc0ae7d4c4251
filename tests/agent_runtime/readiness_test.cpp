// Runtime readiness: the doctor, the migration bridge and the legacy session migration, the
// recovery pass, the managed-model canary's contract and the self-check report.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "agent_runtime/legacy_migration.hpp"
#include "agent_runtime/migration_bridge.hpp"
#include "agent_runtime/model_canary.hpp"
#include "agent_runtime/run_control.hpp"
#include "agent_runtime/runtime_readiness.hpp"
#include "agent_runtime/self_check.hpp"
#include "bound_session_fixture.hpp"
#include "core/crypto.hpp"
#include "core/store_files.hpp"
#include "core/text.hpp"
#include "support/eventually.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace tarvex::agent_runtime::test {
namespace {

// Getting the runtime ready is tested here from its pure rules up to the whole service. Bridge
// tests start a scripted migration bridge on the managed Node and turn its output into entry ids
// or a failure code. The service tests call the full preparation, which runs the doctor, the
// recovery pass and the migration in turn, or the migration alone, and check the store, the
// emitted phases and the scripts' logs. The canary tests judge hand-built runs and polling against
// a deadline, and the report tests write to a temporary folder and look at what is left on disk.
fs::path const fake_bridge = TARVEX_TEST_FAKE_BRIDGE;
fs::path const fake_doctor = TARVEX_TEST_FAKE_DOCTOR_HOST;
// The managed Node, as every child of the program on it runs.
fs::path const managed_node = TARVEX_TEST_NODE;

// A file that does not exist gives an empty list, which the tests read as "the script did not
// start". Blank lines are skipped; a line that is not JSON makes the parser throw and fails the
// test.
std::vector<json> json_lines(fs::path const& file)
{
    std::vector<json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(json::parse(line));
    return lines;
}
// ---- The bridge's pure rules ----

TEST(MigrationBridge, FailureCodesAreCleaned)
{
    // Colons, spaces, punctuation and both bytes of the non-ASCII letter drop out, so the second
    // row becomes "abc-d_z". What is left is cut at 80 characters, and when nothing is left the
    // fallback code stands in.
    struct Case {
        std::string in;
        std::string out;
    } const cases[] = {
        {"bad code!", "badcode"},
        {"a:b c-d_\xc3\xa9z", "abc-d_z"},
        {std::string(100, 'q'), std::string(80, 'q')},
        {"!!! ...", "session_migration_failed"},
        {"", "session_migration_failed"},
        {"migration_timeout", "migration_timeout"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(sanitize_failure_code(c.in, code_session_failed), c.out) << c.in;
}

TEST(MigrationBridge, OutputMustBeExactlyOneResponseLine)
{
    auto const good = R"({"ok":true,"status":"created","sessionId":"s","path":"/p","entryIds":["a"],"messageCount":1})";
    // Spaces before the newline are allowed, a carriage return is not, and the newline itself is
    // required. The optional members may be null or absent, but when they have a value its type is
    // checked: an unknown status, a negative count or an entry id that is a number spoils the
    // whole line.
    struct Case {
        std::string output;
        bool valid;
    } const cases[] = {
        {std::string(good) + "\n", true},
        {std::string(good) + "  \n", true},
        {std::string(good) + "\r\n", false},
        {std::string(good), false},
        {"\n", false},
        {std::string(good) + "\n" + good + "\n", false},
        {"{\"ok\":\"yes\"}\n", false},
        {"{\"status\":\"created\"}\n", false},
        {"{\"ok\":true,\"status\":\"done\"}\n", false},
        {"{\"ok\":false,\"error\":{}}\n", false},
        {"{\"ok\":false,\"error\":null,\"status\":null,\"sessionId\":null,\"path\":null}\n", true},
        {"{\"ok\":true,\"messageCount\":-1}\n", false},
        {"{\"ok\":true,\"entryIds\":[1]}\n", false},
        {"{\"ok\":true}\xff\n", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_bridge_output(c.output).has_value(), c.valid) << c.output;
}

// ---- The bridge as a child ----

class BridgeRun : public ::testing::Test {
protected:
    // The session folder sits one level below `sessions`, and the script writes its logs into
    // `sessions` itself, so they do not mix with migrated session files.
    BridgeRun()
    {
        fs::create_directories(dir.path() / "ws");
        fs::create_directories(dir.path() / "sessions" / "migrated");
        // The order of the values is node, script, session folder, default working folder,
        // time-out, batch limit.
        config = {managed_node, fake_bridge, dir.path() / "sessions" / "migrated", dir.path() / "ws",
                  migration_bridge_timeout, 10};
    }
    // The first message's content also tells the script how to behave, so "crlf" or "hang" is both
    // chat text and instruction. The call blocks until the bridge has ended or has been cut.
    BridgeOutcome migrate(std::string first_content, std::vector<BridgeMessage> more = {},
                          std::string session = "chat-1")
    {
        std::vector<BridgeMessage> messages{{"user", std::move(first_content), 1000}};
        messages.insert(messages.end(), more.begin(), more.end());
        return tarvex::testing::run(runtime, migrate_session_via_bridge(config, std::move(session),
                                                                        (dir.path() / "ws").string(),
                                                                        std::move(messages)));
    }
    // One entry for each request the script has read, which also makes it the count of bridge runs
    // that got their input.
    std::vector<json> requests() const { return json_lines(dir.path() / "sessions" / "bridge-requests.log"); }

    Runtime runtime{2, 2};
    tarvex::testing::TempDirectory dir;
    MigrationBridgeConfig config;
};

TEST_F(BridgeRun, ContractBreachesBecomeFailureCodes)
{
    // The exit code and the `ok` member have to agree, so either mismatch is a protocol failure. A
    // response of exactly 4 MiB still passes, which makes that bound inclusive. An error code sent
    // by the script goes through the same cleaning as above: "bad code" arrives as "badcode".
    struct Case {
        std::string behaviour;
        std::string code; // empty: migrated
    } const cases[] = {
        {"two lines", "migration_protocol_failed"},
        {"crlf", "migration_protocol_failed"},
        {"no newline", "migration_protocol_failed"},
        {"huge", "migration_protocol_failed"},
        {"exactly 4 MiB", ""},
        {"noisy stderr", "migration_protocol_failed"},
        {"ok with exit 1", "migration_protocol_failed"},
        {"failed with exit 0", "migration_protocol_failed"},
        {"count mismatch", "migration_count_mismatch"},
        {"no count", "migration_count_mismatch"},
        {"status failed", "invalid_bridge_status"},
        {"no status", "invalid_bridge_status"},
        {"relative path", "invalid_runtime_session_path"},
        {"no session id", "missing_runtime_session_id"},
        {"bad code", "badcode"},
        {"error without code", "migration_protocol_failed"},
        {"failed without error", "session_migration_failed"},
        {"extra members", ""},
    };
    for (auto const& c : cases) {
        // Two messages are sent, so a success has to report two entries and a count of 2; the
        // count rows fail because the answer does not match this number.
        auto outcome = migrate(c.behaviour, {{"assistant", "answer", 2000}});
        if (c.code.empty()) {
            ASSERT_TRUE(outcome) << c.behaviour << ": " << outcome.error();
            EXPECT_EQ(outcome->entry_ids.size(), 2u) << c.behaviour;
            EXPECT_EQ(outcome->message_count, 2u) << c.behaviour;
        } else {
            ASSERT_FALSE(outcome) << c.behaviour;
            EXPECT_EQ(outcome.error(), c.code) << c.behaviour;
        }
    }
    // The request as the script read it: one compact line, keys in their order.
    auto const sent = requests().at(0);
    // The first log entry belongs to the table's first row, hence the content "two lines" and the
    // timestamps 1000 and 2000 set by migrate() and the loop.
    EXPECT_EQ(sent.dump(), json::parse(R"({"schemaVersion":1,"cwd":")" + (dir.path() / "ws").string() +
                                       R"(","sessionDir":")" + config.session_dir.string() +
                                       R"(","messages":[{"role":"user","content":"two lines","timestampMs":1000},)"
                                       R"({"role":"assistant","content":"answer","timestampMs":2000}]})")
                               .dump());
}

TEST_F(BridgeRun, BadInputNeverStartsTheScript)
{
    // A timestamp of -1 lies before the epoch and is refused. The line after it has good messages
    // and a session id of blanks only.
    EXPECT_EQ(migrate("fine", {{"assistant", "before 1970", -1}}).error(), "invalid_migration_input");
    EXPECT_EQ(migrate("fine", {}, "   ").error(), "invalid_migration_input");
    EXPECT_TRUE(requests().empty());
}

TEST_F(BridgeRun, AStoredMessageThatIsNotUtf8CostsOnlyItsOwnBytes)
{
    auto outcome = migrate("fine", {{"assistant", "not \xff UTF-8", 2000}});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->message_count, 2u);
    // The single byte 0xFF is replaced by U+FFFD, whose UTF-8 form is the three bytes EF BF BD.
    // The text around it and the number of messages stay as they were.
    EXPECT_EQ(requests().at(0).at("messages").at(1).at("content"), "not \xEF\xBF\xBD UTF-8");
}

// The time-out is what this test is about, so it stays short; a busy machine may cut the script
// before Node has run it to where it writes its pids, and it is then cut again with twice the
// bound, until one had written them when it was cut.
TEST_F(BridgeRun, AScriptThatNeverEndsIsEndedWithItsTree)
{
    auto const pids = dir.path() / "sessions" / "bridge-pids.log";
    int bridge = 0;
    int sleeper = 0;
    // The limits run 1.5, 3, 6, 12, 24 and 48 seconds, six attempts at most, and stop at the first
    // one that left both pids.
    for (std::chrono::milliseconds limit{1500}; sleeper == 0 && limit <= std::chrono::seconds(48); limit *= 2) {
        // The pids of an earlier attempt must not be taken for those of this one.
        fs::remove(pids);
        config.timeout = limit;
        auto outcome = migrate("hang");
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "migration_timeout");
        std::ifstream in(pids);
        // With only one number in the file both are set back to 0, which sends the loop round
        // again.
        if (!(in >> bridge >> sleeper))
            bridge = sleeper = 0;
    }
    ASSERT_GT(sleeper, 0) << "the script never wrote its pids";
    // Ending the tree may take effect shortly after the call returns, so the test polls before it
    // judges the script and the process it started.
    tarvex::testing::eventually(
        [&] { return !tarvex::testing::process_alive(bridge) && !tarvex::testing::process_alive(sleeper); });
    EXPECT_FALSE(tarvex::testing::process_alive(bridge));
    EXPECT_FALSE(tarvex::testing::process_alive(sleeper));
}

TEST_F(BridgeRun, TheRequestWriteIsUnderTheTimeOutToo)
{
    // A script that never reads: a request larger than a pipe holds cannot be written.
    config.bridge_script = dir.path() / "deaf.mjs";
    // The interval keeps Node running for good while nothing reads standard input.
    write(config.bridge_script, "setInterval(() => {}, 1000);\n");
    config.timeout = std::chrono::milliseconds(1500);
    auto const started = std::chrono::steady_clock::now();
    // 1 << 20 is 1,048,576 bytes, well above the 65,536 that a Linux pipe holds by default. The
    // write therefore blocks, and only a limit that covers it can end the call.
    auto outcome = migrate(std::string(1 << 20, 'x'));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "migration_timeout");
    // The bound is far looser than the 1.5 seconds of the time-out; it is there to catch a write
    // that waits without end, not to measure the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(std::chrono::seconds(10)));
}

TEST(MigrationBridge, LaunchCheckNamesTheFirstBadField)
{
    tarvex::testing::TempDirectory dir;
    // The session folder "s" is not created here and the check still passes, so it need not exist
    // beforehand. The script does have to exist, as one of the rows shows.
    MigrationBridgeConfig good{managed_node, fake_bridge, dir.path() / "s", dir.path(), std::chrono::seconds(60), 10};
    EXPECT_TRUE(validate_migration_launch(good));
    // Each change is made on a fresh copy of the good configuration, so a row has one fault only.
    // A relative path is named by its field, while a missing script, a batch limit of 0 and a
    // time-out of 0 share one general message.
    struct Case {
        std::function<void(MigrationBridgeConfig&)> change;
        std::string message;
    } const cases[] = {
        {[](auto& c) { c.node_executable = "node"; }, "node executable must be absolute"},
        {[](auto& c) { c.bridge_script = "migrate-session.mjs"; }, "bridge script must be absolute"},
        {[](auto& c) { c.session_dir = "sessions"; }, "session directory must be absolute"},
        {[](auto& c) { c.default_cwd = "ws"; }, "default cwd must be absolute"},
        {[&](auto& c) { c.bridge_script = dir.path() / "missing.mjs"; }, "process paths, directories, timeout, or batch limit are invalid"},
        {[](auto& c) { c.batch_limit = 0; }, "process paths, directories, timeout, or batch limit are invalid"},
        {[](auto& c) { c.timeout = std::chrono::milliseconds(0); }, "process paths, directories, timeout, or batch limit are invalid"},
    };
    for (auto const& c : cases) {
        auto config = good;
        c.change(config);
        auto checked = validate_migration_launch(config);
        ASSERT_FALSE(checked) << c.message;
        EXPECT_EQ(checked.error().kind(), AppErrorKind::InvalidInput);
        EXPECT_EQ(checked.error().message(), c.message);
    }
}

// ---- Readiness and the migration on the service ----

class Readiness : public BoundSessionFixture {
protected:
    // The base fixture is given the doctor script as the host, and the bridge script is added
    // beside it under the name the service expects. The token variable is set for the whole
    // process.
    Readiness() : BoundSessionFixture(fake_doctor)
    {
        fs::copy_file(fake_bridge, resources() / "migrate-session.mjs");
        ::setenv(std::string(smoke_access_token_variable).c_str(), "smoke-secret", 1);
    }
    // The environment outlives the fixture, so the variable is removed again to keep it from tests
    // that run later in the same process.
    ~Readiness() override { ::unsetenv(std::string(smoke_access_token_variable).c_str()); }

    fs::path resources() const { return directory.path() / "res" / "agent-runtime"; }
    fs::path agent_data() const { return directory.path() / "data" / "agent-runtime"; }
    // Written before prepare(), which starts the doctor that reads it. Without this file the
    // doctor passes.
    void doctor(json behaviour) { write(resources() / "doctor.json", behaviour.dump()); }
    std::vector<json> doctor_runs() const { return json_lines(resources() / "doctor-runs.log"); }
    // The log lies beside the session folder, under the service's data directory, and not in the
    // resource folder where the doctor keeps its own.
    std::vector<json> bridge_requests() const { return json_lines(agent_data() / "sessions" / "bridge-requests.log"); }

    // Runs the whole preparation and blocks until it has reached "ready" or failed.
    Result<AgentRuntimeState> prepare() { return run(prepare_runtime(*agent)); }
    // Builds the configuration from the service as in production use, with the test's Node filled
    // in, and then overrides the batch limit. This lets migrate() run without the doctor.
    MigrationBridgeConfig config(std::uint32_t batch_limit = 10)
    {
        platform_node_runtime::PlatformNodeRuntime node;
        node.node_executable = managed_node;
        auto made = migration_config_for(*agent, node);
        EXPECT_TRUE(made);
        made->batch_limit = batch_limit;
        return *made;
    }
    // The migration alone: no doctor and no recovery pass, so a test controls exactly how many
    // batches have run.
    Result<void> migrate(std::uint32_t batch_limit = 10) { return run(run_legacy_migration(*agent, config(batch_limit))); }

    // A chat session with messages (role, content) created in this order, `age` seconds ago.
    void legacy(std::string const& id, std::vector<std::pair<std::string, std::string>> messages, int age,
                std::string extra_columns = "", std::string extra_values = "")
    {
        // The extra columns and values are spliced in as they stand, so both must begin with a
        // comma and match in number. Ids and contents are spliced in too and must hold no single
        // quote.
        sql("INSERT INTO chat_sessions (id, adapter_kind, created_at" + extra_columns + ") VALUES ('" + id +
            "', 'desktop', datetime('now', '-" + std::to_string(age) + " seconds')" + extra_values + ")");
        int i = 0;
        for (auto const& [role, content] : messages) {
            // Message ids are "<session>-m<index>", and message i is made `age - i` seconds old:
            // with an age of 100 the first is 100 and the second 99 seconds old, which fixes their
            // order. The age must not be smaller than the last index, or the time modifier would
            // get two minus signs.
            sql("INSERT INTO chat_messages (id, session_id, role, content, created_at) VALUES ('" + id + "-m" +
                std::to_string(i) + "', '" + id + "', '" + role + "', '" + content + "', datetime('now', '-" +
                std::to_string(age - i) + " seconds'))");
            ++i;
        }
    }
    // Reads the first column of the first row as text, so counts are compared with strings such as
    // "2". No row, NULL and values of other types give an empty optional. The query must be valid,
    // since a failed read is dereferenced.
    std::optional<std::string> value(std::string const& query)
    {
        // The query is captured by value, so the callable owns its text when it is handed to the
        // storage.
        std::function<Result<std::optional<std::string>>(storage::Connection&)> read =
            [query](storage::Connection& c) -> Result<std::optional<std::string>> {
            auto found = TRY(c.query_row(query));
            if (!found)
                return std::optional<std::string>();
            auto const& cell = found->at(0);
            if (auto const* text = std::get_if<std::string>(&cell))
                return *text;
            if (auto const* number = std::get_if<std::int64_t>(&cell))
                return std::to_string(*number);
            return std::optional<std::string>();
        };
        return *run(service.storage->read<std::optional<std::string>>(std::move(read)));
    }
    // The phases in the order they were emitted, over the whole life of the fixture and not just
    // the last call.
    std::vector<std::string> phases() const
    {
        std::vector<std::string> seen;
        for (auto const& [name, payload] : emitted(readiness_event_name))
            seen.push_back(payload.at("phase").get<std::string>());
        return seen;
    }
};

TEST_F(Readiness, FirstCallRepairsClaimedSessionsSweepsStaleRunsAndReportsReady)
{
    legacy("c1", {}, 50, ", status", ", 'claimed'");
    // This message is what sets c1 apart from c2. A claimed session with a message goes back to
    // active, even if the message is a tool's, while c2 has none and stays claimed.
    sql("INSERT INTO chat_messages (id, session_id, role, content) VALUES ('c1-tool', 'c1', 'tool', 'x')");
    legacy("c2", {}, 40, ", status", ", 'claimed'");
    // A run that an earlier process left 'running' two minutes ago.
    sql("INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, working_directory, "
        "provider_id, resource_snapshot_hash, status, updated_at) VALUES ('as1', 's1', 'rs', '/rs.jsonl', '/', 'openai', "
        "'h', 'busy', datetime('now', '-120 seconds'))");
    // Its last update is two minutes old and no process of this test owns it, so the recovery pass
    // takes it for abandoned.
    sql("INSERT INTO agent_runs (id, agent_session_id, provider_id, model_id, status, resource_snapshot_hash, "
        "updated_at) VALUES ('old-run', 'as1', 'openai', 'm', 'running', 'h', datetime('now', '-120 seconds'))");

    auto state = prepare();
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(state->phase, "ready");
    EXPECT_EQ(state->active_run_count, 0u);
    EXPECT_FALSE(state->last_error_code);
    auto events = emitted(readiness_event_name);
    // Two events for the whole call: the repairs and the swept run add no phase of their own.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].second.dump(),
              R"({"fault":null,"phase":"preparing","target":"linux-x64","version":"0.82.1"})");
    EXPECT_EQ(events[1].second.dump(), R"({"fault":null,"phase":"ready","target":"linux-x64","version":"0.82.1"})");
    // Sweeping the stale run is a change in the store only; the front end gets no liveness event
    // for it.
    EXPECT_TRUE(emitted("agent:liveness").empty());

    EXPECT_EQ(value("SELECT status FROM chat_sessions WHERE id = 'c1'"), "active");
    EXPECT_EQ(value("SELECT status FROM chat_sessions WHERE id = 'c2'"), "claimed");
    // Status and category are joined in one query, so the check covers both columns of the same
    // row.
    EXPECT_EQ(value("SELECT status || ' ' || error_category FROM agent_runs WHERE id = 'old-run'"),
              "failed unexpected_exit");
    // The snapshot asked for afterwards has to agree with the state the call returned.
    EXPECT_EQ(run(runtime_state_snapshot(*agent)).phase, "ready");

    // The doctor ran as `node host.mjs --doctor` with none of our tokens.
    auto runs = doctor_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].at("args"), json::array({"--doctor"}));
    // The check is on the prefix, so it catches any variable of the program's own and not just the
    // token.
    for (auto const& name : runs[0].at("env"))
        EXPECT_FALSE(name.get<std::string>().starts_with("TARVEX_")) << name;

    // A second call runs the doctor again but not the recovery pass.
    legacy("c3", {{"user", "hi"}}, 30, ", status", ", 'claimed'");
    // The session c3 has a message and would be set to active by the recovery pass, as c1 was, so
    // its status shows whether the pass ran a second time.
    ASSERT_TRUE(prepare());
    EXPECT_EQ(doctor_runs().size(), 2u);
    EXPECT_EQ(value("SELECT status FROM chat_sessions WHERE id = 'c3'"), "claimed");
    EXPECT_EQ(phases(), (std::vector<std::string>{"preparing", "ready", "preparing", "ready"}));
}

TEST_F(Readiness, ADoctorThatFailsOnceIsRetriedWithOneWarning)
{
    // The script fails its first run and passes the next, so a single retry is enough to reach
    // "ready".
    doctor({{"fail", 1}});
    // Has to exist before the call, as it collects what is logged while it lives.
    tarvex::testing::CaptureLog captured;
    auto state = prepare();
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(state->phase, "ready");
    std::vector<std::string> warnings;
    for (auto const& event : captured.events())
        if (event.level == log::Level::Warn && event.message.starts_with("agent runtime doctor"))
            warnings.push_back(event.message);
    // Comparing the whole list also rules out a second warning. The newline at the end is part of
    // what the doctor printed, and its runs are numbered from 0.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "agent runtime doctor failed on first attempt, retrying: doctor run 0 failed\n"}));
}

TEST_F(Readiness, ADoctorThatFailsTwiceStopsBeforeTheMigrationUntilALaterCallPasses)
{
    legacy("old", {{"user", "hello"}, {"assistant", "hi"}}, 100);
    // Two failures use up the first attempt and the one retry; the script's third run would pass.
    doctor({{"fail", 2}});
    auto failed = prepare();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AppErrorKind::RuntimeUnavailable);
    EXPECT_EQ(failed.error().message(), "bundled Pi runtime doctor failed");
    EXPECT_EQ(doctor_runs().size(), 2u);
    auto events = emitted(readiness_event_name);
    ASSERT_EQ(events.size(), 2u);
    // The event carries only the fault's code. The doctor's own output, which went to the log in
    // the test above, is not in it.
    EXPECT_EQ(events[1].second.dump(),
              R"({"fault":{"code":"TVX-RUNTIME-3001"},"phase":"error","target":"linux-x64","version":"0.82.1"})");
    auto state = run(runtime_state_snapshot(*agent));
    EXPECT_EQ(state.phase, "error");
    EXPECT_EQ(state.last_error_code, "TVX-RUNTIME-3001");
    // The old session is a candidate for migration, so an empty bridge log and an empty table show
    // that the failure stopped the preparation before that step.
    EXPECT_TRUE(bridge_requests().empty());
    EXPECT_EQ(value("SELECT COUNT(*) FROM agent_sessions"), "0");

    // The doctor passes now: the next call migrates and clears the error.
    auto ready = prepare();
    ASSERT_TRUE(ready) << ready.error().message();
    // The error of the earlier call is not kept once a later one has succeeded.
    EXPECT_FALSE(ready->last_error_code);
    EXPECT_EQ(value("SELECT COUNT(*) FROM agent_sessions WHERE chat_session_id = 'old'"), "1");
}

// Nothing of a tree whose command line names `dir` is left; the kill lands at once, its effect
// soon after.
bool nothing_runs_under(fs::path const& dir)
{
    // Looks processes up by the folder in their command line, so it also finds children whose pids
    // the test does not know.
    return tarvex::testing::eventually([&] { return tarvex::testing::processes_under(dir).empty(); });
}

// The time-out is what this test is about, so it stays short; what it checks must not hang on
// how soon a busy machine lets node write its first line. A doctor cut before it wrote one is
// cut again with twice the bound, until one was seen running when it was cut.
TEST(RuntimeDoctor, ADoctorThatNeverEndsTimesOutOnceAndIsKilled)
{
    Runtime runtime{2, 2};
    tarvex::testing::TempDirectory dir;
    // The script is copied into the temporary folder so that its command line names that folder,
    // which is what nothing_runs_under() searches for.
    fs::copy_file(fake_doctor, dir.path() / "host.mjs");
    write(dir.path() / "doctor.json", R"({"hang":true})");
    std::vector<json> runs;
    // Tries 1.5, 3, 6, 12, 24 and 48 seconds, and stops as soon as the log has a line, which the
    // script writes when it starts.
    for (std::chrono::milliseconds limit{1500}; runs.empty() && limit <= std::chrono::seconds(48); limit *= 2) {
        auto ran = tarvex::testing::run(runtime, run_runtime_doctor(managed_node, dir.path() / "host.mjs", limit));
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().kind(), AppErrorKind::Timeout);
        EXPECT_EQ(ran.error().message(), "agent runtime doctor timed out");
        EXPECT_TRUE(nothing_runs_under(dir.path())) << "the doctor's tree outlived its time-out";
        runs = json_lines(dir.path() / "doctor-runs.log");
    }
    // A doctor that exits with a failure gets a second run, as the service tests show; one that
    // times out does not, so its log has a single line.
    ASSERT_EQ(runs.size(), 1u) << "a doctor that timed out is not run again";
    EXPECT_FALSE(tarvex::testing::process_alive(runs[0].at("pid").get<int>()));
}

// The doctor's verdict is its exit, whatever it prints: past the bound a parsed output would
// have, its output is neither held nor a reason to end it.
TEST(RuntimeDoctor, TheVerdictIsTheExitWhateverTheDoctorPrints)
{
    struct Case {
        char const* name;
        char const* behaviour;
    };
    // 2097152 is 2 x 1024 x 1024 bytes, also far more than a pipe holds: if nobody read the
    // output, the doctor would block on it and time out.
    Case const cases[] = {
        {"quiet", "{}"},
        {"2 MiB on standard output", R"({"print":2097152})"},
    };
    Runtime runtime{2, 2};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row, so that the log counts this row's runs only.
        tarvex::testing::TempDirectory dir;
        fs::copy_file(fake_doctor, dir.path() / "host.mjs");
        write(dir.path() / "doctor.json", c.behaviour);
        auto ran = tarvex::testing::run(runtime, run_runtime_doctor(managed_node, dir.path() / "host.mjs",
                                                                    tarvex::test::time_net(std::chrono::seconds(60))));
        // The message after << is built only when the check fails, so error() is not read on a
        // success.
        EXPECT_TRUE(ran) << format_app_error(ran.error());
        EXPECT_EQ(json_lines(dir.path() / "doctor-runs.log").size(), 1u) << "a doctor that passed is not run again";
    }
}

TEST_F(Readiness, LegacySessionsAreSelectedInOrderAndWrittenWithTheirLinks)
{
    // Only p1's folder exists. The folder of p2 is missing on purpose, to show where a session
    // goes when its project has gone.
    fs::create_directories(directory.path() / "project");
    sql("INSERT INTO chat_projects (id, name, root_path) VALUES ('p1', 'P', '" + (directory.path() / "project").string() +
        "')");
    sql("INSERT INTO chat_projects (id, name, root_path) VALUES ('p2', 'Gone', '/no/such/folder')");
    legacy("newer", {{"user", "in project"}}, 50, ", project_id", ", 'p1'");
    // The oldest session that can be migrated. Its system message lies between the two others, so
    // the links have to skip an index.
    legacy("older", {{"user", "q"}, {"system", "ignored"}, {"assistant", "a"}}, 100, ", llm_provider_id", ", 'gemini'");
    legacy("gone", {{"user", "lost project"}}, 40, ", project_id", ", 'p2'");
    // Older than the session above, but without a user or assistant message there is nothing to
    // migrate and it is passed over.
    legacy("system-only", {{"system", "s"}, {"tool", "t"}}, 200);
    sql("INSERT INTO chat_messages (id, session_id, role, content) VALUES ('s1-m', 's1', 'user', 'bound')");
    sql("INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, working_directory, "
        "provider_id, resource_snapshot_hash) VALUES ('as1', 's1', 'rs', '/rs.jsonl', '/', 'openai', 'h')");
    // Makes s1 the oldest of them all. It has a user message, so only its existing agent session
    // keeps it out of the batch of one.
    sql("UPDATE chat_sessions SET created_at = datetime('now', '-300 seconds') WHERE id = 's1'");

    // The cap: the oldest candidate alone, the rest at the next run.
    ASSERT_TRUE(migrate(1));
    auto requests = bridge_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].at("messages").size(), 2u);
    EXPECT_EQ(requests[0].at("messages")[0].at("content"), "q");
    EXPECT_EQ(requests[0].at("messages")[1].at("role"), "assistant");
    // The store keeps whole seconds, so the milliseconds sent end in 000.
    EXPECT_EQ(requests[0].at("messages")[0].at("timestampMs").get<std::int64_t>() % 1000, 0);
    // A present-day time in seconds has about ten digits, so a value above 10^12 shows that the
    // request is in milliseconds.
    EXPECT_GT(requests[0].at("messages")[0].at("timestampMs").get<std::int64_t>(), 1'000'000'000'000);
    // The session belongs to no project, so it gets the shared legacy workspace.
    EXPECT_EQ(requests[0].at("cwd"), (agent_data() / "workspaces" / "legacy").string());

    // The id is derived from the chat session's id alone, so the same chat gives the same agent
    // session id whenever it is migrated.
    auto const id = "agent-migrated-" + hex_lower(sha256(std::string_view("older")));
    auto const manifest = read_text(resources() / "runtime-manifest.json");
    // One joined string checks nine columns at once. The chat's provider "gemini" is stored as
    // "google", the account stays NULL, and the snapshot hash is the SHA-256 of the manifest
    // file's text.
    EXPECT_EQ(value("SELECT id || '|' || provider_id || '|' || IFNULL(account_id, 'null') || '|' || runtime_package || "
                    "'|' || runtime_version || '|' || resource_snapshot_hash || '|' || migration_status || '|' || "
                    "status || '|' || working_directory FROM agent_sessions WHERE chat_session_id = 'older'"),
              id + "|google|null|@earendil-works/pi-coding-agent|0.82.1|" + hex_lower(sha256(manifest)) +
                  "|migrated|ready|" + (agent_data() / "workspaces" / "legacy").string());
    EXPECT_EQ(value("SELECT COUNT(*) FROM chat_messages WHERE session_id = 'older' AND agent_session_id = '" + id +
                    "' AND agent_entry_id IS NOT NULL"),
              "2");
    // Entry ids count the messages that were sent, not those stored: m0 is e0, the system message
    // m1 is left out, and so m2 is e1.
    EXPECT_EQ(value("SELECT agent_entry_id FROM chat_messages WHERE id = 'older-m0'")->substr(0, 3), "e0-");
    EXPECT_EQ(value("SELECT agent_entry_id FROM chat_messages WHERE id = 'older-m2'")->substr(0, 3), "e1-");
    EXPECT_EQ(value("SELECT IFNULL(agent_entry_id, 'none') FROM chat_messages WHERE id = 'older-m1'"), "none");

    // The rest, oldest first; a project folder that exists is the working directory.
    ASSERT_TRUE(migrate());
    requests = bridge_requests();
    // The list still holds the request of the first batch, so the new ones are at 1 and 2: "newer"
    // at 50 seconds old, then "gone" at 40.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].at("cwd"), (directory.path() / "project").string());
    // A project folder that does not exist falls back to the same workspace as having no project;
    // the session is migrated all the same.
    EXPECT_EQ(requests[2].at("cwd"), (agent_data() / "workspaces" / "legacy").string());
    EXPECT_EQ(value("SELECT COUNT(*) FROM agent_sessions WHERE migration_status = 'migrated'"), "3");
    EXPECT_EQ(value("SELECT COUNT(*) FROM agent_sessions WHERE chat_session_id = 'system-only'"), "0");

    // Nothing is left to select.
    ASSERT_TRUE(migrate());
    // A migrated session has its agent session now and is no candidate any more, so a further run
    // starts no bridge.
    EXPECT_EQ(bridge_requests().size(), 3u);
}

TEST_F(Readiness, ASessionThatCannotBeWrittenIsLeftAsItWasAndTheNextStillMigrates)
{
    // The bridge refuses the first; the second repeats an entry id, which the links' unique index
    // refuses at the write; the third migrates.
    legacy("refused", {{"user", "status failed"}}, 300);
    legacy("clashing", {{"user", "repeated entry"}, {"assistant", "a"}}, 200);
    legacy("fine", {{"user", "hello"}}, 100);
    tarvex::testing::CaptureLog captured;
    auto migrated = migrate();
    ASSERT_TRUE(migrated) << migrated.error().message();

    // One session's failure does not end the batch, and the call as a whole still succeeds.
    EXPECT_EQ(value("SELECT group_concat(chat_session_id) FROM agent_sessions"), "fine");
    // The write of one session is all or nothing: the clashing session's first message could be
    // linked, yet no link of it remains after the second was refused.
    EXPECT_EQ(value("SELECT COUNT(*) FROM chat_messages WHERE session_id IN ('refused', 'clashing') AND "
                    "(agent_session_id IS NOT NULL OR agent_entry_id IS NOT NULL)"),
              "0");
    std::vector<std::string> codes;
    for (auto const& event : captured.events()) {
        // Other log lines of the run are of no interest here; the migration's warnings are found
        // by their fixed text.
        if (event.message != migration_warning)
            continue;
        EXPECT_EQ(event.level, log::Level::Warn);
        EXPECT_EQ(event.fields.at("operation"), "agent.runtime.legacy_session_migration");
        // The warning carries the failure code but does not say which chat it was about.
        EXPECT_EQ(event.fields.count("chat_session_id"), 0u);
        codes.push_back(event.fields.at("migration_error_code"));
    }
    // The codes stand in the order of the sessions' age, the refused one at 300 seconds before the
    // clashing one at 200.
    EXPECT_EQ(codes, (std::vector<std::string>{"invalid_bridge_status", "migration_database_failed"}));

    // Both are candidates again at the next run.
    ASSERT_TRUE(migrate());
    // Three requests in the first run and two in this one: "fine" is done, and the two others were
    // tried again.
    EXPECT_EQ(bridge_requests().size(), 5u);
}

TEST_F(Readiness, AMessageAddedWhileTheBridgeRanLeavesThatSessionForTheNextRun)
{
    // The script holds its answer to this message until a file named "go" appears, which gives the
    // test a fixed moment to change the session.
    legacy("busy", {{"user", "wait for go"}}, 300);
    legacy("fine", {{"user", "hello"}}, 100);
    tarvex::testing::CaptureLog captured;
    // Spawned, because the test has to insert a message while the migration is waiting for the
    // bridge.
    auto pending = boost::asio::co_spawn(runtime.io(), run_legacy_migration(*agent, config()), boost::asio::use_future);
    // The bridge has the first session's request: a message arrives before its answer.
    tarvex::testing::eventually([&] { return !bridge_requests().empty(); });
    ASSERT_EQ(bridge_requests().size(), 1u);
    // The bridge was sent one message and will answer for one, but the session now has two.
    sql("INSERT INTO chat_messages (id, session_id, role, content) VALUES ('busy-late', 'busy', 'assistant', 'late')");
    // Written after the insert; the other way round, the answer could be stored before the late
    // message arrived.
    write(agent_data() / "sessions" / "go", "");
    auto migrated = pending.get();
    ASSERT_TRUE(migrated) << migrated.error().message();

    // The session that changed is skipped, and the one after it in the batch is still migrated.
    EXPECT_EQ(value("SELECT group_concat(chat_session_id) FROM agent_sessions"), "fine");
    EXPECT_EQ(value("SELECT COUNT(*) FROM chat_messages WHERE session_id = 'busy' AND agent_entry_id IS NOT NULL"), "0");
    std::vector<std::string> codes;
    for (auto const& event : captured.events())
        if (event.message == migration_warning)
            codes.push_back(event.fields.at("migration_error_code"));
    // The counts are compared again at the write, so a session is not stored as migrated with a
    // message missing from it.
    EXPECT_EQ(codes, (std::vector<std::string>{"migration_count_mismatch"}));
}

TEST_F(Readiness, AMissingBridgeEndsTheRunAndFailsReadiness)
{
    // Removed after the fixture has put it there, so that the launch check fails on a missing
    // script.
    fs::remove(resources() / "migrate-session.mjs");
    legacy("old", {{"user", "hello"}}, 100);
    auto failed = prepare();
    ASSERT_FALSE(failed);
    // A fault in the setup is an error of the whole run, unlike one session's failure, which is
    // only logged. It comes through prepare() with its kind and text unchanged.
    EXPECT_EQ(failed.error().kind(), AppErrorKind::InvalidInput);
    EXPECT_EQ(failed.error().message(), "process paths, directories, timeout, or batch limit are invalid");
    // The doctor passed, but "ready" is not announced before the migration has succeeded.
    EXPECT_EQ(phases(), (std::vector<std::string>{"preparing", "error"}));
}

// ---- The canary's contract ----

ActiveRun settled_run(std::string status, std::string text, std::optional<std::uint64_t> total,
                      std::uint64_t thinking)
{
    ActiveRun run;
    run.summary.status = std::move(status);
    run.assistant_text = std::move(text);
    // Without a total the run has no usage at all, which is a different case from a usage of 0
    // tokens; the table below has a row for each.
    if (total)
        run.summary.usage = AgentRunUsage{.total_tokens = *total, .model_call_count = 1};
    run.thinking_delta_count = thinking;
    return run;
}

TEST(ModelCanary, ContractOfTheSettledRun)
{
    // The status must be "completed", the answer must hold more than white space, and the token
    // total must be above 0. Thinking counts only when demanded. What the answer says is not
    // judged: "41" passes as well as "42" would.
    struct Case {
        std::string name;
        ActiveRun run;
        bool require_reasoning;
        bool holds;
    } const cases[] = {
        {"plain answer", settled_run("completed", "Ready.", 12, 0), false, true},
        {"failed run", settled_run("failed", "Ready.", 12, 1), false, false},
        {"cancelling counts as settled but fails", settled_run("cancelling", "Ready.", 12, 1), false, false},
        {"blank answer", settled_run("completed", " \n\t", 12, 1), false, false},
        {"zero usage", settled_run("completed", "Ready.", 0, 1), false, false},
        {"no usage", settled_run("completed", "Ready.", std::nullopt, 1), false, false},
        {"no thinking when demanded", settled_run("completed", "42", 12, 0), true, false},
        {"wrong answer with thinking", settled_run("completed", "41", 12, 3), true, true},
    };
    for (auto const& c : cases) {
        auto judged = judge_canary_run(c.run, c.require_reasoning);
        EXPECT_EQ(judged.has_value(), c.holds) << c.name;
        if (!judged) {
            EXPECT_EQ(judged.error().message(), "managed model release canary did not satisfy the response contract");
        }
    }
    // Thinking is not demanded here, but the run had two thinking deltas, and the result reports
    // that.
    auto plain = judge_canary_run(settled_run("completed", "ok", 5, 2), false);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->reasoning_event_present); // reported as observed even when not demanded
    EXPECT_EQ(canary_check_json(*plain).dump(),
              R"({"durationMs":0,"nonEmptyAnswer":true,"reasoningEventPresent":true,"usagePresent":true})");
}

TEST(ModelCanary, EveryPollLooksBeforeItComparesTheDeadline)
{
    Runtime runtime{2, 2};
    // With polls 100 ms apart they fall at about 0, 100, 200 and 300 ms. The third is still before
    // the deadline of 250 ms, so one more sleep follows, and the poll at 300 ms finds the run
    // settled. Comparing the deadline first would have given up there.
    auto const deadline = RunClock::now() + std::chrono::milliseconds(250);
    // Running until past the deadline, settled by the poll after the last sleep.
    int polls = 0;
    CanaryRunLookup settles_late = [&]() -> boost::asio::awaitable<std::optional<ActiveRun>> {
        ++polls;
        co_return settled_run(RunClock::now() < deadline + std::chrono::milliseconds(50) ? "running" : "completed",
                              "x", 1, 0);
    };
    auto late = tarvex::testing::run(runtime, await_settled_run(settles_late, deadline, std::chrono::milliseconds(100)));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->summary.status, "completed");

    // A run that cannot be found is not an error at once: the polling goes on to the deadline, as
    // the time check below shows, and only then gives nothing.
    CanaryRunLookup missing = []() -> boost::asio::awaitable<std::optional<ActiveRun>> { co_return std::nullopt; };
    auto const started = RunClock::now();
    auto none = tarvex::testing::run(
        runtime, await_settled_run(missing, started + std::chrono::milliseconds(200), std::chrono::milliseconds(50)));
    EXPECT_FALSE(none);
    EXPECT_GE(RunClock::now() - started, std::chrono::milliseconds(200));
}

// ---- The self-check report ----

TEST(SelfCheckReport, WrittenPrettyWithSortedKeysAndNoFinalNewline)
{
    tarvex::testing::TempDirectory dir;
    // Neither "deep" nor "er" exists, so the write has to make the missing folders.
    auto const path = dir.path() / "deep" / "er" / "report.json";
    auto report = build_self_check_failure_report("local_runtime_prepare", "failed", "not_run",
                                                  json{{"schemaVersion", 1}, {"code", "TVX-RUNTIME-3001"},
                                                       {"incidentId", "i"}});
    ASSERT_TRUE(write_self_check_report(path, report));
    // The text is compared byte for byte: two spaces of indent, the keys sorted at both levels,
    // and no newline after the last brace.
    EXPECT_EQ(read_text(path), "{\n"
                               "  \"failureStage\": \"local_runtime_prepare\",\n"
                               "  \"fault\": {\n"
                               "    \"code\": \"TVX-RUNTIME-3001\",\n"
                               "    \"incidentId\": \"i\",\n"
                               "    \"schemaVersion\": 1\n"
                               "  },\n"
                               "  \"localRuntimeStatus\": \"failed\",\n"
                               "  \"managedModelStatus\": \"not_run\",\n"
                               "  \"ok\": false,\n"
                               "  \"schemaVersion\": 2\n"
                               "}");
    // Without a model result the report is still a success; the model's status then says that the
    // check was skipped, and its member is null.
    auto success = build_self_check_success_report(json{{"phase", "ready"}}, std::nullopt);
    EXPECT_EQ(success.dump(), R"({"managedModel":null,"managedModelStatus":"skipped_no_access_token","ok":true,)"
                              R"("runtime":{"phase":"ready"},"schemaVersion":2})");
    // Giving a model result is enough for "passed"; its contents are not looked at for the status.
    EXPECT_EQ(build_self_check_success_report(json::object(), json{{"model", "m"}}).at("managedModelStatus"), "passed");
}

TEST(SelfCheckReport, AFailedWriteLeavesTheFinalPathAsItWas)
{
    tarvex::testing::TempDirectory dir;
    auto const path = dir.path() / "report.json";
    write(path, "earlier");
    // The report is first written to a hidden file beside its target, with the process id in the
    // name. Because the test runs in the same process it can work out that name and block it with
    // a file of its own.
    auto const temporary = dir.path() / (".report.json." + std::to_string(::getpid()) + ".tmp");
    write(temporary, "left over");
    auto failed = write_self_check_report(path, json{{"ok", true}});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("创建环境检查临时报告失败: ")) << failed.error().message();
    // The target is touched only by the final step, so a failure before it leaves the earlier
    // report whole.
    EXPECT_EQ(read_text(path), "earlier");
    // The failure removed the left-over file: the next write succeeds and replaces the report.
    EXPECT_FALSE(fs::exists(temporary));
    ASSERT_TRUE(write_self_check_report(path, json{{"ok", true}}));
    EXPECT_EQ(read_text(path), "{\n  \"ok\": true\n}");
    EXPECT_FALSE(fs::exists(temporary));

    // The root has no parent folder to write into. In the path after it the last component is
    // "..", which is no file name.
    EXPECT_EQ(write_self_check_report("/", json::object()).error().message(), "环境检查输出路径缺少父目录");
    EXPECT_EQ(write_self_check_report(dir.path() / "sub" / "..", json::object()).error().message(),
              "环境检查输出文件名非法");
}

// A path that ends in '/' names a folder, not the report's file: refused as a file name that is not
// valid, before any folder of it is made. A folder standing at a path without the slash is no file
// either: the report's rename onto it fails and takes its temporary file with it.
TEST(SelfCheckReport, APathThatNamesAFolderIsRefusedAndMakesNothing)
{
    tarvex::testing::TempDirectory dir;
    auto const o = dir.path() / "o";
    // Only "dir" exists, so whatever else shows up under "o" later was made by a refused write.
    fs::create_directories(o / "dir");
    struct Row {
        std::string path;
        std::string message_start;
    };
    // The first four rows fail on the name, before the disk is touched. The last has a good name
    // and fails late, at the rename, because a folder is standing there; hence its different
    // message.
    Row const rows[] = {
        {o.string() + "/missing/", "环境检查输出文件名非法"},
        {o.string() + "/new/deep/", "环境检查输出文件名非法"},
        {o.string() + "/dir/", "环境检查输出文件名非法"},
        {o.string() + "/sub/..", "环境检查输出文件名非法"},
        {o.string() + "/dir", "提交环境检查报告失败: "},
    };
    for (auto const& row : rows) {
        auto refused = write_self_check_report(row.path, json{{"ok", true}});
        ASSERT_FALSE(refused) << row.path;
        EXPECT_TRUE(refused.error().message().starts_with(row.message_start)) << row.path << ": "
                                                                              << refused.error().message();
        // Listed anew after each row and with subfolders, so that a stray folder such as "new" or
        // a temporary file left behind is tied to the row that made it.
        std::vector<std::string> names;
        for (auto const& entry : fs::recursive_directory_iterator(o))
            names.push_back(entry.path().lexically_relative(o).string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, std::vector<std::string>{"dir"}) << row.path;
    }
}

// The report replaces a regular file only: a FIFO (a reader would take the report for its input),
// a link to a device and a link to nothing are refused with nothing written, while a link the
// user laid to a report file leads to that file, which is replaced in its own folder.
TEST(SelfCheckReport, OnlyARegularFileIsReplaced)
{
    tarvex::testing::TempDirectory dir;
    auto const fifo = dir.path() / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/null", dir.path() / "null.json");
    fs::create_symlink(dir.path() / "nothing", dir.path() / "dangling.json");
    for (auto const& path : {fifo, dir.path() / "null.json", dir.path() / "dangling.json"}) {
        auto refused = write_self_check_report(path, json{{"ok", true}});
        ASSERT_FALSE(refused) << path;
        // These paths have good file names, so the refusal comes with the message of the commit
        // step and not with that of a bad name.
        EXPECT_TRUE(refused.error().message().starts_with("提交环境检查报告失败: ")) << refused.error().message();
    }
    // symlink_status looks at the entry itself, which must still be a FIFO and not a regular file
    // that took its place.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    // The report was not written through the dangling link, so its target has not come into being.
    EXPECT_FALSE(fs::exists(dir.path() / "nothing"));

    fs::create_directories(dir.path() / "reports");
    write(dir.path() / "reports" / "last.json", "earlier");
    fs::create_symlink(dir.path() / "reports" / "last.json", dir.path() / "link.json");
    ASSERT_TRUE(write_self_check_report(dir.path() / "link.json", json{{"ok", true}}));
    // The link is followed, not replaced: it is still a link, and the new text is in the file it
    // points to.
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link.json"));
    EXPECT_EQ(read_text(dir.path() / "reports" / "last.json"), "{\n  \"ok\": true\n}");
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // The full listing shows that neither the refused writes nor the one through the link left a
    // temporary file in this folder.
    EXPECT_EQ(names, (std::vector<std::string>{"dangling.json", "fifo.json", "link.json", "null.json", "reports"}));
}

// The report goes where the user named it, but never onto the program's own store: not onto its
// database or a link to it, and no folder is made at its journal's name.
TEST(SelfCheckReport, AReportNeverLandsOnTheProgramsOwnStore)
{
    tarvex::testing::TempDirectory dir;
    auto const data = dir.path() / "data";
    write(data / "tarvex.db", "SQLite format 3");
    fs::create_symlink(data / "tarvex.db", dir.path() / "report.json");
    // The write function is not given this object; its existence is what puts the two files under
    // protection, so it must be created before the writes and stay alive through them.
    KeptStoreFiles const kept(std::vector<fs::path>{data / "tarvex.db", data / "tarvex.db-journal"});
    // Four ways to the store: the database itself, a link to it, the journal's name, where no file
    // stands yet, and a path that would need a folder at the journal's name.
    for (auto const& path : {data / "tarvex.db", dir.path() / "report.json", data / "tarvex.db-journal",
                             data / "tarvex.db-journal" / "report.json"}) {
        auto refused = write_self_check_report(path, json{{"ok", true}});
        ASSERT_FALSE(refused) << path;
        EXPECT_TRUE(refused.error().message().ends_with(store_file_refused)) << refused.error().message();
    }
    EXPECT_EQ(read_text(data / "tarvex.db"), "SQLite format 3");
    // Nothing stood at the journal's name before, so this shows that the refusal came before any
    // file or folder was made there.
    EXPECT_FALSE(fs::exists(data / "tarvex.db-journal"));
    // The refusal goes by file and not by folder: a report right beside the database is written.
    ASSERT_TRUE(write_self_check_report(data / "report.json", json{{"ok", true}}));
}

TEST(SelfCheckReport, SmokeTokenMustBeUnicodeAndNotBlank)
{
    EXPECT_EQ(read_smoke_access_token(nullptr), std::nullopt);
    EXPECT_EQ(read_smoke_access_token(""), std::nullopt);
    EXPECT_EQ(read_smoke_access_token(" \t\n"), std::nullopt);
    EXPECT_EQ(read_smoke_access_token("tok\xff"), std::nullopt);
    // Blanks decide only whether there is a token. One that has other characters is returned as it
    // came, with its surrounding spaces.
    EXPECT_EQ(read_smoke_access_token(" tok "), " tok ");
}

} // namespace
} // namespace tarvex::agent_runtime::test
