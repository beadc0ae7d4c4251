/*
 * Drives the runtime supervisor end to end against real child processes, whose replies, events and
 * exits each test scripts as JSON before the launch. The usual path is script, launch, subscribe,
 * send a command, then check the reply, the routed events, the session state and whether the
 * process is gone. The script has to be in place before the launch, and the subscription before
 * the command that sets off the events. Awaited calls go through run(), which blocks the test
 * thread while the runtime thread works, so overlapping operations are spawned directly instead.
 * Tests that launch several times vary the hash in the key to get a new process, or the session
 * name to keep processes side by side.
 */
#include "agent_runtime/supervisor_fixture.hpp"

#include <signal.h>

#include <numeric>
#include <set>

#include "platform/child_process.hpp"
#include "support/capture_log.hpp"
#include "support/time_net.hpp"

namespace tarvex::agent_runtime {
namespace {

using namespace test;

// These three frames mark a turn's life on the host's output: the start opens it, the end closes
// it, and the settling is what an abort waits for before it calls the session idle.
std::string const agent_start = R"({"type":"agent_start"})";
std::string const agent_end = R"({"type":"agent_end"})";
std::string const agent_settled = R"({"type":"agent_settled"})";

// The stand-in host writes what a test watches for when the test asks for it (a steer), not at a
// time after the launch: the test has subscribed by then, however busy the machine, and the
// launch's reply never shares a read with what comes after it.
json on_steer(json plan) { return {{"commands", {{"steer", std::move(plan)}}}}; }
// It names no run and goes out through write_rpc_command, which does not hand back the reply, so a
// test can use it purely as a trigger.
RuntimeRpcCommand const steer_command{RuntimeRpcCommandKind::Steer, "steer-1", "go"};

// Each row launches a host whose get_state reply is bent in one way and checks what the launch
// makes of it: a binding with the values read, or a RuntimeUnavailable error with the exact words.
TEST_F(SupervisorTest, ReadinessReadsTheGetStateReply)
{
    struct Case {
        char const* name;
        json get_state; // the script's plan for get_state
        std::string error;  // empty: ready
        RuntimeSessionState state = RuntimeSessionState::Idle;
        // The part of the path after the data folder; the check puts the folder in front. Empty
        // means the binding has to have no session file at all.
        std::string session_file = "/sessions/fake-session.jsonl";
    };
    // Types are read strictly but values are not trimmed. The text "true" for isStreaming leaves
    // the session Idle, and as success it fails the launch. A session id of one blank is accepted
    // as it stands, while an empty one counts as no id.
    Case const cases[] = {
        {"idle", json::object(), ""},
        {"streaming", {{"data", {{"isStreaming", true}}}}, "", RuntimeSessionState::Streaming},
        {"streaming as text", {{"data", {{"isStreaming", "true"}}}}, ""},
        {"blank session id", {{"data", {{"sessionId", " "}}}}, ""},
        {"no session file", {{"data", {{"sessionFile", nullptr}}}}, "", RuntimeSessionState::Idle, ""},
        {"data null", {{"data", nullptr}}, "get_state response has no sessionId"},
        {"no data", {{"omitData", true}}, "get_state response has no data"},
        {"empty session id", {{"data", {{"sessionId", ""}}}}, "get_state response has no sessionId"},
        {"rejected", {{"mode", "reject"}}, "rejected by script"},
        {"rejected with empty error", {{"mode", "reject"}, {"reply", {{"error", ""}}}}, ""},
        {"error not text", {{"mode", "reject"}, {"reply", {{"error", 3}}}}, "agent runtime readiness failed"},
        {"success as text", {{"reply", {{"success", "true"}}}}, "agent runtime readiness failed"},
    };
    // A new hash per row gives a new key, so no row reuses the process of the one before. The chat
    // session stays the same, so each launch also clears away the previous row's entry.
    char hash = 'a';
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        script({{"commands", {{"get_state", c.get_state}}}});
        auto process_key = key("chat-1", hash++);
        auto ready = launch(process_key, config());
        // An empty error in the table normally means ready. The row whose host rejects with an
        // empty text has to fail with an empty message, which the table cannot tell apart, so it
        // is picked out by name.
        bool const should_fail = !c.error.empty() || std::string_view(c.name) == "rejected with empty error";
        if (should_fail) {
            ASSERT_FALSE(ready);
            EXPECT_EQ(ready.error().kind(), AppErrorKind::RuntimeUnavailable);
            EXPECT_EQ(ready.error().message(), c.error);
            // A failed launch leaves its entry in the table; entry() would report a failure here
            // if the launch had removed it.
            EXPECT_EQ(entry(process_key)->state(), RuntimeSessionState::Stopped) << "stopped, still registered";
            continue;
        }
        ASSERT_TRUE(ready) << ready.error().message();
        EXPECT_EQ(ready->state, c.state);
        EXPECT_EQ(ready->runtime_session_id, std::string_view(c.name) == "blank session id" ? " " : "fake-session");
        EXPECT_EQ(ready->session_file, c.session_file.empty() ? "" : (dir_ / "data").string() + c.session_file);
        EXPECT_EQ(ready->chat_session_id, "chat-1");
        EXPECT_EQ(ready->snapshot_hash, process_key.snapshot_hash);
        // No command has named a run yet, so the id a process starts with is still there.
        EXPECT_EQ(entry(process_key)->current_run_id(), "bootstrap");
    }
}

// Covers both halves of a readiness time-out: the child is ended within the launch call itself,
// and the entry left behind does not block the next launch under the same key.
TEST_F(SupervisorTest, ReadinessTimeOutStopsTheChildAndTheNextLaunchStartsAnother)
{
    // The host swallows get_state, so only the 300 ms limit given below can end this launch.
    script({{"commands", {{"get_state", {{"mode", "ignore"}}}}}});
    auto started = std::chrono::steady_clock::now();
    auto ready = launch(key(), config(300));
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().kind(), AppErrorKind::Timeout);
    EXPECT_EQ(ready.error().message(), "agent runtime readiness timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(3s));
    // Holding the old handle keeps the stopped process object alive, so the later comparison
    // really tells two objects apart.
    auto stale = entry(key());
    EXPECT_EQ(stale->state(), RuntimeSessionState::Stopped);
    EXPECT_TRUE(process_gone(stale->child()->pid()));
    EXPECT_TRUE(is_runtime_process_running(*supervisor_, key())) << "registered entries count as running";
    // Running and ready differ for this entry: it is registered and has a child, but it is
    // stopped.
    EXPECT_FALSE(is_runtime_process_ready(*supervisor_, key()));

    // The host reads its script from the session's folder, so a plan that answers has to replace
    // the silent one before the second launch.
    script(json::object());
    auto again = launch(key(), config(300'000));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_NE(entry(key()), stale) << "the stopped entry was replaced";
    EXPECT_TRUE(is_runtime_process_ready(*supervisor_, key()));
}

// Three variables are set in the test's own environment, where a child would normally inherit
// them, and the host then reports the names it really received.
TEST_F(SupervisorTest, ChildEnvironmentIsTheAllowListAndTheRuntimeVariables)
{
    ::setenv("TARVEX_TEST_LEAK", "1", 1);
    ::setenv("NODE_OPTIONS", "--max-old-space-size=64", 1);
    ::setenv("HTTPS_PROXY", "http://proxy.invalid", 1);
    script(json::object());
    ASSERT_TRUE(launch());
    auto reply = run(send_runtime_rpc(*supervisor_, key(), {RuntimeRpcCommandKind::GetState, "state-1", {}}, 5s, std::nullopt));
    ASSERT_TRUE(reply) << reply.error().message();
    // A set, because the order in which the host lists its variables does not matter.
    std::set<std::string> names;
    for (auto const& name : reply->at("data").at("envNames"))
        names.insert(name.get<std::string>());
    // These names are expected whatever the machine; the supervisor sets them itself.
    std::set<std::string> expected = {
        "TARVEX_AGENT_CWD", "TARVEX_AGENT_DATA_DIR", "TARVEX_AGENT_CONTROL_FD",
        "TARVEX_PROVIDER_ACCOUNT_MAP", "TARVEX_PROVIDER_CONFIGS", "TARVEX_RESPONSE_LOCALE", "TARVEX_PERMISSION_MODE",
        "TARVEX_PROVIDER_STALL_MS", "TARVEX_AGENT_RESOURCE_PATHS_FD", "TARVEX_AGENT_PARENT_PID"};
    // Passed on only when the test's own environment has them, so the expected set is built from
    // the machine the test runs on. With LC_ALL unset, for instance, the child must not have it
    // either.
    for (auto const* name : {"PATH", "LANG", "LC_ALL", "TMPDIR", "TEMP", "TMP", "HOME", "SHELL"}) {
        if (::getenv(name) != nullptr)
            expected.insert(name);
    }
    // Comparing whole sets catches both directions: a variable that leaked in and one that was
    // lost.
    EXPECT_EQ(names, expected);
    ::unsetenv("TARVEX_TEST_LEAK");
    ::unsetenv("NODE_OPTIONS");
    ::unsetenv("HTTPS_PROXY");
}

// Walks one table through the launch rules in order: an equal key reuses, another key of the same
// chat session replaces, another chat session is left alone, and a program that cannot be started
// gives an error. Each step builds on the entries the one before left.
TEST_F(SupervisorTest, LaunchReusesReplacesAndClearsTheSessionsOtherProcesses)
{
    script(json::object());
    auto first = launch();
    ASSERT_TRUE(first);
    // Kept as a plain number, because the entry it is read from is removed further down.
    auto const first_pid = pid(key());
    auto reused = launch(key(), config());
    ASSERT_TRUE(reused);
    EXPECT_EQ(*reused, *first);
    EXPECT_EQ(pid(key()), first_pid) << "no new child for an equal key";

    // An invalid record still reuses: the checks come after the reuse.
    auto invalid = config();
    // Any locale other than the two named in the error text below would do; everything else in the
    // record stays valid.
    invalid.response_locale = "fr-FR";
    EXPECT_TRUE(launch(key(), invalid));

    // Another key of the same chat session: the old process is stopped and removed, after which
    // the invalid record fails.
    auto refused = launch(key("chat-1", 'b'), invalid);
    // The refusal comes after the clean-up, so a failed launch can still cost the chat session its
    // earlier process. Afterwards neither key has a usable one.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "sidecar response locale must be zh-CN or en-US");
    EXPECT_FALSE(supervisor_->find(key()));
    EXPECT_TRUE(eventually([&] { return process_gone(first_pid); }));

    // Each session has its own working folder, so a second session needs its own script.
    script(json::object(), "chat-2");
    ASSERT_TRUE(launch(key("chat-2"), config()));
    ASSERT_TRUE(launch(key("chat-1", 'b'), config()));
    EXPECT_EQ(supervisor_->keys().size(), 2U) << "other chat sessions keep theirs";
    // Asked with the first key, whose own entry is gone. The one sibling is the 'b' entry of
    // chat-1; chat-2 is not counted.
    EXPECT_EQ(supervisor_->siblings(key("chat-1")).size(), 1U);

    auto missing_node = config();
    missing_node.node_path = "/nonexistent/node";
    auto failed = launch(key("chat-3"), missing_node);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AppErrorKind::RuntimeUnavailable);
    // Only the beginning of the message is fixed; the cause after it depends on what failed.
    EXPECT_TRUE(failed.error().message().starts_with("failed to launch agent runtime: ")) << failed.error().message();
}

// Two launches of one key overlap. The second has to wait for the first and take its process, not
// start another.
TEST_F(SupervisorTest, ConcurrentLaunchesOfOneSessionShareOneProcess)
{
    // The delayed readiness reply keeps the first launch open for 200 ms, so the second arrives
    // while it is still under way.
    script({{"commands", {{"get_state", {{"delayMs", 200}}}}}});
    // Spawned directly, since run() would block until the first launch was over and the two would
    // never overlap.
    auto one = boost::asio::co_spawn(runtime_.io(), launch_agent_runtime(supervisor_, key(), config()), boost::asio::use_future);
    auto two = boost::asio::co_spawn(runtime_.io(), launch_agent_runtime(supervisor_, key(), config()), boost::asio::use_future);
    auto a = one.get();
    auto b = two.get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(supervisor_->keys().size(), 1U);
}

// A spare still loading the coding agent when the next launch comes is that launch's host, its
// handover however long: the pipe takes the first 64 KiB at once and the rest only once the spare
// reads, which on a busy machine is seconds after the launch came.
TEST_F(SupervisorTest, ALaunchTakesASpareStillLoadingWhateverItsHandoversLength)
{
    // The fixed part of each skill's name is 34 characters, so 2000 of them come to 68,000 bytes
    // before folders and numbers are added. That is more than the 65,536 the pipe takes at once,
    // so the handover cannot finish until the spare reads.
    auto const spare_config = [this] {
        auto launch_config = config(60'000);
        launch_config.host_script_path = TARVEX_FAKE_HOST;
        launch_config.keep_spare_host = true;
        for (int i = 0; i < 2000; ++i)
            launch_config.skill_paths.push_back(dir_ / "skills" / ("a-skill-of-an-imported-collection-" + std::to_string(i)));
        return launch_config;
    };
    // Longer than the seconds a spare was once given to start reading.
    std::ofstream(dir_ / "data" / "fake-host.json") << R"({"spareLoadMs": 3000})";
    // The set-up makes a folder for chat-1 only, and this session has no script call that would
    // make one. Its host is governed by the file in the data folder.
    fs::create_directories(cwd("chat-0"));
    ASSERT_TRUE(launch(key("chat-0"), spare_config()));
    // Read before the second launch, which uses this spare up and is itself configured to keep
    // one.
    auto const spare = supervisor_->spare_pid();
    ASSERT_TRUE(spare) << "a ready launch leaves a spare";

    auto const taken = launch(key(), spare_config());
    ASSERT_TRUE(taken) << taken.error().message();
    // An equal pid is the proof: a newly started host would have another one.
    EXPECT_EQ(pid(key()), *spare) << "the launch took the spare";
}

// Checks that replies find their requests by id and not by order, then which values a request
// leaves on the session, and last the requests that are refused.
TEST_F(SupervisorTest, RequestsAreAnsweredByIdAndOutOfOrder)
{
    script(json::object());
    ASSERT_TRUE(launch());
    // The coroutines hold the key by reference: it outlives them here.
    auto const process_key = key();
    // Sent first but answered after 300 ms, while the next call is answered after 20 ms. If
    // replies were handed out in the order of the requests, the two delays checked below would be
    // swapped. The type and id among the parameters must not override the command's own.
    auto slow = boost::asio::co_spawn(
        runtime_.io(), call_official_command(*supervisor_, process_key, std::nullopt, "echo", {{"delayMs", 300}, {"type", "x"}, {"id", "y"}}),
        boost::asio::use_future);
    auto fast = boost::asio::co_spawn(runtime_.io(), call_official_command(*supervisor_, process_key, "run-1", "echo", {{"delayMs", 20}}),
                                      boost::asio::use_future);
    auto fast_reply = fast.get();
    auto slow_reply = slow.get();
    ASSERT_TRUE(fast_reply) << fast_reply.error().message();
    ASSERT_TRUE(slow_reply) << slow_reply.error().message();
    EXPECT_EQ(fast_reply->at("data").at("delayMs"), 20);
    EXPECT_EQ(slow_reply->at("data").at("delayMs"), 300);
    EXPECT_EQ(slow_reply->at("data").at("type"), "echo") << "the parameters' own type is replaced";
    // The id is the command's name, a hyphen and a 36-character unique part: 5 + 36 = 41 here.
    EXPECT_EQ(slow_reply->at("id").get<std::string>().size(), std::string("echo-").size() + 36);
    EXPECT_TRUE(check_official_rpc_response(*slow_reply));
    // Only the fast call named a run. A command sent without one leaves the stored id as it is.
    EXPECT_EQ(entry(key())->current_run_id(), "run-1");

    // Replies are published to whoever waits; a prompt marks the session streaming.
    auto prompt = run(send_runtime_rpc(*supervisor_, key(), {RuntimeRpcCommandKind::Prompt, "prompt-1", "hi"}, 5s, "run-2"));
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->at("data").at("message"), "hi");
    EXPECT_EQ(entry(key())->state(), RuntimeSessionState::Streaming);
    EXPECT_EQ(entry(key())->current_run_id(), "run-2");

    struct Refusal {
        std::chrono::nanoseconds timeout;
        std::optional<std::string> run_id;
        std::string id;
        std::string error;
    };
    // Each row breaks exactly one rule and keeps the other values valid, so its error can come
    // only from that rule. Blanks alone count as empty for both ids.
    Refusal const refusals[] = {
        {0s, std::nullopt, "x", "RPC response timeout must be positive"},
        {1s, std::string("  "), "x", "run id must not be empty"},
        {1s, std::nullopt, " ", "official Pi RPC command requires non-empty id"},
    };
    for (auto const& r : refusals) {
        auto refused = run(send_runtime_rpc(*supervisor_, key(), {RuntimeRpcCommandKind::Steer, r.id, "m"}, r.timeout, r.run_id));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), r.error);
    }
    // The run id is checked before it is stored; otherwise the row with blanks would have
    // overwritten it.
    EXPECT_EQ(entry(key())->current_run_id(), "run-2") << "a refused run id is not stored";
    auto no_process = run(send_runtime_rpc(*supervisor_, key("other"), {RuntimeRpcCommandKind::GetState, "s", {}}, 1s, std::nullopt));
    ASSERT_FALSE(no_process);
    EXPECT_EQ(no_process.error().message(), no_reusable_runtime_text);
}

// A prompt the runtime refuses began no turn: the streaming its write marked ends with the
// refusal, but a turn that was open when the runtime refused it goes on.
TEST_F(SupervisorTest, ARefusedPromptEndsOnlyTheStreamingItMarked)
{
    // The same refusal is tried with and without an open turn; state is what the session has to
    // show once the refusal has been read.
    struct Row {
        char const* name;
        bool turn_open;
        RuntimeSessionState state;
    };
    Row const rows[] = {
        {"idle", false, RuntimeSessionState::Idle},
        {"a turn open", true, RuntimeSessionState::Streaming},
    };
    char hash = 'a';
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Both plans are needed in one script: the steer opens a turn by writing agent_start, and
        // the prompt is then rejected.
        script({{"commands", {{"prompt", {{"mode", "reject"}}}, {"steer", {{"after", {agent_start}}}}}}});
        auto const process_key = key("chat-1", hash++);
        ASSERT_TRUE(launch(process_key, config()));
        if (row.turn_open) {
            // Waiting for the agent_start event fixes the order. Without it the prompt could be
            // written before the turn was open, and both rows would test the same thing.
            auto receiver = subscribe_runtime_events(*supervisor_, process_key);
            ASSERT_TRUE(receiver);
            ASSERT_TRUE(run(write_rpc_command(*supervisor_, process_key, steer_command, std::nullopt, 5s)));
            auto started = run(receiver->receive());
            ASSERT_TRUE(started && started->event_type == "agent_start");
        }
        auto reply = run(send_runtime_rpc(*supervisor_, process_key, {RuntimeRpcCommandKind::Prompt, "prompt-1", "hi"}, 5s,
                                          "run-1"));
        ASSERT_TRUE(reply) << reply.error().message();
        // A refusal by the runtime is still a reply, so the call succeeds and the verdict is in
        // the success member.
        EXPECT_EQ(reply->at("success"), false);
        // Read without waiting: the state has to be settled by the time the caller has its reply.
        EXPECT_EQ(entry(process_key)->state(), row.state);
    }
}

// Runs the ways an official command can end against one child: answered, lost in a burst, timed
// out, rejected, and cut off by the child's death. The death comes last, because no later call
// could be answered.
TEST_F(SupervisorTest, RepliesAndTimeOutsOfOfficialCommands)
{
    // The name echo is not scripted, so it gets the host's normal answer; the three names here
    // each get their own misbehaviour.
    script({{"commands", {{"slow", {{"delayMs", 400}}}, {"die", {{"exitOnReceive", true}}}, {"rejected", {{"mode", "reject"}}}}}});
    ASSERT_TRUE(launch());
    struct Case {
        std::uint64_t burst;
        std::string error; // empty: answered
    };
    // The expected lag is the burst less 63: a burst of 63 loses nothing, 64 loses 1 and 70 loses
    // 7. A waiter that lost messages gets an error, since its own reply may have been among them.
    for (auto const& c : {Case{63, ""}, Case{64, "agent runtime response channel closed: channel lagged by 1"},
                          Case{70, "agent runtime response channel closed: channel lagged by 7"}}) {
        auto reply = run(call_official_command(*supervisor_, key(), std::nullopt, "echo", {{"burst", c.burst}}));
        if (c.error.empty()) {
            EXPECT_TRUE(reply) << c.burst;
        } else {
            ASSERT_FALSE(reply) << c.burst;
            EXPECT_EQ(reply.error().kind(), AppErrorKind::RuntimeUnavailable);
            EXPECT_EQ(reply.error().message(), c.error);
        }
    }

    // The host answers after 400 ms, so the 100 ms limit passes first. The id goes out with its
    // blanks, which is why the message shows two spaces after the colon: one of the text and one
    // of the id.
    auto late = run(send_official_rpc_command(*supervisor_, key(), std::nullopt, {{"type", "slow"}, {"id", " slow-1 "}}, 100ms));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), AppErrorKind::Timeout);
    EXPECT_EQ(late.error().message(), "agent runtime RPC timed out:  slow-1 ");
    // Sent while the reply to the timed-out command is still to come. That reply carries another
    // id and must not be taken for this one.
    auto next = run(call_official_command(*supervisor_, key(), std::nullopt, "echo", nullptr));
    ASSERT_TRUE(next) << "the late reply does not disturb the next call";
    EXPECT_EQ(next->at("data").size(), 2U) << "null parameters give only type and id";

    // The call itself only brings the reply back; turning success false into an error is left to
    // check_official_rpc_response.
    auto rejected = run(call_official_command(*supervisor_, key(), std::nullopt, "rejected", nullptr));
    ASSERT_TRUE(rejected);
    auto accepted = check_official_rpc_response(*rejected);
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().message(), "Pi rejected official RPC command: rejected");

    // A child that dies while a request waits: its end answers the request at once, and the next
    // request is refused without a write.
    auto started = std::chrono::steady_clock::now();
    // The host exits on receiving this command and never replies. The long limit makes a prompt
    // answer distinguishable from a time-out.
    auto died = run(send_official_rpc_command(*supervisor_, key(), std::nullopt, {{"type", "die"}, {"id", "die-1"}}, 20s));
    ASSERT_FALSE(died);
    EXPECT_EQ(died.error().message(), "agent runtime response channel closed: channel closed");
    EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(5s)) << "well before the 20 s";
    auto after = run(call_official_command(*supervisor_, key(), std::nullopt, "echo", nullptr));
    ASSERT_FALSE(after);
    // The text differs from the one above because this request never reached a channel: the
    // process was already known to have ended.
    EXPECT_EQ(after.error().message(), runtime_process_ended_text);
    EXPECT_TRUE(entry(key())->ended());
}

// Needs no child process, so it uses none of the fixture and tests the two functions directly.
TEST(OfficialCommands, BuiltCommandAndAcceptanceRule)
{
    auto command = build_official_command("get_tree", nullptr);
    EXPECT_EQ(command.size(), 2U);
    EXPECT_EQ(command.at("type"), "get_tree");
    // "get_tree-" is 9 characters and the unique part 36, together 45.
    EXPECT_EQ(command.at("id").get<std::string>().size(), 45U);
    // Two builds of the same command must differ in id, or concurrent calls would answer each
    // other.
    EXPECT_NE(build_official_command("get_tree", nullptr).at("id"), command.at("id"));
    auto own = build_official_command("fork", {{"type", "x"}, {"id", "y"}, {"entryId", "e"}});
    EXPECT_EQ(own.at("type"), "fork");
    EXPECT_TRUE(own.at("id").get<std::string>().starts_with("fork-"));
    EXPECT_EQ(own.at("entryId"), "e");
    // Parameters that are not an object cannot be merged into the command and are dropped, leaving
    // type and id.
    EXPECT_EQ(build_official_command("new_session", json::array({1})).size(), 2U);

    // Only the boolean true counts as success: the text "true" and an absent member are both
    // rejections. The command is named in the message when it is text and left out when it is not,
    // as with the number 3.
    std::pair<json, std::string> const replies[] = {
        {{{"success", true}}, ""},
        {{{"success", "true"}, {"command", "fork"}}, "Pi rejected official RPC command: fork"},
        {{{"success", false}, {"command", 3}}, "Pi rejected official RPC command"},
        {{{"command", "get_tree"}, {"error", "x"}}, "Pi rejected official RPC command: get_tree"},
    };
    for (auto const& [reply, error] : replies) {
        auto checked = check_official_rpc_response(reply);
        if (error.empty()) {
            EXPECT_TRUE(checked);
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().kind(), AppErrorKind::RuntimeUnavailable);
            EXPECT_EQ(checked.error().message(), error);
        }
    }
}

// A write can block as well as a reply. The request's limit has to cover the write, and a child
// that no longer reads must not keep the supervisor from ending it.
TEST_F(SupervisorTest, AWriteToAChildThatStoppedReadingFailsWithinTheRequestsTimeOut)
{
    script({{"stopReadingStdin", "afterReady"}});
    ASSERT_TRUE(launch());
    auto started = std::chrono::steady_clock::now();
    // Four MiB is far more than the pipe takes while nobody reads, so the write cannot finish.
    auto stuck = run(send_runtime_rpc(*supervisor_, key(), {RuntimeRpcCommandKind::Prompt, "prompt-big", std::string(4 << 20, 'x')},
                                      300ms, std::nullopt));
    ASSERT_FALSE(stuck);
    // Io and not Timeout: it was the write that failed, and no reply was being waited for.
    EXPECT_EQ(stuck.error().kind(), AppErrorKind::Io);
    EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(2s));
    EXPECT_TRUE(run(stop_runtime_process(*supervisor_, key()))) << "the stuck child is still ended";
}

// One steer sets off four output lines and then the host's exit, so the whole life of an event
// channel is seen by a single subscriber.
TEST_F(SupervisorTest, EventsCarryTheSessionRunAndSequenceAndTheChannelClosesAfterSelfExit)
{
    script(on_steer({{"after", {"[1,2]", agent_start, R"({"type":"message_update","data":{"token":"t"}})", agent_end}},
                     {"exit", true}}));
    ASSERT_TRUE(launch());
    auto receiver = subscribe_runtime_events(*supervisor_, key());
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(run(write_rpc_command(*supervisor_, key(), steer_command, std::nullopt, 5s)));
    // The receiver is taken by value, so the coroutine's own frame keeps it alive across the
    // waits.
    auto collect = [](RuntimeEventReceiver receiver) -> boost::asio::awaitable<std::vector<RuntimeEventEnvelope>> {
        std::vector<RuntimeEventEnvelope> seen;
        while (auto next = co_await receiver.receive())
            seen.push_back(std::move(*next));
        co_return seen;
    };
    // Ends only when the reader closes the event channel at the end of the output.
    auto events = run(collect(std::move(*receiver)));
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[0].event_type, "agent_start");
    EXPECT_EQ(events[0].sequence, 2U) << "the bare array used up sequence 1";
    EXPECT_EQ(events[1].kind, RuntimeEventKind::Message);
    EXPECT_EQ(events[1].payload.at("data").at("token"), "t");
    // The four lines take the sequences 1 to 4. The array is not routed as an event, so three
    // events arrive, numbered 2, 3 and 4.
    EXPECT_EQ(events[2].sequence, 4U);
    for (auto const& event : events) {
        EXPECT_EQ(event.chat_session_id, "chat-1");
        // The steer named no run, so the frames carry the id from the launch.
        EXPECT_EQ(event.run_id, "bootstrap");
        EXPECT_EQ(event.event_id.size(), 36U);
        EXPECT_TRUE(event.emitted_at.ends_with("+00:00")) << event.emitted_at;
    }
    auto stale = entry(key());
    EXPECT_EQ(stale->state(), RuntimeSessionState::Stopped);
    EXPECT_TRUE(is_runtime_process_running(*supervisor_, key())) << "the entry stays registered";
    // Subscribing to an ended process still succeeds; the end shows in the first receive, not in
    // the subscription.
    auto late = subscribe_runtime_events(*supervisor_, key());
    ASSERT_TRUE(late);
    EXPECT_FALSE(run(late->receive())) << "a subscriber after the end learns at once that the events ended";
}

// A frame belongs to the turn that wrote it: a run named while a turn is open (the next run's
// prompt, written as a stopped turn ends) takes the frames from that turn's settling on, or from
// the next turn's start.
TEST_F(SupervisorTest, FramesBelongToTheTurnThatWroteThem)
{
    std::string const update = R"({"type":"message_update"})";
    // The 50 ms delay puts the frames after the command's own reply, so the new run is already
    // named when they are read. That is the situation in which a frame could be given to the wrong
    // run.
    script({{"commands",
             {{"prompt", {{"after", {agent_start, update}}}},
              {"steer", {{"after", {update, agent_end, agent_settled, update, agent_start, update}}, {"afterDelayMs", 50}}},
              {"follow_up", {{"after", {agent_end, agent_start, update}}, {"afterDelayMs", 50}}}}}});
    ASSERT_TRUE(launch());
    auto receiver = subscribe_runtime_events(*supervisor_, key());
    ASSERT_TRUE(receiver);
    // Stops early when the channel closes, so a shortfall appears as a failed comparison of what
    // did arrive.
    auto take = [&](std::size_t count) {
        std::vector<std::pair<std::string, std::string>> seen;
        while (seen.size() < count) {
            auto next = run(receiver->receive());
            if (!next)
                break;
            seen.emplace_back(next->event_type, next->run_id);
        }
        return seen;
    };
    using Seen = std::vector<std::pair<std::string, std::string>>;
    ASSERT_TRUE(run(send_runtime_rpc(*supervisor_, key(), {RuntimeRpcCommandKind::Prompt, "p-1", "go"}, 5s, "run-1")));
    EXPECT_EQ(take(2), (Seen{{"agent_start", "run-1"}, {"message_update", "run-1"}}));
    ASSERT_TRUE(run(send_runtime_rpc(*supervisor_, key(), {RuntimeRpcCommandKind::Steer, "s-1", "next"}, 5s, "run-2")));
    // Naming run-2 does not move the open turn's frames: the first three, up to and including
    // agent_settled, stay with run-1. The update right after the settling is already run-2's,
    // before any new agent_start.
    EXPECT_EQ(take(6), (Seen{{"message_update", "run-1"},
                             {"agent_end", "run-1"},
                             {"agent_settled", "run-1"},
                             {"message_update", "run-2"},
                             {"agent_start", "run-2"},
                             {"message_update", "run-2"}}));
    // A turn whose settling never came: the next turn's start is the named run's.
    ASSERT_TRUE(run(send_runtime_rpc(*supervisor_, key(), {RuntimeRpcCommandKind::FollowUp, "f-1", "more"}, 5s, "run-3")));
    // There is no agent_settled here, so agent_end still belongs to run-2 and the switch happens
    // at agent_start.
    EXPECT_EQ(take(3), (Seen{{"agent_end", "run-2"}, {"agent_start", "run-3"}, {"message_update", "run-3"}}));
}

// A subscriber that falls behind holds the output reader back instead of losing events: the
// child's pipe holds the rest meanwhile, and every event then reaches it, in order, before the
// channel closes.
TEST_F(SupervisorTest, ASubscriberThatFallsBehindStillGetsEveryEventInOrder)
{
    // More than the channel holds, and few enough that the rest fits the smallest pipe: the host
    // writes them all and ends while the reader waits.
    std::size_t const count = event_channel_capacity + 64;
    // Each line carries its own number, so a lost, repeated or swapped event shows up at the place
    // where it happened.
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i)
        lines.push_back(R"({"type":"message_update","n":)" + std::to_string(i) + "}");
    script(on_steer({{"after", lines}, {"exit", true}}));
    ASSERT_TRUE(launch());
    auto receiver = subscribe_runtime_events(*supervisor_, key());
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(run(write_rpc_command(*supervisor_, key(), steer_command, std::nullopt, 5s)));
    // Nothing has been received yet at this point, so the child can only have finished if the pipe
    // took what the channel could not.
    EXPECT_TRUE(eventually([&] { return process_gone(pid(key())); })) << "the host wrote every line and ended";
    // The process is gone but its output is not read to the end, so the session must not be called
    // stopped yet.
    EXPECT_NE(entry(key())->state(), RuntimeSessionState::Stopped) << "the reader waits for the subscriber";
    std::size_t seen = 0;
    while (auto next = run(receiver->receive())) {
        ASSERT_LT(seen, count);
        // The payload counts from 0 and the sequence from 1, hence the one added below.
        EXPECT_EQ(next->payload.at("n"), seen);
        EXPECT_EQ(next->sequence, seen + 1);
        ++seen;
    }
    EXPECT_EQ(seen, count);
    EXPECT_EQ(entry(key())->state(), RuntimeSessionState::Stopped);
}

// A subscriber that lets go stops nobody else's events: whichever of three lets go, and whenever,
// the others still get every event in order.
TEST_F(SupervisorTest, ASubscriberThatLetsGoLeavesTheOthersEveryEvent)
{
    // Covers the first, middle and last subscriber leaving midway, and the first leaving before
    // any event at all.
    struct Case {
        std::size_t gone;  // which subscriber lets go
        std::size_t after; // after how many events
    };
    std::size_t constexpr subscribers = 3;
    std::size_t constexpr count = 20;
    std::vector<std::uint64_t> every(count);
    std::iota(every.begin(), every.end(), 1U);
    for (auto const c : {Case{0, 0}, Case{0, 7}, Case{1, 7}, Case{2, 7}}) {
        SCOPED_TRACE(::testing::Message() << "subscriber " << c.gone << " after " << c.after);
        // Room for 40 events while 20 are sent. Nobody reads until the channel is closed, so a
        // smaller capacity could leave a send waiting for a reader on this same thread.
        RuntimeEventChannel channel(runtime_, 2 * count);
        // Optional, so that one receiver can be destroyed while the others stay in their places.
        std::vector<std::optional<RuntimeEventReceiver>> receivers;
        for (std::size_t i = 0; i < subscribers; ++i)
            receivers.emplace_back(channel.subscribe());
        for (std::uint64_t n = 1; n <= count; ++n) {
            // With after = 7 the receiver goes just before event 8 is sent; with after = 0 it goes
            // before event 1.
            if (n == c.after + 1)
                receivers[c.gone].reset();
            RuntimeEventEnvelope event;
            event.sequence = n;
            run(channel.send(std::move(event)));
        }
        // Closing comes before the reading on purpose: events already in the channel must still be
        // delivered, and only then does a receive come back empty and end the loop below.
        channel.close();
        for (std::size_t i = 0; i < subscribers; ++i) {
            if (i == c.gone)
                continue;
            std::vector<std::uint64_t> seen;
            while (auto next = run(receivers[i]->receive()))
                seen.push_back(next->sequence);
            EXPECT_EQ(seen, every) << "subscriber " << i;
        }
    }
}

// Tries three kinds of line that must be refused: text that is not JSON, an object with a
// forbidden member name, and very deeply nested arrays. Any of them ends the output reader, and
// with it the child.
TEST_F(SupervisorTest, BadOutputEndsTheReaderAndTheTree)
{
    for (auto const* line : {"plain text", R"({"type":"message_update","apiKey":"k"})", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
                                                                                     "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
                                                                                     "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1"}) {
        SCOPED_TRACE(line);
        // The good frame behind the bad line is the probe: if the reader went on, agent_start
        // would arrive as an event.
        script(on_steer({{"after", {line, agent_start}}}));
        ASSERT_TRUE(launch());
        auto receiver = subscribe_runtime_events(*supervisor_, key());
        ASSERT_TRUE(receiver);
        ASSERT_TRUE(run(write_rpc_command(*supervisor_, key(), steer_command, std::nullopt, 5s)));
        EXPECT_FALSE(run(receiver->receive())) << "nothing after the refused line is routed; the events end";
        auto process = entry(key());
        // The events can end a moment before the state changes, so the state is waited for. The
        // child's end is then checked without waiting, as Stopped has to imply it.
        EXPECT_TRUE(eventually([&] { return process->state() == RuntimeSessionState::Stopped; }));
        EXPECT_TRUE(process_gone(process->child()->pid()));
        // Takes the entry out of the table, so the next line starts with a new child and its own
        // script.
        ASSERT_TRUE(run(stop_runtime_process(*supervisor_, key())));
    }
}

// One read can hold a refused line beside good ones. The lines before it are routed, a request
// the refused line answers fails at once in words naming why, the cause is logged, and then the
// reader and the tree end; nothing after the refused line is routed.
TEST_F(SupervisorTest, TheLinesBeforeARefusedOneAreRoutedAndTheRequestItAnswersFailsNamingWhy)
{
    // The host puts the request's id in place of $ID; without it the reply would match no waiting
    // request.
    std::string const reply = R"({"type":"response","id":"$ID","command":"get_entries","success":true,"data":{"n":1}})";
    // The same reply without its last brace. It still shows which request it answers, and that is
    // what lets the request fail at once.
    std::string const cut_reply = R"({"type":"response","id":"$ID","command":"get_entries","success":true,"data":{"n":1})";
    std::string const secret_reply = R"({"type":"response","id":"$ID","command":"get_entries","success":true,"apiKey":"sk-live-1"})";
    std::string const read_failure = "agent runtime reply could not be read: ";
    struct Row {
        char const* name;
        std::vector<std::string> chunks; // each one write of the host
        std::vector<std::string> events; // the types routed before the events end
        std::optional<std::string> error; // none: the request gets its reply
    };
    // The split at 40 falls right after "command": in the reply, so $ID stays whole in the first
    // chunk. In the cut reply, with entries-1 filled in, there are 89 characters, so the parser
    // meets the end at column 90.
    Row const rows[] = {
        {"an event and a reply, then a bad line, in one read", {agent_start + "\n" + reply + "\nnot json\n"}, {"agent_start"}, {}},
        {"a reply split across reads, then a bad line", {reply.substr(0, 40), reply.substr(40) + "\n{\"type\":\n"}, {}, {}},
        {"a bad reply, then an event, in one read", {cut_reply + "\n" + agent_start + "\n"}, {},
         read_failure + "syntax error while parsing object - unexpected end of input; expected '}' at line 1 column 90"},
        {"a reply with a secret-named member", {secret_reply + "\n"}, {},
         read_failure + "host bridge protocol envelope contains forbidden secret field: apiKey"},
    };
    char hash = 'a';
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Made anew for each row, so the count of warnings below covers this row alone.
        tarvex::testing::CaptureLog log;
        // The pause between chunks makes the split reply arrive in two reads; a row with one chunk
        // arrives as a single write.
        script({{"commands", {{"get_entries", {{"chunks", row.chunks}, {"chunkDelayMs", 100}}}}}});
        auto const process_key = key("chat-1", hash++);
        ASSERT_TRUE(launch(process_key, config()));
        auto receiver = subscribe_runtime_events(*supervisor_, process_key);
        ASSERT_TRUE(receiver);
        auto const sent = std::chrono::steady_clock::now();
        auto answer = run(send_official_rpc_command(*supervisor_, process_key, std::nullopt,
                                                    {{"type", "get_entries"}, {"id", "entries-1"}}, 20s));
        EXPECT_LT(std::chrono::steady_clock::now() - sent, tarvex::test::time_net(5s)) << "at once, not at the time-out";
        // Even a reply that could not be read comes back as a reply, with success false and the
        // reason in its error member. It does not turn into an error of the call.
        ASSERT_TRUE(answer) << answer.error().message();
        if (row.error) {
            EXPECT_EQ(answer->at("success"), false);
            EXPECT_EQ(answer->value("error", ""), *row.error);
            EXPECT_EQ(answer->at("id"), "entries-1");
        } else {
            EXPECT_EQ(answer->at("success"), true);
            EXPECT_EQ(answer->at("data"), json({{"n", 1}}));
        }
        std::vector<std::string> routed;
        // Runs until the channel closes, so an event routed after the refused line would be
        // collected too and fail the comparison.
        while (auto next = run(receiver->receive()))
            routed.push_back(next->event_type);
        EXPECT_EQ(routed, row.events);
        auto process = entry(process_key);
        EXPECT_TRUE(eventually([&] { return process->state() == RuntimeSessionState::Stopped; }));
        EXPECT_TRUE(eventually([&] { return process_gone(process->child()->pid()); }));

        std::vector<tarvex::testing::CapturedEvent> warnings;
        for (auto& event : log.with_target("tarvex::agent_runtime::supervisor"))
            if (event.level == log::Level::Warn)
                warnings.push_back(std::move(event));
        // Exactly one: the refused line is reported once, and the end of the reader and the child
        // it causes adds no second warning.
        ASSERT_EQ(warnings.size(), 1U);
        EXPECT_FALSE(warnings[0].fields["error"].empty()) << "the cause is named";
        // The logged cause may name the forbidden member but must not carry its value, in
        // whichever field it might land.
        for (auto const& [name, value] : warnings[0].fields)
            EXPECT_EQ(value.find("sk-live-1"), std::string::npos) << name;
    }

    // The readiness reply, then a bad line: the launch is proven ready, and the end that follows
    // stands.
    std::string const ready = R"({"type":"response","id":"$ID","command":"get_state","success":true,"data":{"sessionId":"s"}})";
    // Both lines go out in one write. The launch is already answered by the first when the second
    // ends the reader, so the launch succeeds although the process stops right afterwards.
    script({{"commands", {{"get_state", {{"chunks", {ready + "\nnot json\n"}}}}}}});
    auto const process_key = key("chat-1", hash++);
    auto launched = launch(process_key, config());
    ASSERT_TRUE(launched) << launched.error().message();
    auto process = entry(process_key);
    EXPECT_TRUE(eventually([&] { return process->ended() && process->state() == RuntimeSessionState::Stopped; }));
    EXPECT_FALSE(is_runtime_process_ready(*supervisor_, process_key));
}

// The reader must end the process it belongs to, not whatever the table holds under its key by
// then.
TEST_F(SupervisorTest, AFailingReaderEndsItsOwnChildNotANewerOneUnderTheSameKey)
{
    script(on_steer({{"after", {"not json"}}}));
    script(json::object(), "chat-2");
    ASSERT_TRUE(launch());
    // Taken before the table is changed below; afterwards the key no longer leads to this process.
    auto older = entry(key());
    ASSERT_TRUE(launch(key("chat-2"), config()));
    auto newer = entry(key("chat-2"));
    // The newer process now stands under the older one's key too; then the older one's output fails.
    supervisor_->insert(key(), newer);
    // Written straight to the older child, because a command sent by key would now go to the newer
    // one.
    ASSERT_TRUE(run(older->child()->write(R"({"type":"steer","id":"steer-1","message":"go"})" "\n", 5s)));
    EXPECT_TRUE(eventually([&] { return older->state() == RuntimeSessionState::Stopped; }));
    EXPECT_TRUE(process_gone(older->child()->pid()));
    EXPECT_FALSE(process_gone(newer->child()->pid()));
    // Neither the child nor the state of the newer process may be touched by the other's failure.
    EXPECT_EQ(newer->state(), RuntimeSessionState::Idle);
}

TEST_F(SupervisorTest, AnOversizedLineIsReportedAndTheRunGoesOn)
{
    // The limit's worth of text plus two quotes, so two bytes over the limit. A line that is too
    // long is skipped, unlike a malformed one, which ends the reader.
    std::string const oversized = "\"" + std::string(max_rpc_frame_bytes, 'x') + "\"";
    auto behaviour = on_steer({{"after", {agent_start, oversized, R"({"type":"b"})"}}});
    // Two of the four lines carry something secret. The harmless ones around them show that
    // redaction replaces whole lines and leaves their neighbours alone.
    behaviour["stderr"] = {"starting", "Authorization: Bearer sk-1", "token=" + control_token, "done"};
    script(behaviour);
    ASSERT_TRUE(launch());
    auto receiver = subscribe_runtime_events(*supervisor_, key());
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(run(write_rpc_command(*supervisor_, key(), steer_command, std::nullopt, 5s)));
    std::vector<std::string> types;
    for (int i = 0; i < 3; ++i) {
        auto next = run(receiver->receive());
        ASSERT_TRUE(next);
        types.push_back(next->event_type);
        if (next->event_type == "frame_truncated") {
            // The event stands in the place of the skipped line and tells the subscriber the
            // limit, not the content.
            EXPECT_EQ(next->payload.at("maxFrameBytes"), max_rpc_frame_bytes);
            EXPECT_EQ(next->payload.at("truncated"), true);
            EXPECT_EQ(next->kind, RuntimeEventKind::Other);
        }
    }
    EXPECT_EQ(types, (std::vector<std::string>{"agent_start", "frame_truncated", "b"}));
    auto process = entry(key());
    EXPECT_EQ(process->state(), RuntimeSessionState::Streaming) << "agent_start, and the run goes on";
    // The host's error output comes through a different stream than the events, so having all
    // events does not mean it has been read. "done" is its last line.
    EXPECT_TRUE(eventually([&] { return process->diagnostics.contents().find("done") != std::string::npos; }));
    auto diagnostics = process->diagnostics.contents();
    EXPECT_NE(diagnostics.find("starting\n[redacted diagnostic]\n[redacted diagnostic]\ndone\n"), std::string::npos) << diagnostics;
    // 8388608 is 8 MiB, the frame limit. The skip is noted in the same diagnostics that hold the
    // host's own error output.
    EXPECT_NE(diagnostics.find("[agent runtime skipped an oversized RPC frame (>8388608 bytes); the run continues]\n"), std::string::npos);
    EXPECT_EQ(diagnostics.find(control_token), std::string::npos);
}

// One abort and what it has to leave behind. The result has three forms: true when the session
// stopped by itself, false when the process tree had to be ended, and none when the abort failed
// with the given error.
struct AbortCase {
    char const* name;
    json abort_plan;
    bool prompt_first; // the session is streaming when the abort is sent
    std::chrono::milliseconds timeout;
    std::optional<bool> stopped_on_request; // none: an error
    std::string error;
    RuntimeSessionState state;
    bool child_gone;
};

TEST_F(SupervisorTest, AbortOutcomes)
{
    // The reply alone is enough for an idle session; a streaming one must also settle within the
    // limit or see its output end. A reply that is not a true success is an error, and the child
    // is ended then as well.
    AbortCase const cases[] = {
        {"idle accepted", json::object(), false, 5000ms, true, "", RuntimeSessionState::Idle, false},
        {"streaming then settled", {{"after", {agent_end, agent_settled}}, {"afterDelayMs", 100}}, true, 5000ms, true, "",
         RuntimeSessionState::Idle, false},
        // The runtime takes the next prompt only once the turn has settled.
        {"streaming, ended but never settled", {{"after", {agent_end}}, {"afterDelayMs", 100}}, true, 400ms, false, "",
         RuntimeSessionState::Stopped, true},
        {"streaming without end", json::object(), true, 400ms, false, "", RuntimeSessionState::Stopped, true},
        {"output ends after acceptance", {{"exit", true}}, true, 5000ms, true, "", RuntimeSessionState::Stopped, true},
        {"no reply", {{"mode", "ignore"}}, false, 300ms, false, "", RuntimeSessionState::Stopped, true},
        {"success as text", {{"reply", {{"success", "true"}}}}, false, 5000ms, std::nullopt, "agent runtime rejected abort",
         RuntimeSessionState::Stopped, true},
        {"rejected", {{"mode", "reject"}}, false, 5000ms, std::nullopt, "agent runtime rejected abort", RuntimeSessionState::Stopped, true},
    };
    char hash = 'a';
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        script({{"commands", {{"abort", c.abort_plan}}}});
        auto process_key = key("chat-1", hash++);
        ASSERT_TRUE(launch(process_key, config()));
        if (c.prompt_first) {
            // Only written, without waiting for a reply: the write itself marks the session
            // streaming and names run-1.
            ASSERT_TRUE(run(write_rpc_command(*supervisor_, process_key, {RuntimeRpcCommandKind::Prompt, "prompt-1", "go"}, "run-1", 1s)));
        }
        // Kept from before the abort, so the checks below follow this very process.
        auto process = entry(process_key);
        auto aborted = run(request_runtime_abort(*supervisor_, process_key, "abort-" + std::string(36, '0'), c.timeout));
        if (c.stopped_on_request) {
            ASSERT_TRUE(aborted) << aborted.error().message();
            EXPECT_EQ(*aborted, *c.stopped_on_request);
        } else {
            ASSERT_FALSE(aborted);
            EXPECT_EQ(aborted.error().message(), c.error);
        }
        // Waited for, because when the host exits by itself the reader may mark the end slightly
        // after the abort has returned.
        EXPECT_TRUE(eventually([&] { return process->state() == c.state; }));
        if (c.child_gone) {
            EXPECT_TRUE(eventually([&] { return process_gone(process->child()->pid()); }));
        } else {
            // The abort has done all it does: a child it left running still answers.
            auto state = run(send_runtime_rpc(*supervisor_, process_key, {RuntimeRpcCommandKind::GetState, "alive", {}}, 5s,
                                              std::nullopt));
            ASSERT_TRUE(state) << state.error().message();
            EXPECT_EQ(state->at("success"), true);
            EXPECT_FALSE(process_gone(process->child()->pid()));
        }
        EXPECT_EQ(process->current_run_id(), c.prompt_first ? "run-1" : "bootstrap") << "the abort names no run";
    }
}

// The exit during a long reply: the abort is accepted and the turn's closing frame, past the
// frame limit, is cut. It still ends the turn, so the exit does not wait out its 5 s.
TEST_F(SupervisorTest, ExitDuringALongReplyEndsAtItsCutClosingFrame)
{
    // The content alone is 4096 bytes past the limit, so the frame is cut wherever its other
    // members fall. Its type stands at the front, within the part that is kept.
    std::string const long_end = R"({"type":"agent_end","messages":[{"role":"assistant","content":")" +
                                 std::string(max_rpc_frame_bytes + 4096, 'x') + R"("}]})";
    script({{"commands", {{"abort", {{"after", {long_end, R"({"type":"agent_settled"})"}}, {"afterDelayMs", 100}}}}}});
    ASSERT_TRUE(launch());
    // Makes the session streaming; an idle one would be done at the accepted reply and the cut
    // frame would not matter.
    ASSERT_TRUE(run(write_rpc_command(*supervisor_, key(), {RuntimeRpcCommandKind::Prompt, "prompt-1", "go"}, "run-1", 1s)));
    auto process = entry(key());
    auto started = std::chrono::steady_clock::now();
    auto aborted = run(request_runtime_abort(*supervisor_, key(), "shutdown-1", 5s));
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(aborted) << aborted.error().message();
    EXPECT_TRUE(*aborted) << "the turn ended on request, not by the tree's end";
    EXPECT_EQ(process->state(), RuntimeSessionState::Idle);
    EXPECT_LT(elapsed, tarvex::test::time_net(2s));
    EXPECT_FALSE(process_gone(process->child()->pid()));
    started = std::chrono::steady_clock::now();
    // The session is idle by now, so the shutdown has no turn to wait for and should also finish
    // well inside its 5 s.
    EXPECT_TRUE(run(shutdown_runtime_processes(*supervisor_, 5s)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(2s));
}

// A reply past the frame limit answers its request as failed when the cut is read, not at the
// request's time-out.
TEST_F(SupervisorTest, AReplyPastTheFrameLimitFailsItsRequestAtOnce)
{
    // The padding alone fills the frame limit, so the reply as a whole is certain to pass it.
    script({{"commands", {{"get_messages", {{"reply", {{"padding", std::string(max_rpc_frame_bytes, 'x')}}}}}}}});
    ASSERT_TRUE(launch());
    auto started = std::chrono::steady_clock::now();
    auto reply = run(call_official_command(*supervisor_, key(), std::nullopt, "get_messages", json::object()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(3s)) << "well before the 20 s time-out";
    // The waiting request gets a reply made in place of the cut one, with success false. It keeps
    // the command's name, which the acceptance check below puts in its message.
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->at("success"), false);
    EXPECT_EQ(reply->at("error"), "agent runtime reply exceeded the frame limit (>8388608 bytes)");
    auto checked = check_official_rpc_response(*reply);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "Pi rejected official RPC command: get_messages");
    auto state = run(send_runtime_rpc(*supervisor_, key(), {RuntimeRpcCommandKind::GetState, "state-1", {}}, 5s, std::nullopt));
    EXPECT_TRUE(state && state->at("success") == true) << "the channel goes on";
}

TEST_F(SupervisorTest, AbortReplyIsAwaitedAtMostTwoSeconds)
{
    // 2.6 s lies between the 2 s allowed for the reply and the caller's 5 s, so the outcome shows
    // which of the two limits applied.
    script({{"commands", {{"abort", {{"delayMs", 2600}}}}}});
    ASSERT_TRUE(launch());
    auto started = std::chrono::steady_clock::now();
    auto aborted = run(request_runtime_abort(*supervisor_, key(), "abort-late", 5s));
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(aborted);
    EXPECT_FALSE(*aborted) << "the reply at 2.6 s was not awaited: the tree was ended";
    // The lower bound shows that the reply was really waited for; it lies 100 ms under the 2 s to
    // allow for timer differences.
    EXPECT_GE(elapsed, 1900ms);
    EXPECT_LT(elapsed, tarvex::test::time_net(4500ms)) << "well before the caller's 5 s";
}

TEST_F(SupervisorTest, AbortWithoutTransportOrEntry)
{
    // An entry with no child at all. It is put into the table by hand, since a launch would give
    // it one.
    auto bare = std::make_shared<RuntimeProcess>(runtime_, key(), nullptr);
    supervisor_->insert(key(), bare);
    // Being registered is not enough: without a child the entry does not count as running.
    EXPECT_FALSE(is_runtime_process_running(*supervisor_, key()));
    auto aborted = run(request_runtime_abort(*supervisor_, key(), "abort-1", 1s));
    ASSERT_FALSE(aborted);
    EXPECT_EQ(aborted.error().message(), "registered process has no owned RPC transport");
    // The abort fails, yet the entry is still marked stopped, so it does not go on looking usable.
    EXPECT_EQ(bare->state(), RuntimeSessionState::Stopped);

    auto missing = run(request_runtime_abort(*supervisor_, key("none"), "abort-2", 1s));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), no_reusable_runtime_text);
}

// Follows one process through two overlapping kills, a change of identity after its end and its
// removal. The order matters: a kill keeps the entry, so the identity can still be changed, while
// a stop takes it away.
TEST_F(SupervisorTest, KillTwiceStopAndIdentity)
{
    script(json::object());
    ASSERT_TRUE(launch());
    auto const child_pid = pid(key());
    // The spawned coroutines refer to this key, so it has to outlive both futures.
    auto const process_key = key();
    auto kill = [&] {
        return boost::asio::co_spawn(runtime_.io(), kill_runtime_process_tree(*supervisor_, process_key), boost::asio::use_future);
    };
    // Both are started before either is awaited, so the second meets a kill that may still be
    // under way. Both have to succeed.
    auto first = kill();
    auto second = kill();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_TRUE(process_gone(child_pid));
    EXPECT_EQ(entry(key())->state(), RuntimeSessionState::Stopped);
    EXPECT_TRUE(run(kill_runtime_process_tree(*supervisor_, key()))) << "an exited child is only marked stopped";

    auto identity = update_runtime_session_identity(*supervisor_, key(), "s-2", " /f.jsonl ");
    ASSERT_TRUE(identity);
    // The values are stored as given, blanks included; only the test for emptiness ignores them.
    EXPECT_EQ(identity->session_file, " /f.jsonl ");
    EXPECT_EQ(identity->state, RuntimeSessionState::Stopped);
    auto blank = update_runtime_session_identity(*supervisor_, key(), "s-3", "  ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "runtime session identity must not be empty");
    // The refused call must change nothing, not even the session id, which was valid by itself.
    EXPECT_EQ(entry(key())->binding().runtime_session_id, "s-2");

    EXPECT_TRUE(run(stop_runtime_process(*supervisor_, key())));
    EXPECT_FALSE(is_runtime_process_running(*supervisor_, key()));
    EXPECT_TRUE(run(stop_runtime_process(*supervisor_, key()))) << "stopping an unknown key succeeds";
    // Stopping an unknown key is a success, but killing one is an error; callers cannot treat the
    // two alike.
    auto none = run(kill_runtime_process_tree(*supervisor_, key()));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), no_reusable_runtime_text);
    EXPECT_FALSE(subscribe_runtime_events(*supervisor_, key()));
    EXPECT_FALSE(update_runtime_session_identity(*supervisor_, key(), "a", "b"));
}

// The grandchild runs in a session of its own, so a signal to the child's process group would not
// reach it. The stop has to find it through the process tree.
TEST_F(SupervisorTest, StopEndsTheWholeTreeWithTheSetsidGrandchild)
{
    script({{"grandchild", true}});
    ASSERT_TRUE(launch());
    // The launch does not wait for the grandchild; the file is the sign that it has been started.
    ASSERT_TRUE(eventually([&] { return fs::exists(cwd() / "grandchild.pid"); }));
    // Starts at 0 so that an unreadable file fails the next check and does not lead to a test on a
    // meaningless pid.
    int grandchild = 0;
    std::ifstream(cwd() / "grandchild.pid") >> grandchild;
    ASSERT_GT(grandchild, 0);
    ASSERT_FALSE(process_gone(grandchild));
    auto const child_pid = pid(key());
    ASSERT_TRUE(run(stop_runtime_process(*supervisor_, key())));
    EXPECT_TRUE(process_gone(child_pid));
    // Waited for, unlike the child: the grandchild is not the supervisor's own child, so its last
    // moment is not awaited by the stop.
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

// Three entries in different conditions are shut down together: one that ignores its abort and has
// to be killed after the 300 ms, one that is idle, and one whose host has already exited.
TEST_F(SupervisorTest, ShutdownEndsBusyIdleAndExitedEntriesAndEmptiesTheTable)
{
    script({{"commands", {{"abort", {{"mode", "ignore"}}}}}}, "busy");
    script(json::object(), "idle");
    script({{"exitAfterMs", 200}}, "exited");
    std::vector<int> pids;
    for (auto const* session : {"busy", "idle", "exited"}) {
        ASSERT_TRUE(launch(key(session), config()));
        // Noted now, because the shutdown empties the table the pids are read from.
        pids.push_back(pid(key(session)));
    }
    ASSERT_TRUE(run(write_rpc_command(*supervisor_, key("busy"), {RuntimeRpcCommandKind::Prompt, "prompt-1", "go"}, "run-1", 1s)));
    // The exited host must be known as stopped before the shutdown, or it would be just another
    // running entry.
    ASSERT_TRUE(eventually([&] { return entry(key("exited"))->state() == RuntimeSessionState::Stopped; }));
    // One lock for each key launched. They must go with the entries, or the count would grow with
    // each session.
    EXPECT_EQ(supervisor_->launch_lock_count(), 3U);

    auto shut = run(shutdown_runtime_processes(*supervisor_, 300ms));
    EXPECT_TRUE(shut) << shut.error().message();
    EXPECT_TRUE(supervisor_->keys().empty());
    EXPECT_EQ(supervisor_->launch_lock_count(), 0U);
    for (auto child_pid : pids)
        EXPECT_TRUE(process_gone(child_pid)) << child_pid;
}

// The supervisor here lives in a separate launcher program, so that it can be killed without
// ending the test. SIGKILL cannot be caught, so the launcher has no chance to clean up and its
// runtime child has to go without its help.
TEST_F(SupervisorTest, ChildsOfAProgramThatIsKilledDieWithIt)
{
    script(json::object());
    child::ChildSpec launch_setup;
    launch_setup.program = TARVEX_TEST_LAUNCHER;
    launch_setup.arguments = {TARVEX_TEST_NODE, TARVEX_TEST_FAKE_HOST, (dir_ / "data").string(), cwd().string()};
    // Piped because the launcher prints the pid of its runtime child there, the only way for this
    // test to learn it.
    launch_setup.standard_output = child::StreamMode::Pipe;
    auto launcher = platform::start_child(runtime_.io().get_executor(), launch_setup);
    ASSERT_TRUE(launcher) << launcher.error().message();
    auto line = run((*launcher)->read_line(child::OutputStream::Standard, 64));
    // Both layers are checked: the read may fail, or it may succeed with no line because the
    // output has ended.
    ASSERT_TRUE(line && *line) << "the launcher names its runtime child";
    int const runtime_pid = std::stoi(**line);
    ASSERT_FALSE(process_gone(runtime_pid));
    ::kill((*launcher)->pid(), SIGKILL);
    // Waited for, as the runtime child is not a child of this test and ends some time after its
    // launcher.
    EXPECT_TRUE(eventually([&] { return process_gone(runtime_pid); }));
    (void)run((*launcher)->wait());
}

} // namespace
} // namespace tarvex::agent_runtime
