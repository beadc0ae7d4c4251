// Prompt runs through the bridge against the stand-in runtime host: the run and its settled
// event, the session's permission mode, busy sessions, cancel and abort-start in every order a
// prompt can meet them, and a "settled" that the feed never saw.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_runtime/run_side.hpp"
#include "bridge_fixture.hpp"
#include "core/oneshot.hpp"
#include "support/eventually.hpp"

namespace tarvex::im_runtime {
namespace {

class BridgeRuns : public test::BridgeFixture {
protected:
    void SetUp() override
    {
        session = new_session();
        ASSERT_FALSE(session.empty());
        // The session's own route: the fixture's verified account.
        sql("UPDATE chat_sessions SET llm_access_mode = 'byok', llm_provider_id = 'openai_compatible', "
            "llm_account_id = 'acc', llm_model = 'm1' WHERE id = '" + session + "'");
    }

    Result<json> prompt(std::string text = "hi")
    {
        return run(prompt_bridge_session(state(), {session, std::move(text), {}}));
    }
    std::future<Result<json>> prompt_async(std::string text = "hi")
    {
        return asio::co_spawn(runtime.io(), prompt_bridge_session(state(), {session, std::move(text), {}}),
                              asio::use_future);
    }
    SessionCancelRequest cancel_request() const { return SessionCancelRequest{session}; }
    Result<json> cancel() { return run(cancel_bridge_run(state(), {session})); }
    Result<json> abort_start() { return run(abort_bridge_start(state(), {session})); }
    std::string error_of(Result<json> const& outcome)
    {
        return outcome ? outcome->dump() : std::string(bridge_error_code(outcome.error()));
    }

    template <class Predicate>
    bool eventually(Predicate predicate)
    {
        return tarvex::testing::eventually(std::move(predicate));
    }
    bool settled_in_feed(std::string const& execution_id)
    {
        std::lock_guard lock(state().store_mutex);
        for (auto const& record : state().store.records_after(session, execution_id, 0))
            if (record.payload.contains("event") && record.payload["event"].value("kind", "") == "settled")
                return true;
        return false;
    }
    config::ChatPermissionMode bound_mode()
    {
        auto found = run(agent->find_session(session));
        EXPECT_TRUE(found && *found);
        return found && *found ? (*found)->permission_mode : config::ChatPermissionMode::Custom;
    }

    asio::awaitable<Result<void>> add_trust_prompt(std::string id, std::string owner,
                                                   OneShotSender<agent_control::ProjectTrustAnswer> sender)
    {
        auto& trust = agent->run_side()->pending_trust;
        auto guard = co_await trust.lock().lock();
        auto held = CO_TRY(std::move(guard));
        trust.map().emplace(std::move(id), agent_runtime::PendingProjectTrustPrompt{std::move(owner), std::move(sender)});
        co_return Result<void>{};
    }

    // A prompt whose run asks the runtime's "confirm" question "ask-1" and waits for its answer;
    // the run's execution id once the bridge saw the question.
    std::string prompt_with_question()
    {
        behave({{"stall", true}, {"askUser", true}});
        auto started = prompt();
        EXPECT_TRUE(started) << format_app_error(started.error());
        EXPECT_TRUE(eventually([&] { return state().permission_ids.contains("ask-1"); }));
        return started ? (*started)["executionId"].get<std::string>() : std::string();
    }

    std::string session;
};

TEST_F(BridgeRuns, APromptRunsToSettledAndFreesTheSession)
{
    auto started = prompt();
    ASSERT_TRUE(started) << format_app_error(started.error());
    auto const execution_id = (*started)["executionId"].get<std::string>();
    ASSERT_TRUE(eventually([&] { return settled_in_feed(execution_id); }));
    EXPECT_TRUE(eventually([&] { return state().prompts.active_runs().empty(); }));
    // Bound without a mode set: the desktop's default mode, never full access.
    EXPECT_EQ(bound_mode(), config::ChatPermissionMode::Default);

    // The feed gives the run's deltas to a poll for that execution.
    auto events = run(poll_bridge_events(state(), {session, execution_id, 0}));
    ASSERT_TRUE(events);
    EXPECT_FALSE((*events)["events"].empty());
    EXPECT_FALSE((*events)["gap"].get<bool>());
}

TEST_F(BridgeRuns, FullAccessOnlyAfterSetModeAsksForIt)
{
    state().modes.set(session, config::ChatPermissionMode::FullAccess);
    auto started = prompt();
    ASSERT_TRUE(started) << format_app_error(started.error());
    EXPECT_EQ(bound_mode(), config::ChatPermissionMode::FullAccess);
}

TEST_F(BridgeRuns, BusyUntilCancelledAndCancelOnlyARecordedRun)
{
    behave({{"stall", true}});
    auto first = prompt();
    ASSERT_TRUE(first) << format_app_error(first.error());
    EXPECT_EQ(error_of(prompt()), "im_acp_session_busy");
    auto cancelled = cancel();
    ASSERT_TRUE(cancelled) << format_app_error(cancelled.error());
    EXPECT_EQ(*cancelled, json({{"cancelled", true}, {"executionId", (*first)["executionId"]}}));
    EXPECT_EQ(error_of(cancel()), "im_acp_no_active_run");
    // After the cancel the session takes a new prompt at once.
    behave(json::object());
    EXPECT_TRUE(prompt());
}

TEST_F(BridgeRuns, AbortStartAgainstAPromptInEveryOrder)
{
    // Idle: nothing to withdraw.
    EXPECT_EQ(*abort_start(), json({{"aborted", false}, {"cancelledPermissions", 0}}));

    // Before the run starts: the prompt starts none.
    state().prompt_stage_hook = [this](PromptStage stage) -> asio::awaitable<void> {
        if (stage == PromptStage::Bound) {
            EXPECT_EQ(error_of(co_await cancel_bridge_run(state(), cancel_request())), "im_acp_no_active_run");
            auto withdrawn = co_await abort_bridge_start(state(), cancel_request());
            EXPECT_EQ(withdrawn.value()["aborted"], true);
        }
    };
    EXPECT_EQ(error_of(prompt()), "im_acp_session_start_aborted");
    EXPECT_TRUE(state().prompts.active_runs().empty());

    // While the run starts: the prompt aborts the run it started.
    behave({{"stall", true}});
    state().prompt_stage_hook = [this](PromptStage stage) -> asio::awaitable<void> {
        if (stage == PromptStage::Started)
            (void)co_await abort_bridge_start(state(), cancel_request());
    };
    EXPECT_EQ(error_of(prompt()), "im_acp_session_start_aborted");
    EXPECT_TRUE(eventually([&] {
        auto active = run(agent_runtime::find_active_run(*agent, session));
        return !active;
    }));

    // A new prompt after an abort-start holds its own reservation: the first one's failure
    // leaves it alone.
    state().prompt_stage_hook = [this](PromptStage stage) -> asio::awaitable<void> {
        if (stage == PromptStage::Bound) {
            (void)co_await abort_bridge_start(state(), cancel_request());
            EXPECT_TRUE(state().prompts.reserve(session, "reservation:other"));
        }
    };
    EXPECT_EQ(error_of(prompt()), "im_acp_session_start_aborted");
    EXPECT_TRUE(state().prompts.is_current(session, "reservation:other"));

    // After the run started, abort-start leaves it to cancel.
    state().prompts.release_reservation(session, "reservation:other");
    state().prompt_stage_hook = nullptr;
    auto running = prompt();
    ASSERT_TRUE(running) << format_app_error(running.error());
    EXPECT_EQ(*abort_start(), json({{"aborted", false}, {"cancelledPermissions", 0}}));
    EXPECT_TRUE(cancel());
}

TEST_F(BridgeRuns, ARunThatSettlesBeforeItIsRecordedStillAnswersItsId)
{
    state().prompt_stage_hook = [this](PromptStage stage) -> asio::awaitable<void> {
        if (stage != PromptStage::Started)
            co_return;
        // Let the stand-in host finish and the feed note the settled event first.
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(state().store_mutex);
                for (auto const& record : state().store.records_after(session, std::nullopt, 0))
                    if (record.payload.contains("event") && record.payload["event"].value("kind", "") == "settled")
                        co_return;
            }
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
            co_await pause.async_wait(asio::use_awaitable);
        }
    };
    auto started = prompt();
    ASSERT_TRUE(started) << format_app_error(started.error());
    EXPECT_TRUE((*started).contains("executionId"));
    EXPECT_TRUE(state().prompts.active_runs().empty());
}

TEST_F(BridgeRuns, AnEntryWhoseSettledWasLostGivesWayToTheNextPrompt)
{
    // As a lagging consumer leaves it: the entry holds a run that is no longer active.
    ASSERT_TRUE(state().prompts.reserve(session, "reservation:lost"));
    ASSERT_EQ(state().prompts.record_run(session, "reservation:lost", "run-long-gone"), RecordRun::Recorded);
    auto started = prompt();
    ASSERT_TRUE(started) << format_app_error(started.error());
    // A reservation still starting keeps the session busy.
    behave({{"stall", true}});
    ASSERT_TRUE(eventually([&] { return state().prompts.active_runs().empty(); }));
    ASSERT_TRUE(state().prompts.reserve(session, "reservation:starting"));
    EXPECT_EQ(error_of(prompt()), "im_acp_session_busy");
}

TEST_F(BridgeRuns, AbortStartCancelsTheSessionsPendingPermissionPrompts)
{
    auto& trust = agent->run_side()->pending_trust;
    std::vector<OneShotReceiver<agent_control::ProjectTrustAnswer>> answers;
    for (auto [id, owner] : {std::pair{"project-trust:a", session}, std::pair{"project-trust:b", session},
                             std::pair{"project-trust:desktop", std::string("s1")}}) {
        auto [sender, receiver] = make_oneshot<agent_control::ProjectTrustAnswer>();
        ASSERT_TRUE(run(add_trust_prompt(id, owner, std::move(sender))));
        if (owner == session)
            answers.push_back(std::move(receiver));
    }
    ASSERT_TRUE(state().prompts.reserve(session, "reservation:starting"));
    EXPECT_EQ(*abort_start(), json({{"aborted", true}, {"cancelledPermissions", 2}}));
    for (auto& answer : answers) {
        auto got = run(answer.receive());
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->cancelled);
    }
    EXPECT_EQ(trust.map().size(), 1u);
}

} // namespace
} // namespace tarvex::im_runtime

namespace tarvex::im_runtime {
namespace {

TEST_F(BridgeRuns, ThePermissionPromptOfABridgeRunIsAnsweredOnceThroughTheRoute)
{
    ASSERT_FALSE(prompt_with_question().empty());
    auto records = run(poll_bridge_events(state(), {session, std::nullopt, 0}));
    ASSERT_TRUE(records);
    bool relayed = false;
    for (auto const& item : (*records)["events"])
        relayed = relayed || (item["source"] == "permission" && item["payload"]["id"] == "ask-1");
    EXPECT_TRUE(relayed) << records->dump();

    auto answered = post("/v1/acp/permission/respond", {{"id", "ask-1"}, {"allowed", true}});
    EXPECT_EQ(answered.body(), R"({"ok":true,"result":{"accepted":true}})");
    EXPECT_EQ(post("/v1/acp/permission/respond", {{"id", "ask-1"}, {"allowed", true}}).code(),
              "im_acp_invalid_request");
    EXPECT_TRUE(cancel());
}

TEST_F(BridgeRuns, AbortStartAlsoEndsTheRuntimesPendingQuestionsOfTheSession)
{
    auto const execution_id = prompt_with_question();
    ASSERT_FALSE(execution_id.empty());
    // As a prompt whose run has not started holds it: the run ends up without an entry.
    state().prompts.release_run(session, execution_id);
    ASSERT_TRUE(state().prompts.reserve(session, "reservation:starting"));
    auto [sender, receiver] = make_oneshot<agent_control::ProjectTrustAnswer>();
    ASSERT_TRUE(run(add_trust_prompt("project-trust:a", session, std::move(sender))));

    EXPECT_EQ(*abort_start(), json({{"aborted", true}, {"cancelledPermissions", 2}}));
    // The runtime heard the question answered as cancelled, with neither value nor confirmation.
    std::vector<json> answers;
    ASSERT_TRUE(eventually([&] {
        answers.clear();
        for (auto const& entry : log_entries("command"))
            if (entry["command"].value("type", "") == "extension_ui_response")
                answers.push_back(entry["command"]);
        return !answers.empty();
    }));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], json({{"type", "extension_ui_response"}, {"id", "ask-1"}, {"cancelled", true}}));
    // Nothing is left to answer.
    auto late = post("/v1/acp/permission/respond", {{"id", "ask-1"}, {"allowed", true}});
    EXPECT_EQ(late.code(), "im_acp_invalid_request");
    EXPECT_TRUE(run(agent_runtime::cancel_run(*agent, execution_id)));
}

} // namespace
} // namespace tarvex::im_runtime
