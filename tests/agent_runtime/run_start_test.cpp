// Runs of a bound session against a stand-in runtime host: start, its refusals, the failures
// that settle a started run, cancel, extension-UI answers and a host that dies mid-run.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_runtime/run_control.hpp"
#include "agent_runtime/run_messages.hpp"
#include "agent_runtime/run_state.hpp"
#include "agent_runtime/session_runs.hpp"
#include "bound_session_fixture.hpp"
#include "core/broadcast.hpp"
#include "support/eventually.hpp"
#include "support/processes.hpp"

namespace tarvex::agent_runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RunStart : public test::BoundSessionFixture {
protected:
    RunStart() : BoundSessionFixture(TARVEX_FAKE_RUN_HOST) {}
    void SetUp() override
    {
        auto bound = bind(request());
        ASSERT_TRUE(bound) << bound.error().message();
        binding = *bound;
    }

    AgentRunRequest run_request(std::string prompt = "hi", std::string id = "1")
    {
        AgentRunRequest r;
        r.session_id = "s1";
        r.prompt = std::move(prompt);
        r.model_route = request().model_route;
        r.client_user_message_id = "user-" + id;
        r.client_assistant_message_id = "assistant-" + id;
        return r;
    }
    Result<AgentRunSummary> start(AgentRunRequest r) { return run(start_run(*agent, std::move(r))); }
    ActiveRun record(std::string const& id) { return run(agent->runs().find_with_text(id)).value_or(ActiveRun{}); }
    // Waits until the run leaves the active statuses.
    ActiveRun settled(std::string const& id)
    {
        if (!tarvex::testing::eventually([&] { return !is_unsettled_run_status(record(id).summary.status); }))
            ADD_FAILURE() << "run " << id << " did not settle";
        return record(id);
    }
    std::optional<std::string> text(std::string sql)
    {
        std::function<Result<std::optional<std::string>>(storage::Connection&)> query =
            [sql](storage::Connection& c) -> Result<std::optional<std::string>> {
            auto found = TRY(c.query_row(sql));
            if (!found)
                return std::optional<std::string>();
            auto const& value = found->at(0);
            if (auto const* number = std::get_if<std::int64_t>(&value))
                return std::to_string(*number);
            if (auto const* string = std::get_if<std::string>(&value))
                return *string;
            return std::optional<std::string>();
        };
        return *run(service.storage->read<std::optional<std::string>>(std::move(query)));
    }
    std::vector<json> commands_of(std::string const& type)
    {
        std::vector<json> found;
        for (auto const& entry : log_entries("command"))
            if (entry.at("command").at("type") == type)
                found.push_back(entry.at("command"));
        return found;
    }
    template <class Predicate>
    bool eventually(Predicate predicate)
    {
        return tarvex::testing::eventually(std::move(predicate));
    }
    // The run's time is up now, as if its time limit had passed.
    void expire(std::string const& id)
    {
        auto now_due = [](RunTable& runs, std::string id) -> asio::awaitable<void> {
            auto guard = co_await runs.lock().lock();
            if (auto* found = guard ? runs.find_unsettled_locked(id) : nullptr)
                found->deadline = RunClock::now();
        };
        run(now_due(agent->runs(), id));
    }
    // The text of the run's deltas as the page got them, in order.
    std::string page_text(std::string const& id) const
    {
        std::string page;
        for (auto const& [name, payload] : emitted("agent:event"))
            if (payload.at("executionId") == id && payload.at("event").value("deltaType", "") == "text_delta")
                page += payload.at("event").at("text").get<std::string>();
        return page;
    }

    AgentSessionBinding binding;
};

TEST_F(RunStart, APromptRunsToItsSettledAnswer)
{
    auto events = agent->agent_events().subscribe();
    auto started = start(run_request());
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(started->status, "running");
    EXPECT_EQ(started->runtime_session_id, binding.runtime_session_id);
    auto const id = started->execution_id;

    auto done = settled(id);
    EXPECT_EQ(done.summary.status, "completed");
    EXPECT_EQ(done.summary.usage->total_tokens, 15U);
    auto prompts = commands_of("prompt");
    ASSERT_EQ(prompts.size(), 1U);
    EXPECT_EQ(prompts[0].at("id"), "prompt-" + id);
    EXPECT_EQ(prompts[0].at("message"), "hi");

    EXPECT_EQ(text("SELECT content FROM chat_messages WHERE id = 'assistant-1'"), "Hello world");
    EXPECT_EQ(text("SELECT content FROM chat_messages WHERE id = 'user-1'"), "hi");
    EXPECT_EQ(text("SELECT agent_entry_id FROM chat_messages WHERE id = 'assistant-1'"), "entry-assistant");
    EXPECT_EQ(text("SELECT json_extract(metadata, '$.agentExecutionId') FROM chat_messages WHERE id = 'user-1'"), id);
    EXPECT_EQ(text("SELECT status FROM agent_runs"), "settled");
    EXPECT_EQ(text("SELECT json_extract(usage_json, '$.totalTokens') FROM agent_runs"), "15");
    EXPECT_EQ(text("SELECT status FROM agent_sessions"), "ready");
    EXPECT_EQ(text("SELECT status FROM chat_sessions WHERE id = 's1'"), "active");

    // The events in sequence order, ending with the settled one.
    std::vector<json> seen;
    while (seen.empty() || seen.back().at("event").at("kind") != "settled") {
        auto next = run(events.receive());
        ASSERT_TRUE(next);
        seen.push_back(*next);
    }
    for (std::size_t i = 1; i + 1 < seen.size(); ++i)
        EXPECT_LT(seen[i - 1].at("sequence"), seen[i].at("sequence"));
    EXPECT_EQ(seen.back().at("sequence"), 10000 + 1); // the one message that ended
}

TEST_F(RunStart, RefusedRequestsWriteAndSendNothing)
{
    auto with = [&](auto change) {
        auto r = run_request();
        change(r);
        return r;
    };
    struct Case {
        AgentRunRequest request;
        AppErrorKind kind;
        std::string text;
    };
    std::vector<Case> const cases = {
        {with([](auto& r) { r.prompt = " \n\u3000"; }), AppErrorKind::InvalidInput, "agent prompt must not be empty"},
        {with([](auto& r) { r.thinking_level = "High"; }), AppErrorKind::InvalidInput, "unsupported Pi thinking level"},
        {with([](auto& r) { r.file_references = {{"notes.txt", "notes.txt", "text/plain"}}; }),
         AppErrorKind::InvalidInput, "attached file path must be absolute"},
        {with([](auto& r) { r.model_route.model_id = "m2"; }), AppErrorKind::Validation,
         "agent run route or plugin snapshot differs from its binding"},
        {with([](auto& r) { r.permission_mode = config::ChatPermissionMode::Default; }), AppErrorKind::Validation,
         "agent run route or plugin snapshot differs from its binding"},
        {with([](auto& r) { r.session_id = "unbound"; }), AppErrorKind::RuntimeUnavailable,
         "agent session is not bound"},
    };
    for (auto const& one : cases) {
        auto refused = start(one.request);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), one.kind) << one.text;
        EXPECT_EQ(refused.error().message(), one.text);
    }
    EXPECT_EQ(text("SELECT COUNT(*) FROM agent_runs"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM chat_messages"), "0");
    EXPECT_TRUE(commands_of("prompt").empty());
}

TEST_F(RunStart, ThinkingLevelAndAttachedFilesReachTheRuntime)
{
    auto r = run_request();
    r.thinking_level = "disabled";
    r.file_references = {{"/data/a b.txt", "a\r\nb.txt", "text/plain"}, {"/data/c.png", "c.png", "image/png"}};
    auto started = start(r);
    ASSERT_TRUE(started) << started.error().message();
    settled(started->execution_id);
    auto levels = commands_of("set_thinking_level");
    ASSERT_EQ(levels.size(), 1U);
    EXPECT_EQ(levels[0].at("level"), "off");
    EXPECT_EQ(commands_of("prompt").at(0).at("message"),
              "hi\n\nAttached local files:\n- a  b.txt: /data/a b.txt (text/plain)\n- c.png: /data/c.png (image/png)\n");
    EXPECT_EQ(text("SELECT content FROM chat_messages WHERE id = 'user-1'"), "hi");
}

TEST_F(RunStart, ARefusedStartSettlesItsRun)
{
    struct Case {
        json behaviour;
        std::optional<std::string> thinking;
        AppErrorKind kind;
        std::string stop_reason;
    };
    std::vector<Case> const cases = {
        {{{"rejectPrompt", true}}, std::nullopt, AppErrorKind::AgentStartFailed, "prompt_rejected"},
        {{{"rejectThinking", true}}, "low", AppErrorKind::RuntimeUnavailable, "thinking_level_failed"},
    };
    int n = 0;
    for (auto const& one : cases) {
        behave(one.behaviour);
        auto r = run_request("hi", std::to_string(n++));
        r.thinking_level = one.thinking;
        auto refused = start(r);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), one.kind);
        EXPECT_EQ(text("SELECT stop_reason FROM agent_runs WHERE user_message_id = '" + r.client_user_message_id + "'"),
                  one.stop_reason);
        EXPECT_EQ(text("SELECT error_category FROM agent_runs WHERE user_message_id = '" + r.client_user_message_id +
                       "'"),
                  "runtime_protocol");
        EXPECT_EQ(text("SELECT status FROM agent_sessions"), "ready");
    }
}

// A prompt the runtime refuses begins no turn: its session is idle again, and whatever the user
// does next finds it so. An exit sends no abort to it and does not wait for a turn's end.
TEST_F(RunStart, APromptTheRuntimeRefusedLeavesItsSessionIdle)
{
    enum class Next { Send, SwitchModel, Exit };
    struct Row {
        char const* name;
        Next next;
    };
    Row const rows[] = {
        {"another Send", Next::Send},
        {"a switch of model", Next::SwitchModel},
        {"the exit", Next::Exit},
    };
    int n = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // After the exit of the row before, the session binds again.
        ASSERT_TRUE(bind(request()));
        behave({{"rejectPrompt", true}});
        auto refused = start(run_request("hi", std::to_string(n++)));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), AppErrorKind::AgentStartFailed);
        auto session = run(agent->find_session("s1"));
        ASSERT_TRUE(session && *session);
        auto process = agent->supervisor()->find((*session)->process_key);
        ASSERT_TRUE(process);
        EXPECT_EQ((*process)->state(), RuntimeSessionState::Idle) << "no turn began";
        behave(json::object());
        auto const aborts = commands_of("abort").size();
        switch (row.next) {
        case Next::Send: {
            auto r = run_request("again", std::to_string(n++));
            auto next = start(r);
            ASSERT_TRUE(next) << next.error().message();
            EXPECT_EQ(settled(next->execution_id).summary.status, "completed");
            EXPECT_EQ(text("SELECT content FROM chat_messages WHERE id = '" + r.client_assistant_message_id + "'"),
                      "Hello world");
            break;
        }
        case Next::SwitchModel: {
            auto switched = bind(request("m2"));
            ASSERT_TRUE(switched) << switched.error().message();
            EXPECT_EQ(switched->model_route.model_id, "m2");
            ASSERT_TRUE(bind(request()));
            break;
        }
        case Next::Exit: {
            auto const pid = last_pid();
            auto ended = run(shutdown_agent_runtime(*agent));
            ASSERT_TRUE(ended) << ended.error().message();
            EXPECT_FALSE(alive(pid));
            break;
        }
        }
        EXPECT_EQ(commands_of("abort").size(), aborts) << "nothing was streaming";
    }
}

TEST_F(RunStart, AnAnsweredAssistantIdIsNotTakenAgain)
{
    auto first = start(run_request());
    ASSERT_TRUE(first);
    settled(first->execution_id);
    auto again = start(run_request("another", "1"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), AppErrorKind::InvalidInput);
    EXPECT_EQ(again.error().message(), "agent assistant message id is already used");
    EXPECT_EQ(text("SELECT COUNT(*) FROM agent_runs"), "1");
    EXPECT_EQ(text("SELECT content FROM chat_messages WHERE id = 'assistant-1'"), "Hello world");

    // After a failed start the same ids may be used again.
    behave({{"rejectPrompt", true}});
    ASSERT_FALSE(start(run_request("x", "2")));
    behave(json::object());
    auto retry = start(run_request("x", "2"));
    ASSERT_TRUE(retry) << retry.error().message();
    EXPECT_EQ(settled(retry->execution_id).summary.status, "completed");
}

TEST_F(RunStart, CancelOutcomes)
{
    struct Case {
        json behaviour;
        bool fails;
        std::string status;
        std::string stop_reason;
    };
    std::vector<Case> const cases = {
        {{{"stall", true}}, false, "cancelled", "aborted"},
        // The turn's end says the cut stream failed, and its settlement may come first: a Stop still.
        {{{"stall", true}, {"abortEndsInError", true}}, false, "cancelled", "aborted"},
        // The runtime tries the stopped turn again (its cut stream's error is one it retries):
        // the turn that began after the abort's answer is stopped too.
        {{{"stall", true}, {"retryAfterAbort", true}}, false, "cancelled", "aborted"},
        {{{"stall", true}, {"rejectAbort", true}}, true, "failed", "forced_termination"},
        // The tree ended before: this run's start brings up a process of its own.
        {{{"stall", true}, {"ignoreAbort", true}}, false, "failed", "forced_termination"},
    };
    int n = 0;
    for (auto const& one : cases) {
        behave(one.behaviour);
        auto started = start(run_request("hi", std::to_string(n++)));
        ASSERT_TRUE(started) << started.error().message();
        auto cancelled = run(cancel_run(*agent, started->execution_id));
        EXPECT_EQ(cancelled.has_value(), !one.fails);
        auto done = settled(started->execution_id);
        EXPECT_EQ(done.summary.status, one.status);
        EXPECT_EQ(done.summary.stop_reason, one.stop_reason);
        // A second cancel answers the settled run and sends nothing.
        auto aborts = commands_of("abort").size();
        auto again = run(cancel_run(*agent, started->execution_id));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, one.status);
        EXPECT_EQ(commands_of("abort").size(), aborts);
    }
    // The session's process ended with the forced Stop: its next run starts one, unbound by nobody.
    behave(json::object());
    auto next = start(run_request("again", "next"));
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(settled(next->execution_id).summary.status, "completed");
    auto unknown = run(cancel_run(*agent, "nope"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "agent run does not exist");
}

TEST_F(RunStart, AStartWaitsForACancelInProgressThenGoesOn)
{
    behave({{"stall", true}});
    auto first = start(run_request("hi", "1"));
    ASSERT_TRUE(first);
    auto cancel = asio::co_spawn(runtime.io(), cancel_run(*agent, first->execution_id), asio::use_future);
    ASSERT_TRUE(eventually([&] { return record(first->execution_id).summary.status != "running"; }));
    behave(json::object());
    auto second = start(run_request("again", "2"));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_TRUE(cancel.get());
    EXPECT_EQ(record(first->execution_id).summary.status, "cancelled");
    EXPECT_EQ(settled(second->execution_id).summary.status, "completed");
}

TEST_F(RunStart, ExtensionUiAnswersGoToTheLaunchThatAsked)
{
    behave({{"stall", true}, {"askUser", true}});
    auto started = start(run_request());
    ASSERT_TRUE(started);
    ASSERT_TRUE(eventually([&] { return run(agent->pending_ui_requests().find("ask-1")).has_value(); }));

    auto empty = run(respond_extension_ui(*agent, ExtensionUiResponse{.id = "ask-1"}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "extension UI response has no value");
    ASSERT_TRUE(run(respond_extension_ui(*agent, ExtensionUiResponse{.id = "ask-1", .confirmed = true})));
    ASSERT_TRUE(eventually([&] { return !commands_of("extension_ui_response").empty(); }));
    auto answer = commands_of("extension_ui_response").at(0);
    EXPECT_EQ(answer.at("id"), "ask-1");
    EXPECT_EQ(answer.at("confirmed"), true);
    auto twice = run(respond_extension_ui(*agent, ExtensionUiResponse{.id = "ask-1", .confirmed = true}));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "extension UI request is no longer pending");
}

TEST_F(RunStart, AnAnswerLostInOversizedFramesFailsTheRunWithTheTextSoFar)
{
    behave({{"oversizedAnswer", true}});
    auto started = start(run_request());
    ASSERT_TRUE(started) << started.error().message();
    auto done = settled(started->execution_id);
    EXPECT_EQ(done.summary.status, "failed");
    EXPECT_EQ(done.summary.stop_reason, "frame_truncated");
    ASSERT_TRUE(done.summary.fault);
    EXPECT_EQ(desktop_error_code_text(done.summary.fault->code), "TVX-AGENT-3102");
    EXPECT_EQ(text("SELECT content FROM chat_messages WHERE id = 'assistant-1'"), "Hello ");
    EXPECT_EQ(text("SELECT status FROM agent_runs"), "failed");
    EXPECT_EQ(text("SELECT error_category FROM agent_runs"), "runtime_protocol");
}

// Every delta of a reply past the frame limit arrived; only the frames that close it were cut.
// The run completes with the deltas' text, every byte of it stored.
TEST_F(RunStart, AReplyPastTheFrameLimitSettlesCompletedWithEveryByteStored)
{
    behave({{"longAnswer", true}});
    auto started = start(run_request());
    ASSERT_TRUE(started) << started.error().message();
    auto done = settled(started->execution_id);
    EXPECT_EQ(done.summary.status, "completed");
    EXPECT_EQ(done.summary.stop_reason, std::nullopt);
    EXPECT_FALSE(done.summary.fault);
    std::string expected = "Hello ";
    for (int i = 0; i < 144; ++i) {
        auto number = std::to_string(i);
        expected += std::string(4 - number.size(), '0') + number + std::string((64 << 10) - 4, 'y');
    }
    auto stored = text("SELECT content FROM chat_messages WHERE id = 'assistant-1'");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), expected.size());
    EXPECT_TRUE(*stored == expected) << "every byte in its place";
    EXPECT_EQ(text("SELECT status FROM agent_runs"), "settled");
}

TEST_F(RunStart, UnbindingDuringARunCancelsIt)
{
    behave({{"stall", true}});
    auto started = start(run_request());
    ASSERT_TRUE(started) << started.error().message();
    auto const id = started->execution_id;
    ASSERT_TRUE(eventually([&] { return record(id).assistant_text == "Hello "; }));
    auto const pid = last_pid();
    auto unbound = run(unbind_session(*agent, "s1"));
    ASSERT_TRUE(unbound) << unbound.error().message();
    // Settled by the unbind itself, not by the end of the process that follows.
    auto done = record(id);
    EXPECT_EQ(done.summary.status, "cancelled");
    EXPECT_EQ(done.summary.stop_reason, "aborted");
    EXPECT_FALSE(done.summary.fault);
    wait_gone(pid);
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(settled(id).summary.status, "cancelled");
    EXPECT_EQ(text("SELECT status FROM agent_runs"), "aborted");
    EXPECT_EQ(text("SELECT stop_reason FROM agent_runs"), "aborted");
    EXPECT_EQ(text("SELECT error_category FROM agent_runs"), "cancelled");
    EXPECT_EQ(text("SELECT content FROM chat_messages WHERE id = 'assistant-1'"), "Hello ");
    EXPECT_EQ(text("SELECT json_type(metadata, '$.fault') FROM chat_messages WHERE id = 'assistant-1'"), "null");
    EXPECT_EQ(text("SELECT json_extract(metadata, '$.agentRunSummary.status') FROM chat_messages "
                   "WHERE id = 'assistant-1'"),
              "cancelled");
}

TEST_F(RunStart, AHostThatDiesMidRunSettlesItsRunAsAnUnexpectedExit)
{
    behave({{"stall", true}, {"askUser", true}});
    auto started = start(run_request());
    ASSERT_TRUE(started);
    ASSERT_TRUE(eventually([&] { return record(started->execution_id).assistant_text == "Hello "; }));
    ::kill(last_pid(), SIGKILL);
    auto done = settled(started->execution_id);
    EXPECT_EQ(done.summary.status, "failed");
    EXPECT_EQ(done.summary.stop_reason, "unexpected_exit");
    EXPECT_EQ(desktop_error_code_text(done.summary.fault->code), "TVX-AGENT-3103");
    EXPECT_EQ(text("SELECT content FROM chat_messages WHERE id = 'assistant-1'"), "Hello ");
    // The dead launch's question can no longer be answered.
    EXPECT_TRUE(eventually([&] { return !run(agent->pending_ui_requests().find("ask-1")).has_value(); }));
}


// A host that dies by itself (a crash, its heap limit, the kernel) before the program noticed:
// the run that meets its end binds the session again and goes on, at once.
TEST_F(RunStart, ARunMeetingAHostThatEndedBindsAgainAndGoesOn)
{
    struct Row {
        char const* name;
        json behaviour;
        std::optional<std::string> thinking;
        bool after_a_run; // the host ends once a first run settled, and the run is sent at once
    };
    Row const rows[] = {
        {"dies as it reads the prompt", {{"exitOnCommand", "prompt"}}, std::nullopt, false},
        {"dies as it reads the thinking level", {{"exitOnCommand", "set_thinking_level"}}, "low", false},
        {"ends by itself after its run", {{"exitAfterRun", true}}, std::nullopt, true},
    };
    int n = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        behave(row.behaviour);
        if (row.after_a_run) {
            auto first = start(run_request("hi", std::to_string(n++)));
            ASSERT_TRUE(first) << first.error().message();
            ASSERT_EQ(settled(first->execution_id).summary.status, "completed");
        }
        auto const launches = log_entries("launch").size();
        auto r = run_request("hi", std::to_string(n++));
        r.thinking_level = row.thinking;
        auto const sent = std::chrono::steady_clock::now();
        auto started = start(r);
        auto const took = std::chrono::steady_clock::now() - sent;
        ASSERT_TRUE(started) << started.error().message();
        EXPECT_LT(took, tarvex::test::time_net(prompt_timeout)) << "the start did not wait out the prompt's time";
        EXPECT_EQ(settled(started->execution_id).summary.status, "completed");
        EXPECT_EQ(text("SELECT content FROM chat_messages WHERE id = '" + r.client_assistant_message_id + "'"),
                  "Hello world");
        EXPECT_EQ(log_entries("launch").size(), launches + 1) << "one host in place of the one that ended";
    }
}

// A Stop and the next message sent together, as a page's Stop then Send. The stopped turn sends
// the deltas it read ahead, ends, and settles a while after its end, when the runtime takes the
// next prompt: the Stop keeps every delta the page got, and the next run, sent once the Stop is
// done, its own answer.
TEST_F(RunStart, AStopThenASendKeepBothAnswers)
{
    struct Row {
        char const* name;
        int read_ahead;
        int settle_ms;
    };
    Row const rows[] = {
        {"deltas read ahead, the settling 200 ms after the end", 400, 200},
        {"the settling 500 ms after the end", 0, 500},
    };
    int n = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row on a host of its own, whose first prompt stalls.
        ASSERT_TRUE(run(unbind_session(*agent, "s1")));
        behave({{"stall", "first"}, {"settleDelayMs", row.settle_ms}, {"framesBeforeAbortEnd", row.read_ahead}});
        ASSERT_TRUE(bind(request()));
        auto const first_id = std::to_string(n++);
        auto const second_id = std::to_string(n++);
        auto first = start(run_request("hi", first_id));
        ASSERT_TRUE(first) << first.error().message();
        auto const stopped = first->execution_id;
        ASSERT_TRUE(eventually([&] { return record(stopped).assistant_text == "Hello "; }));
        auto cancel = asio::co_spawn(runtime.io(), cancel_run(*agent, stopped), asio::use_future);
        ASSERT_TRUE(eventually([&] { return record(stopped).summary.status != "running"; }));
        auto second = start(run_request("again", second_id));
        ASSERT_TRUE(second) << second.error().message();
        auto cancelled = cancel.get();
        ASSERT_TRUE(cancelled) << cancelled.error().message();
        EXPECT_EQ(cancelled->status, "cancelled");

        EXPECT_EQ(settled(second->execution_id).summary.status, "completed");
        EXPECT_EQ(text("SELECT content FROM chat_messages WHERE id = 'assistant-" + second_id + "'"), "Hello world");
        std::string page;
        for (auto const& [name, payload] : emitted("agent:event"))
            if (payload.at("executionId") == stopped && payload.at("event").value("deltaType", "") == "text_delta")
                page += payload.at("event").at("text").get<std::string>();
        std::string read = "Hello ";
        for (int i = 0; i < row.read_ahead; ++i)
            read += std::to_string(i % 10);
        EXPECT_EQ(page, read) << "the page got every delta of the stopped turn";
        EXPECT_EQ(text("SELECT content FROM chat_messages WHERE id = 'assistant-" + first_id + "'"), page);
        EXPECT_EQ(text("SELECT status FROM agent_runs WHERE id = '" + stopped + "'"), "aborted");
    }
}

// Whatever ends a run while its turn streams, the run settles only once the projection has
// taken what was read before: its stored answer holds every delta the page got, and nothing the
// turn streams after the settling reaches the page.
TEST_F(RunStart, ARunEndedMidStreamKeepsEveryDeltaThePageGot)
{
    enum class End { TimeOut, Unbind, UnansweredPrompt };
    struct Row {
        char const* name;
        json behaviour;
        End end;
        char const* status;
        char const* stop_reason;
    };
    Row const rows[] = {
        // The stopped turn sends what its provider had read ahead, then ends.
        {"a time-out whose abort the runtime answers", {{"stall", true}, {"framesBeforeAbortEnd", 400}}, End::TimeOut,
         "failed", "run_timeout"},
        {"a time-out whose abort the runtime refuses", {{"streamOn", true}, {"rejectAbort", true}}, End::TimeOut, "failed",
         "run_timeout_forced"},
        {"an unbind", {{"streamOn", true}}, End::Unbind, "cancelled", "aborted"},
        // The start gives up on the prompt's answer while its turn streams on, and goes on after.
        {"a prompt whose answer comes after its time-out", {{"streamOn", true}, {"promptUnanswered", true}},
         End::UnansweredPrompt, "failed", "prompt_transport_failed"},
    };
    int n = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // After the unbind or the forced end of the row before, the session binds again.
        ASSERT_TRUE(bind(request()));
        behave(row.behaviour);
        auto const id = std::to_string(n++);
        auto started = start(run_request("hi", id));
        auto const streamed = row.behaviour.contains("streamOn") ? 200U : 5U;
        std::string execution;
        if (row.end == End::UnansweredPrompt) {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().kind(), AppErrorKind::Timeout);
            execution = text("SELECT id FROM agent_runs WHERE assistant_message_id = 'assistant-" + id + "'").value_or("");
        } else {
            ASSERT_TRUE(started) << started.error().message();
            execution = started->execution_id;
            ASSERT_TRUE(eventually([&] { return record(execution).assistant_text.size() > streamed; }));
        }
        auto session = run(agent->find_session("s1"));
        ASSERT_TRUE(session && *session);
        auto process = agent->supervisor()->find((*session)->process_key);
        ASSERT_TRUE(process);
        if (row.end == End::TimeOut) {
            expire(execution);
            run(run_watchdog_pass(*agent));
        } else if (row.end == End::Unbind) {
            ASSERT_TRUE(run(unbind_session(*agent, "s1")));
        }
        auto done = record(execution);
        EXPECT_EQ(done.summary.status, row.status);
        EXPECT_EQ(done.summary.stop_reason, row.stop_reason);
        // Whatever the projection still had to take is taken before the page is read.
        EXPECT_TRUE(run(await_events_projected(*process, tarvex::test::time_net(std::chrono::seconds(30)))));
        auto const page = page_text(execution);
        EXPECT_GT(page.size(), streamed);
        auto const stored = text("SELECT content FROM chat_messages WHERE id = 'assistant-" + id + "'");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->size(), page.size());
        EXPECT_TRUE(*stored == page) << "the stored answer is the page's";
        EXPECT_EQ(text("SELECT stop_reason FROM agent_runs WHERE id = '" + execution + "'"), row.stop_reason);
    }
}

// The exit keeps what each run leaves: once it is over, the run's row is settled and its answer
// holds the text so far, as the page showed it, whether the run was running, stopped or being
// stopped.
TEST_F(RunStart, WhatAStopOrTheExitLeavesIsKept)
{
    enum class Stop { None, Unanswered, CutShort };
    struct Row {
        char const* name;
        json behaviour;
        Stop stop;
        char const* stored; // the run row's status
        char const* answer; // the stored answer; none: whatever the page showed
    };
    Row const rows[] = {
        {"a reply the exit stops", {{"stall", true}}, Stop::None, "aborted", "Hello "},
        {"a reply whose host ignores the exit's abort", {{"stall", true}, {"ignoreAbort", true}}, Stop::None, "failed",
         "Hello "},
        {"a Stop whose abort goes unanswered, then the exit", {{"stall", true}, {"ignoreAbort", true}}, Stop::Unanswered,
         "failed", "Hello "},
        // The exit cut the Stop's command short: its run is left "cancelling".
        {"a Stop the exit cut short", {{"stall", true}, {"ignoreAbort", true}}, Stop::CutShort, "failed", "Hello "},
        // The host streams on while the exit waits out its abort: the pipe and the channel hold
        // a thousand and more events the consumer has not taken when the tree ends.
        {"a reply streaming faster than it is projected", {{"streamOn", true}, {"ignoreAbort", true}}, Stop::None,
         "failed", nullptr},
    };
    int n = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        behave(row.behaviour);
        auto const id = std::to_string(n++);
        // After the exit of the row before, the start binds the session again.
        auto started = start(run_request("hi", id));
        ASSERT_TRUE(started) << started.error().message();
        auto const execution = started->execution_id;
        ASSERT_TRUE(eventually([&] { return record(execution).assistant_text.starts_with("Hello "); }));
        std::optional<std::future<Result<AgentRunSummary>>> cancel;
        if (row.stop == Stop::Unanswered) {
            auto const aborts = commands_of("abort").size();
            cancel = asio::co_spawn(runtime.io(), cancel_run(*agent, execution), asio::use_future);
            ASSERT_TRUE(eventually([&] { return commands_of("abort").size() > aborts; }));
        } else if (row.stop == Stop::CutShort) {
            ASSERT_TRUE(run(mark_session_runs_cancelling(*agent, "s1")));
        }
        auto ended = run(shutdown_agent_runtime(*agent));
        (void)ended; // an unanswered abort is its error
        auto const stored = text("SELECT content FROM chat_messages WHERE id = 'assistant-" + id + "'");
        auto const page = page_text(execution);
        if (row.answer) {
            EXPECT_EQ(stored, row.answer);
        }
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->size(), page.size());
        EXPECT_TRUE(*stored == page) << "the stored answer is the page's";
        EXPECT_EQ(text("SELECT status FROM agent_runs WHERE id = '" + execution + "'"), row.stored);
        EXPECT_EQ(text("SELECT status FROM agent_sessions"), "ready");
        if (cancel)
            (void)cancel->get();
    }
}

// ---- queued messages ----

TEST_F(RunStart, AFollowUpReopensACompletedRunThatSettlesAgain)
{
    auto started = start(run_request());
    ASSERT_TRUE(started) << started.error().message();
    auto const id = started->execution_id;
    auto const first = settled(id);
    ASSERT_EQ(first.summary.status, "completed");
    ASSERT_EQ(text("SELECT message_count FROM chat_sessions WHERE id = 's1'"), "2");

    // Spaces around the text are kept in the row and on the wire.
    behave({{"stall", true}});
    ASSERT_TRUE(run(queue_run_message(*agent, id, "  more please ", QueuedMessageKind::FollowUp)));
    auto reopened = record(id);
    EXPECT_EQ(reopened.summary.status, "running");
    EXPECT_FALSE(reopened.summary.settled_at);
    EXPECT_EQ(reopened.summary.stop_reason, first.summary.stop_reason) << "the earlier turn's reason stays";
    EXPECT_GT(reopened.deadline, first.deadline);
    EXPECT_NE(reopened.assistant_message_id, "assistant-1");
    EXPECT_EQ(run(find_active_run(*agent, "s1"))->execution_id, id);
    auto const user = reopened.user_message_id;
    auto const assistant = reopened.assistant_message_id;
    EXPECT_EQ(text("SELECT message_count FROM chat_sessions WHERE id = 's1'"), "4");
    EXPECT_EQ(text("SELECT content FROM chat_messages WHERE id = '" + user + "' AND role = 'user' AND message_kind = "
                   "'normal' AND tool_calls IS NULL"),
              "  more please ");
    EXPECT_EQ(text("SELECT content FROM chat_messages WHERE id = '" + assistant + "' AND role = 'assistant'"), "");
    EXPECT_EQ(text("SELECT COUNT(DISTINCT metadata || agent_session_id) FROM chat_messages WHERE id IN ('" + user +
                   "', '" + assistant + "')"),
              "1");
    EXPECT_EQ(text("SELECT metadata FROM chat_messages WHERE id = '" + user + "'"),
              R"({"agentExecutionId":")" + id + R"(","runtime":"pi","runtimeVersion":"0.82.1"})");
    // The run is live again in the rows too, until it settles.
    EXPECT_EQ(text("SELECT status FROM agent_runs WHERE id = '" + id + "'"), "running");
    EXPECT_EQ(text("SELECT status FROM agent_sessions"), "busy");
    auto refused = start(run_request("again", "2"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppErrorKind::AgentAlreadyRunning);
    auto sent = commands_of("follow_up");
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].at("message"), "  more please ");

    // A second message finds it running and is only sent.
    ASSERT_TRUE(run(queue_run_message(*agent, id, "steer", QueuedMessageKind::Steer)));
    EXPECT_EQ(record(id).assistant_message_id, assistant);
    EXPECT_EQ(text("SELECT message_count FROM chat_sessions WHERE id = 's1'"), "4");
    EXPECT_EQ(commands_of("steer").size(), 1U);

    // The stalled turn's first delta is what the cancelled answer keeps.
    ASSERT_TRUE(eventually([&] { return record(id).assistant_text == "Hello "; }));
    ASSERT_TRUE(run(cancel_run(*agent, id)));
    auto done = settled(id);
    EXPECT_EQ(done.summary.status, "cancelled");
    EXPECT_EQ(text("SELECT content FROM chat_messages WHERE id = '" + assistant + "'"), "Hello ");
    EXPECT_EQ(text("SELECT content FROM chat_messages WHERE id = 'assistant-1'"), "Hello world");
    EXPECT_EQ(text("SELECT status FROM agent_runs WHERE id = '" + id + "'"), "aborted");
    EXPECT_EQ(text("SELECT status FROM agent_sessions"), "ready");
}

TEST_F(RunStart, AFollowUpToAnIdleRuntimeIsAnsweredAsARun)
{
    auto started = start(run_request());
    ASSERT_TRUE(started);
    auto const id = started->execution_id;
    settled(id);
    ASSERT_TRUE(run(queue_run_message(*agent, id, "more", QueuedMessageKind::FollowUp)));
    auto const assistant = record(id).assistant_message_id;
    auto done = settled(id);
    EXPECT_EQ(done.summary.status, "completed");
    EXPECT_EQ(text("SELECT content FROM chat_messages WHERE id = '" + assistant + "'"), "Hello world");
    EXPECT_EQ(text("SELECT status FROM agent_runs WHERE id = '" + id + "'"), "settled");
    EXPECT_EQ(text("SELECT status FROM agent_sessions"), "ready");
}

TEST_F(RunStart, ASettledRunIsNotReopenedBesideAnotherLiveRun)
{
    auto first = start(run_request());
    ASSERT_TRUE(first);
    settled(first->execution_id);
    behave({{"stall", true}});
    auto second = start(run_request("next", "2"));
    ASSERT_TRUE(second) << second.error().message();

    auto refused = run(queue_run_message(*agent, first->execution_id, "more", QueuedMessageKind::FollowUp));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppErrorKind::AgentAlreadyRunning);
    EXPECT_EQ(record(first->execution_id).summary.status, "completed");
    EXPECT_EQ(text("SELECT COUNT(*) FROM chat_messages WHERE session_id = 's1'"), "4");
    EXPECT_TRUE(commands_of("follow_up").empty());
    ASSERT_TRUE(run(cancel_run(*agent, second->execution_id)));
}

TEST_F(RunStart, QueuedMessageRefusalsAndRetryAbort)
{
    auto const count = [&] { return text("SELECT COUNT(*) FROM chat_messages"); };
    behave({{"stall", true}});
    auto started = start(run_request());
    ASSERT_TRUE(started);
    auto const id = started->execution_id;
    auto const rows = count();

    struct Case {
        std::string name;
        std::string execution_id;
        std::string message;
        AppErrorKind kind;
        std::string text;
    };
    std::vector<Case> const cases = {
        {"blank message", id, " \t\r\n\u3000", AppErrorKind::InvalidInput, "queued agent message must not be empty"},
        {"blank message to an unknown run", "nope", "", AppErrorKind::InvalidInput,
         "queued agent message must not be empty"},
        {"unknown run", "nope", "hi", AppErrorKind::InvalidInput, "agent run does not exist"},
    };
    for (auto const& c : cases) {
        auto refused = run(queue_run_message(*agent, c.execution_id, c.message, QueuedMessageKind::Steer));
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().kind(), c.kind) << c.name;
        EXPECT_EQ(refused.error().message(), c.text) << c.name;
    }
    auto unknown = run(abort_run_retry(*agent, "nope"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "agent run does not exist");
    EXPECT_TRUE(commands_of("steer").empty());
    EXPECT_TRUE(commands_of("abort_retry").empty());

    // A message to a running run is only sent; the runtime's rejection is the command's failure.
    behave({{"stall", true}, {"reply", {{"steer", {{"success", false}}}}}});
    auto rejected = run(queue_run_message(*agent, id, "left", QueuedMessageKind::Steer));
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().message(), "Pi rejected official RPC command: steer");
    EXPECT_EQ(count(), rows);
    EXPECT_EQ(record(id).assistant_message_id, "assistant-1");

    ASSERT_TRUE(run(cancel_run(*agent, id)));
    settled(id);
    // The retry abort goes out whatever the run's status.
    ASSERT_TRUE(run(abort_run_retry(*agent, id)));
    auto aborts = commands_of("abort_retry");
    ASSERT_EQ(aborts.size(), 1U);
    EXPECT_EQ(aborts[0].size(), 2U) << aborts[0].dump(); // its type and id only
    behave({{"reply", {{"abort_retry", {{"success", false}}}}}});
    auto refused = run(abort_run_retry(*agent, id));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Pi rejected official RPC command: abort_retry");
    EXPECT_EQ(record(id).summary.status, "cancelled");

    // Rows that cannot be written leave the settled run as it was, and nothing is sent.
    sql("CREATE TRIGGER refuse_rows BEFORE INSERT ON chat_messages BEGIN SELECT RAISE(ABORT, 'full'); END");
    auto unwritten = run(queue_run_message(*agent, id, "more", QueuedMessageKind::FollowUp));
    ASSERT_FALSE(unwritten);
    EXPECT_EQ(record(id).summary.status, "cancelled");
    EXPECT_EQ(record(id).assistant_message_id, "assistant-1");
    EXPECT_EQ(text("SELECT status FROM agent_runs WHERE id = '" + id + "'"), "aborted");
    EXPECT_EQ(text("SELECT status FROM agent_sessions"), "ready");
    EXPECT_TRUE(commands_of("follow_up").empty());
}

// Many runs of a session cost what a few do: each run's reply (192 KiB here) is stored at its
// settlement and its memory goes back, though the run table keeps a record of every run. The
// program kept each reply in its settled record, about 200 KB a run for good.
TEST_F(RunStart, FourHundredRunsLevelOff)
{
    if (!tarvex::testing::malloc_is_the_c_librarys)
        GTEST_SKIP() << "the sanitizer's allocator, not malloc, holds what a run frees";
    constexpr int answer_kib = 192;
    behave(json{{"answerKiB", answer_kib}});
    std::size_t after_hundred = 0;
    for (int i = 0; i < 400; ++i) {
        // The fixture keeps what reaches the front-end for the tests that read it: not here.
        {
            std::lock_guard lock(front_end_mutex);
            front_end_events.clear();
        }
        auto started = start(run_request("hi", std::to_string(i)));
        ASSERT_TRUE(started) << started.error().message();
        ASSERT_EQ(settled(started->execution_id).summary.status, "completed") << i;
        if (i == 99)
            after_hundred = tarvex::testing::resident_bytes();
    }
    EXPECT_EQ(text("SELECT length(content) FROM chat_messages WHERE id = 'assistant-399'"),
              std::to_string(6 + (answer_kib << 10)));
    auto const after_four_hundred = tarvex::testing::resident_bytes();
    EXPECT_LT(after_four_hundred, after_hundred + (8 << 20))
        << "resident after 100 runs " << after_hundred << ", after 400 " << after_four_hundred;
}

} // namespace
} // namespace tarvex::agent_runtime
