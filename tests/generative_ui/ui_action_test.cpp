// The UI action worker with a registry of chosen capabilities and the real approvals registry,
// on a real database: checks, approval, the tool run and the audit rows of each path.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <thread>


#include "core/channel.hpp"
#include "core/crypto.hpp"
#include "core/scope_guard.hpp"
#include "genui_fakes.hpp"
#include "genui_fixture.hpp"
#include "generative_ui/ui_action.hpp"
#include "platform/child_process.hpp"
#include "support/eventually.hpp"
#include "support/processes.hpp"

namespace tarvex::testing {
namespace {

namespace gu = tarvex::generative_ui;

// Builds a stack holding an action bar with the one action and an approval card that refers to it.
// The card's actionId is fixed to "ask", so overriding the action's id leaves the card pointing at
// the old one.
json action_document(json action_fields = json::object())
{
    json action = {{"id", "ask"},          {"label", "Ask"},     {"capabilityId", "cap.a"},
                   {"capabilityVersion", "v1"}, {"schemaHash", "h1"}, {"requiresConfirmation", true}};
    action.update(action_fields);
    // A null in the overrides means "leave this key out": {"capabilityVersion": null} yields an
    // action with no version at all. The loop walks the overrides, not the action, so erasing does
    // not disturb its iterator.
    for (auto it = action_fields.begin(); it != action_fields.end(); ++it)
        if (it->is_null())
            action.erase(it.key());
    return {{"root",
             {{"id", "root"},
              {"type", "stack"},
              {"props", json::object()},
              {"children",
               json::array({{{"id", "bar"}, {"type", "action_bar"}, {"props", {{"actions", json::array({action})}}}},
                            {{"id", "card"},
                             {"type", "approval_card"},
                             {"props", {{"title", "t"}, {"detail", "d"}, {"actionId", "ask"}}}}})}}}};
}

// Accepts the default input {"title":"t"} and refuses {}, which lacks the required title.
json const schema = json::parse(R"({"type":"object","required":["title"],"properties":{"title":{"type":"string"}}})");

// A typical test stores an artifact with `ready`, launches the worker with `start`, waits in
// `approval_needed` for the session key, releases the worker with `answer`, and then compares the
// result with `audit_rows`. The test thread plays the user while the worker runs on the runtime.
class UiActionTest : public GenuiStoreTest {
protected:
    void SetUp() override
    {
        GenuiStoreTest::SetUp();
        add_session("s1");
        registry = std::make_shared<FakeCapabilities>();
        // The record, the tool name and the defaults in `action_document` fit together: same
        // capability id, version and hash, and "cap.a_tool" as the runtime tool id. Changing one
        // of them alone makes the worker refuse the action.
        registry->records = {capability("cap.a", "v1", "h1", schema)};
        registry->tools = {"cap.a_tool"};
        approvals = std::make_shared<goal::ApprovalsRegistry>(runtime);
    }

    gu::UiArtifactV1 ready(json action_fields = json::object(), std::string status = "ready")
    {
        return created({{"document", action_document(std::move(action_fields))}, {"status", status}});
    }

    // Built anew by each `start`, so limits or a new registry have to be set before that call. The
    // sink points into `events`, which ties a run to the fixture's lifetime.
    gu::UiActionServices services() { return {engine, registry, approvals, events.sink(), limits}; }

    gu::UiActionExecuteRequestV1 request(gu::UiArtifactV1 const& artifact, json input = {{"title", "t"}})
    {
        return {artifact.id, "ask", artifact.document_hash, std::move(input)};
    }

    // Returns at once with a future, leaving the test thread free to answer the approval or change
    // the artifact while the worker waits.
    std::future<Result<gu::UiActionExecuteResultV1>> start(gu::UiActionExecuteRequestV1 request)
    {
        return asio::co_spawn(runtime.io(), gu::execute_ui_action(services(), std::nullopt, std::move(request)),
                              asio::use_future);
    }
    // Blocks the test thread, so nobody can answer meanwhile. Use it for paths that end before the
    // approval or that are meant to run into limits.approval.
    Result<gu::UiActionExecuteResultV1> execute(gu::UiActionExecuteRequestV1 request) { return start(std::move(request)).get(); }

    // The payload of the approval announcement, once it came.
    json approval_needed()
    {
        // Takes the first matching event in the log. A test that starts a second action must clear
        // the log first, or it gets the key of the earlier one. If nothing arrives the object
        // stays empty, and the caller's at("sessionId") throws.
        json found = json::object();
        bool const came = tarvex::testing::eventually([&] {
            for (auto const& [name, payload] : events.events())
                if (name == "approval:needed") {
                    found = payload;
                    return true;
                }
            return false;
        });
        if (!came)
            ADD_FAILURE() << "no approval:needed";
        return found;
    }
    // The error text is how a test sees that no worker is waiting under the key any more.
    std::expected<void, std::string> answer(std::string key, bool approved)
    {
        return run(runtime, goal::answer_tool_approval(*approvals, std::move(key), {approved, std::nullopt}));
    }

    std::vector<std::string> audit_rows()
    {
        // Sorting by rowid gives the order of insertion, and each row becomes one string such as
        // "ui.action.rejected user_rejected".
        return texts("SELECT action || ' ' || json_extract(detail, '$.status') FROM audit_log ORDER BY rowid");
    }

public:
    // Public because the case tables reach these through a UiActionTest&, and a class made by
    // TEST_F may use protected base members only through its own type.
    std::shared_ptr<FakeCapabilities> registry;
    std::shared_ptr<goal::ApprovalsRegistry> approvals;
    gu::UiActionLimits limits;
    EventLog events;
};

TEST_F(UiActionTest, ApprovedActionRunsTheToolAndWritesThreeRows)
{
    auto artifact = ready();
    auto running = start(request(artifact));
    auto payload = approval_needed();
    // The worker picks the call id, so it is read from the announcement and then has to come back
    // in the session key, the result and the audit detail.
    auto const call_id = payload.at("pending").at(0).at("id").get<std::string>();
    EXPECT_EQ(payload.dump(), json({{"pending", json::array({{{"arguments", {{"title", "t"}}},
                                                               {"id", call_id},
                                                               {"tool_name", "cap.a_tool"}}})},
                                    {"sessionId", "ui-action:" + artifact.id + ":" + call_id}})
                                  .dump());
    ASSERT_TRUE(answer(payload.at("sessionId"), true));
    auto result = running.get();
    ASSERT_TRUE(result) << result.error().message();
    // Comparing the dumped text pins the order of the keys and the explicit nulls as well as the
    // values.
    EXPECT_EQ(gu::ui_action_result_json(*result).dump(),
              R"({"status":"completed","success":true,"executionId":null,"callId":")" + call_id +
                  R"(","durationMs":7,"evidenceCount":2,"artifactCount":0,"limitationCount":0,"errorCode":null})");
    EXPECT_EQ(audit_rows(), (std::vector<std::string>{"ui.action.requested ask", "ui.action.approved user_approved",
                                                      "ui.action.completed completed"}));
    // The first row is the request. It describes the input by its length, 13 bytes for
    // {"title":"t"}, and its SHA-256, not by its content. Comparing the whole object makes an
    // additional key fail the test as well.
    auto detail = json::parse(texts("SELECT detail FROM audit_log ORDER BY rowid LIMIT 1").at(0));
    std::string const input_bytes = R"({"title":"t"})";
    EXPECT_EQ(detail, json({{"action_id", "ask"},
                            {"artifact_id", artifact.id},
                            {"call_id", call_id},
                            {"capability_id", "cap.a"},
                            {"document_hash", artifact.document_hash},
                            {"execution_id", nullptr},
                            {"input_bytes", input_bytes.size()},
                            {"input_sha256", hex_lower(sha256(input_bytes))},
                            {"session_id", "s1"},
                            {"status", "ask"}}));
    // The waiter removed its entry: a late answer finds nothing.
    EXPECT_EQ(answer(payload.at("sessionId"), true).error(),
              "未找到 session " + payload.at("sessionId").get<std::string>() + " 的待审批通道");
}

// Three ways for the wait to end without a run, on one artifact. Rows and events are cleared in
// between, so each block sees its own; the registry is kept, so the final count of 0 covers all
// three.
TEST_F(UiActionTest, RejectionTimeOutAndClosedChannelEndTheWait)
{
    auto artifact = ready();
    {
        auto running = start(request(artifact));
        auto key = approval_needed().at("sessionId").get<std::string>();
        ASSERT_TRUE(answer(key, false));
        auto result = running.get();
        ASSERT_TRUE(result);
        auto answered = gu::ui_action_result_json(*result);
        // A refusal by the user is a normal result with success false, whereas the time-out and
        // the closed channel below come back as errors.
        EXPECT_EQ(answered.at("status"), "rejected");
        EXPECT_EQ(answered.at("success"), false);
        EXPECT_TRUE(answered.at("durationMs").is_null());
        EXPECT_EQ(answered.at("errorCode"), "user_rejected");
        EXPECT_EQ(audit_rows(), (std::vector<std::string>{"ui.action.requested ask", "ui.action.rejected user_rejected"}));
    }
    ASSERT_TRUE(exec("DELETE FROM audit_log"));
    events.clear();
    {
        limits.approval = std::chrono::milliseconds(100);
        auto result = execute(request(artifact));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), AppErrorKind::Timeout);
        EXPECT_EQ(result.error().message(), "UI action approval timed out");
        EXPECT_EQ(audit_rows(), (std::vector<std::string>{"ui.action.requested ask", "ui.action.rejected approval_timeout"}));
        // The run is over by now, so its announcement is already in the log and there is nothing
        // to wait for.
        auto key = events.events().at(0).second.at("sessionId").get<std::string>();
        // The waiter has to take its entry out on a time-out too, so removing the key again finds
        // nothing.
        EXPECT_FALSE(run(runtime, approvals->remove(key)));
    }
    ASSERT_TRUE(exec("DELETE FROM audit_log"));
    events.clear();
    {
        // Raised from the 100 ms of the previous block, so that the closing channel ends the wait
        // and not the clock.
        limits.approval = std::chrono::milliseconds(10'000);
        auto running = start(request(artifact));
        auto key = approval_needed().at("sessionId").get<std::string>();
        // Replacing the entry releases the only sender: the waiter's channel closes unanswered.
        auto [other, other_receiver] = make_oneshot<goal::ApprovalDecision>();
        run(runtime, approvals->insert(key, std::move(other)));
        auto result = running.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "UI action approval channel closed");
        // Unlike a time-out, a closed channel adds no rejected row: the trail stops at the
        // request.
        EXPECT_EQ(audit_rows(), (std::vector<std::string>{"ui.action.requested ask"}));
    }
    EXPECT_EQ(registry->runs.load(), 0);
}

TEST_F(UiActionTest, ChecksRejectBeforeAnyApproval)
{
    auto artifact = ready();
    // `arrange` spoils one thing in an otherwise valid call, either in the request or in the
    // registry. Empty `rows` means the refusal leaves no audit trail, and `row_action_id` is then
    // not looked at.
    struct Case {
        char const* name;
        std::function<void(UiActionTest&, gu::UiActionExecuteRequestV1&)> arrange;
        AppErrorKind kind;
        std::string message;
        std::vector<std::string> rows;
        std::string row_action_id;
    };
    // The fake resolver ignores availability, so this refusal has to come from the worker's own
    // look at the record.
    auto offline = [](UiActionTest& t, auto&) {
        t.registry->records[0].availability = tools::CapabilityAvailabilityV1::needs_review("review");
    };
    // The stale row keeps the action id as it was sent, " ask " with its spaces, while the forged
    // one shows it trimmed to "card". That id belongs to a node of the document but not to an
    // action, hence forged. "capability_offline" comes with two kinds: RuntimeUnavailable for an
    // unavailable record or a missing tool, Validation when the resolver reports it.
    Case const cases[] = {
        {"stale hash", [](auto&, auto& r) { r.document_hash += " "; r.action_id = " ask "; }, AppErrorKind::Validation,
         "UI action document hash is stale", {"ui.action.rejected stale_document_hash"}, " ask "},
        {"forged id", [](auto&, auto& r) { r.action_id = " card "; }, AppErrorKind::SecurityViolation,
         "UI action is not present in persisted artifact", {"ui.action.rejected forged_action_id"}, "card"},
        {"needs review", offline, AppErrorKind::RuntimeUnavailable, "capability_offline",
         {"ui.action.rejected capability_offline"}, "ask"},
        {"resolver offline", [](UiActionTest& t, auto&) { t.registry->resolve_error = AppError::runtime_unavailable("x"); },
         AppErrorKind::Validation, "capability_offline", {"ui.action.rejected capability_offline"}, "ask"},
        {"resolver refuses", [](UiActionTest& t, auto&) { t.registry->resolve_error = AppError::validation("x"); },
         AppErrorKind::Validation, "capability_binding_invalid", {"ui.action.rejected capability_binding_invalid"}, "ask"},
        {"input schema", [](auto&, auto& r) { r.input = json::object(); }, AppErrorKind::Validation,
         "UI action input does not match capability schema", {"ui.action.rejected input_schema_invalid"}, "ask"},
        {"tool gone", [](UiActionTest& t, auto&) { t.registry->tools.clear(); }, AppErrorKind::RuntimeUnavailable,
         "capability_offline", {"ui.action.rejected capability_offline"}, "ask"},
        {"missing artifact", [](auto&, auto& r) { r.artifact_id = "nope"; }, AppErrorKind::Validation,
         "UI artifact not found", {}, ""},
    };
    for (auto const& c : cases) {
        // Some cases alter the registry, so each one starts from a fresh, working registry.
        registry = std::make_shared<FakeCapabilities>();
        registry->records = {capability("cap.a", "v1", "h1", schema)};
        registry->tools = {"cap.a_tool"};
        ASSERT_TRUE(exec("DELETE FROM audit_log"));
        events.clear();
        auto r = request(artifact);
        // The padding checks that the artifact id is trimmed before the lookup; without that, the
        // cases would end in "UI artifact not found". It is applied before `arrange`, which may
        // replace the id.
        r.artifact_id = " " + r.artifact_id + " ";
        c.arrange(*this, r);
        auto result = execute(r);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), c.kind) << c.name;
        EXPECT_EQ(result.error().message(), c.message) << c.name;
        EXPECT_EQ(audit_rows(), c.rows) << c.name;
        if (!c.rows.empty()) {
            EXPECT_EQ(texts("SELECT json_extract(detail, '$.action_id') FROM audit_log"),
                      std::vector<std::string>{c.row_action_id})
                << c.name;
        }
        // No event means the user was not asked for an approval that could not have led to a run.
        EXPECT_TRUE(events.events().empty()) << c.name;
        EXPECT_EQ(registry->runs.load(), 0) << c.name;
    }
}

TEST_F(UiActionTest, StaleAndForgedRowsCarryNoCapabilityOrCall)
{
    auto artifact = ready();
    auto stale = request(artifact);
    stale.document_hash = "0";
    ASSERT_FALSE(execute(stale));
    // json_extract gives SQL NULL both for a JSON null and for an absent key, so either form of
    // the row satisfies this count.
    EXPECT_EQ(count(engine, "SELECT COUNT(*) FROM audit_log WHERE json_extract(detail, '$.capability_id') IS NULL "
                            "AND json_extract(detail, '$.call_id') IS NULL"),
              1);
}

TEST_F(UiActionTest, InputSizeLimitAndNotExecutableArtifacts)
{
    // The two quotes count towards the serialized size: a string of n letters dumps to n + 2
    // bytes. For a target of 10 bytes this makes 8 letters.
    auto limit_input = [](std::size_t bytes) { return json(std::string(bytes - 2, 'a')); };
    // The artifact does not exist, so getting as far as "not found" proves that an input of
    // exactly the limit passes. One byte more is refused for its size, which also shows that the
    // size is checked before the lookup.
    gu::UiActionExecuteRequestV1 at_limit{"nope", "ask", "h", limit_input(gu::max_ui_action_input_bytes)};
    EXPECT_EQ(execute(at_limit).error().message(), "UI artifact not found");
    gu::UiActionExecuteRequestV1 over{"nope", "ask", "h", limit_input(gu::max_ui_action_input_bytes + 1)};
    EXPECT_EQ(execute(over).error().message(), "UI action input exceeds 256 KiB");

    auto draft = ready(json::object(), "draft");
    EXPECT_EQ(execute(request(draft)).error().message(), "UI artifact is not executable");
    auto no_version = ready({{"capabilityVersion", nullptr}});
    EXPECT_EQ(execute(request(no_version)).error().message(), "persisted UI action has no capability version");
    // None of the four refusals above writes an audit row, unlike the stale or forged requests of
    // the other tests.
    EXPECT_EQ(count(engine, "SELECT COUNT(*) FROM audit_log"), 0);
}

// The approval can wait minutes; what was approved is the action of the document as it stood.
TEST_F(UiActionTest, ArtifactChangedDuringTheApprovalRunsNothing)
{
    struct Case {
        char const* name;
        std::function<void(gu::UiArtifactV1 const&)> change;
    };
    // An ASSERT inside these lambdas leaves just the lambda. The loop then goes on to answer the
    // approval, so the worker is not left waiting.
    Case const cases[] = {
        {"deleted", [this](auto const& a) { ASSERT_TRUE(exec("DELETE FROM ui_artifacts WHERE id = ?", {a.id})); }},
        {"archived",
         [this](auto const& a) {
             ASSERT_TRUE(exec("UPDATE ui_artifacts SET status = 'archived' WHERE id = ?", {a.id}));
         }},
        {"action removed",
         [this](auto const& a) {
             // The card names the action too, so both go.
             auto patched = apply(patch_of(a, json::array({{{"op", "remove_node"}, {"node_id", "card"}},
                                                           {{"op", "remove_node"}, {"node_id", "bar"}}})));
             ASSERT_TRUE(patched) << patched.error().error.message();
         }},
        // The action is still there, but in another document than the one approved.
        {"document patched",
         [this](auto const& a) {
             ASSERT_TRUE(apply(patch_of(a, json::array({{{"op", "remove_node"}, {"node_id", "card"}}}))));
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(exec("DELETE FROM audit_log"));
        events.clear();
        // Each change spoils its artifact for good, so every case creates its own.
        auto artifact = ready();
        auto running = start(request(artifact));
        auto key = approval_needed().at("sessionId").get<std::string>();
        // The order matters: after the announcement the worker has passed its first checks, and
        // before the answer it has not yet looked again. A change made earlier would be caught by
        // those first checks instead.
        c.change(artifact);
        ASSERT_TRUE(answer(key, true));
        auto result = running.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), AppErrorKind::Validation);
        EXPECT_EQ(result.error().message(), "UI artifact not found");
        // The user's approval is still recorded, followed by the reason why nothing ran. The
        // caller gets the same "not found" message for all four changes.
        EXPECT_EQ(audit_rows(), (std::vector<std::string>{"ui.action.requested ask", "ui.action.approved user_approved",
                                                          "ui.action.rejected artifact_changed"}));
        EXPECT_EQ(registry->runs.load(), 0);
    }
}

TEST_F(UiActionTest, FailingToolAndRegistryFailure)
{
    auto artifact = ready();
    // The tool itself reports failure here, which is still a result: the worker returns a value
    // with status "failed" and an error code, not an error.
    registry->body = [](std::string call_id, json) -> asio::awaitable<Result<tools::ToolExecutionResult>> {
        co_return tools::failed_tool_result("cap.a_tool", std::move(call_id), "bad", 3);
    };
    auto running = start(request(artifact));
    ASSERT_TRUE(answer(approval_needed().at("sessionId"), true));
    auto result = running.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, "failed");
    EXPECT_FALSE(result->success);
    EXPECT_EQ(result->error_code, std::optional<std::string>("tool_execution_failed"));
    EXPECT_EQ(audit_rows().back(), "ui.action.failed failed");

    ASSERT_TRUE(exec("DELETE FROM audit_log"));
    events.clear();
    // This time the registry call fails, so the worker returns an error under its own message and
    // "registry broke" does not reach the caller. Replacing the body is fine at this point because
    // get() has returned and the first run is over.
    registry->body = [](std::string, json) -> asio::awaitable<Result<tools::ToolExecutionResult>> {
        co_return std::unexpected(AppError::internal("registry broke"));
    };
    running = start(request(artifact));
    ASSERT_TRUE(answer(approval_needed().at("sessionId"), true));
    auto failed = running.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "UI action registry execution failed");
    EXPECT_EQ(audit_rows().back(), "ui.action.failed registry_execution_failed");
}

TEST_F(UiActionTest, RunTimeOutAbandonsTheToolAndItsChild)
{
    auto artifact = ready();
    limits.execution = std::chrono::milliseconds(300);
    // Written by the coroutine on the runtime and read by the test thread, hence atomic; shared,
    // so that it survives whichever side ends first. It stays 0 until a child has started.
    auto child_pid = std::make_shared<std::atomic<int>>(0);
    registry->body = [child_pid](std::string call_id, json) -> asio::awaitable<Result<tools::ToolExecutionResult>> {
        auto executor = co_await asio::this_coro::executor;
        child::ChildSpec launch_setup;
        launch_setup.program = "/bin/sleep";
        launch_setup.arguments = {"30"};
        auto started = platform::start_child(executor, launch_setup);
        if (!started)
            co_return std::unexpected(started.error());
        // The handle lives in the coroutine frame. Abandoning the run destroys the frame and the
        // handle with it, which is what the test relies on to end the child.
        auto process = std::move(*started);
        child_pid->store(process->pid());
        // Both this wait of 60 seconds and the child's 30 are far beyond the 300 ms limit, so the
        // time-out comes first.
        asio::steady_timer forever(executor, std::chrono::seconds(60));
        co_await forever.async_wait(asio::use_awaitable);
        co_return tools::succeeded_tool_result("cap.a_tool", std::move(call_id), json::object(), 60'000);
    };
    auto running = start(request(artifact));
    ASSERT_TRUE(answer(approval_needed().at("sessionId"), true));
    auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AppErrorKind::Timeout);
    EXPECT_EQ(result.error().message(), "UI action execution timed out");
    EXPECT_EQ(audit_rows().back(), "ui.action.failed execution_timeout");
    // Without a real pid the check below would say nothing about a child.
    ASSERT_NE(child_pid->load(), 0);
    // A zombie waiting for its reaper is gone too.
    bool const gone = tarvex::testing::eventually([&] { return !tarvex::testing::process_alive(child_pid->load()); });
    EXPECT_TRUE(gone);
}

TEST_F(UiActionTest, FailedRequestedRowKeepsTheToolFromRunning)
{
    auto artifact = ready();
    // Nobody answers in this test. Should the worker ask for approval in spite of the failed row,
    // it gives up after half a second and the test fails without a long wait.
    limits.approval = std::chrono::milliseconds(500);
    // Aborts just the insert of the requested row; other audit actions still go through.
    ASSERT_TRUE(exec("CREATE TRIGGER refuse_requested BEFORE INSERT ON audit_log WHEN NEW.action = 'ui.action.requested' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    auto result = execute(request(artifact));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AppErrorKind::Internal);
    EXPECT_EQ(result.error().message(), "UI action audit write failed");
    // The request has to be on record before the user is asked, so a failed write also means no
    // announcement.
    EXPECT_TRUE(events.events().empty());
    EXPECT_EQ(registry->runs.load(), 0);
}

TEST_F(UiActionTest, FailedApprovedRowKeepsTheToolFromRunning)
{
    auto artifact = ready();
    // The requested row gets through and the worker asks as usual; the insert after the user's yes
    // is the one that fails.
    ASSERT_TRUE(exec("CREATE TRIGGER refuse_approved BEFORE INSERT ON audit_log WHEN NEW.action = 'ui.action.approved' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    auto running = start(request(artifact));
    ASSERT_TRUE(answer(approval_needed().at("sessionId"), true));
    auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "UI action audit write failed");
    // The approval has to be recorded before the tool starts. A run counted here would be one
    // whose approval is missing from the trail.
    EXPECT_EQ(registry->runs.load(), 0);
    EXPECT_EQ(audit_rows(), std::vector<std::string>{"ui.action.requested ask"});
}

} // namespace
} // namespace tarvex::testing
