// Project sessions: create and prepare in the owner's project, the claim's 1800-second window and
// owner rule, the release of a claimed session, and the adapter status record.

#include "project_context/context_tools.hpp"
#include "project_context/project_fixture.hpp"
#include "project_context/project_sessions.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
namespace pc = project_context;
using nlohmann::json;

class ProjectSessionsTest : public ProjectTest {
protected:
    // The root is a real folder outside the data directory, standing for a folder of the user's
    // that no session may remove.
    ProjectSessionsTest() { add_project_row("p1", "user-1", "p", outside.string()); }
};

TEST_F(ProjectSessionsTest, CreateAcceptsOnlyTheAgentAdapter)
{
    struct Case {
        json args;
        std::string refusal; // empty: created
    };
    // A missing or null adapter kind counts as the agent. The match is exact: a capital letter or
    // a leading space is refused. In the last case both the project and the adapter are bad and
    // the project's refusal comes back, so the project is checked first.
    std::vector<Case> const cases = {
        {{{"projectId", "p1"}}, ""},
        {{{"projectId", "p1"}, {"adapterKind", "agent"}, {"title", " t "}}, ""},
        {{{"projectId", "p1"}, {"adapterKind", nullptr}}, ""},
        {{{"projectId", "p1"}, {"adapterKind", "Agent"}}, "非法输入: 未知项目会话适配器"},
        {{{"projectId", "p1"}, {"adapterKind", " agent"}}, "非法输入: 未知项目会话适配器"},
        {{{"projectId", "p1"}, {"adapterKind", "tarvex"}}, "非法输入: 未知项目会话适配器"},
        {{{"projectId", "nope"}, {"adapterKind", "Agent"}}, "非法输入: 项目不存在"},
    };
    int created = 0;
    for (auto const& c : cases) {
        auto answer = call("chat_create_project_session", c.args);
        if (c.refusal.empty()) {
            ASSERT_TRUE(answer.ok) << c.args.dump() << answer.body.dump();
            ++created;
            // The answer is the bare session id, so it can be bound as it is. In SQLite a NULL in
            // any part makes the joined text NULL, so one comparison also proves that all three
            // columns are set.
            EXPECT_EQ(query_value("SELECT adapter_kind || '/' || status || '/' || project_id FROM chat_sessions "
                                  "WHERE id = ?",
                                  {answer.body}),
                      "agent/active/p1");
        } else {
            EXPECT_EQ(answer.body, c.refusal) << c.args.dump();
        }
    }
    // Three of the seven cases create a session, and the refused ones leave no row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_sessions"), created);
    // The title is stored with its spaces, not trimmed; the two creates without a title store NULL
    // rather than an empty string.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_sessions WHERE title = ' t '"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_sessions WHERE title IS NULL"), created - 1);
}

TEST_F(ProjectSessionsTest, ProjectsOfOthersAndDeletedProjectsDoNotExist)
{
    add_project_row("theirs", "user-2", "t", "/r/t");
    add_project_row("deleted", "user-1", "d", "/r/d", "deleted");
    // Someone else's project, a deleted one and an unknown id get the same text, so the answer
    // does not tell a caller that another user's project exists.
    for (std::string id : {"theirs", "deleted", "nope"}) {
        EXPECT_EQ(call("chat_create_project_session", {{"projectId", id}}).body, "非法输入: 项目不存在") << id;
        EXPECT_EQ(call("chat_prepare_project_session", {{"projectId", id}}).body, "非法输入: 项目不存在") << id;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_sessions"), 0);
}

// Creates that checked the project before its delete was written, and write after it, are refused:
// after the delete no session belongs to the project, whichever order the writes came in.
TEST_F(ProjectSessionsTest, ASessionCreatedWhileItsProjectIsDeletedNeverKeepsIt)
{
    // The writer is held so that the delete's transaction queues first and the creates, whose
    // checks still see the project, queue behind it.
    std::promise<void> release;
    // A shared future, because a std::function needs a callable that can be copied and a plain
    // future cannot be. The job does no SQL; it just occupies the writer until the promise is set.
    std::function<Result<void>(storage::Connection&)> hold = [gate = release.get_future().share()](storage::Connection&) {
        gate.wait();
        return Result<void>{};
    };
    // The handle outlives the spawned job, which runs after this statement and reads it.
    auto const writer = engine->writer();
    auto held = asio::co_spawn(runtime.io(), writer.run_job<void>(storage::JobTransaction::None, hold),
                               asio::use_future);
    // Sent without waiting: no answer can come while the writer is held, and call would sit out
    // its time limit.
    auto deleted = send("project_context_delete_project", {{"projectId", "p1"}});
    // Time for the delete's own check; the order this test is about is the writer's.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<std::future<shell::CallAnswer>> creates;
    // Even numbers create and odd ones prepare, ten and nine, so both commands meet the delete.
    for (int i = 0; i < 19; ++i)
        creates.push_back(send(i % 2 == 0 ? "chat_create_project_session" : "chat_prepare_project_session",
                               {{"projectId", "p1"}}));
    // Lets the creates pass their checks and queue. One that comes late finds the project deleted
    // and is refused too, so a slow machine weakens the test but does not break it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Has to come before any answer is awaited, since the queued writes cannot run until then.
    release.set_value();
    ASSERT_TRUE(held.get());

    EXPECT_TRUE(answer_of(deleted).ok);
    for (auto& create : creates) {
        auto answer = answer_of(create);
        // Success is tolerated here, because a create written before the delete would be detached
        // by it. What must hold in either order is the count below: no session still points at p1.
        if (!answer.ok) {
            EXPECT_EQ(answer.body, "非法输入: 项目不存在");
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_sessions WHERE project_id = 'p1'"), 0);
    EXPECT_EQ(query_value("SELECT status FROM chat_projects WHERE id = 'p1'"), "deleted");
}

TEST_F(ProjectSessionsTest, AClaimTakesAPreparedSessionOnceWithinItsWindow)
{
    auto prepared = call("chat_prepare_project_session", {{"projectId", "p1"}});
    ASSERT_TRUE(prepared.ok) << prepared.body.dump();
    auto id = prepared.body.at("sessionId").get<std::string>();
    EXPECT_EQ(prepared.body.at("project").at("id"), "p1");
    // The second part is SQLite's 1 for a true IS NULL: a prepared session has no title yet.
    EXPECT_EQ(query_value("SELECT status || '/' || (title IS NULL) FROM chat_sessions WHERE id = ?", {id}), "prepared/1");
    // The id is trimmed before the lookup, so the padded form claims the session. The claim
    // changes the status, which is why the same id is refused on the next line.
    EXPECT_EQ(call("chat_claim_prepared_session", {{"sessionId", " " + id + "\n"}}).body, true);
    EXPECT_EQ(call("chat_claim_prepared_session", {{"sessionId", id}}).body, false);

    struct Case {
        std::string age;
        bool claimed;
    };
    // The window excludes its end: at 1799 seconds the claim works, at 1800 it does not. Each
    // round first resets the status and the age, so a claim in one round cannot decide the next.
    for (auto const& c : std::vector<Case>{{"-1799 seconds", true}, {"-1800 seconds", false}, {"-1801 seconds", false}}) {
        exec("UPDATE chat_sessions SET status = 'prepared', updated_at = datetime('now', ?) WHERE id = ?", {c.age, id});
        EXPECT_EQ(call("chat_claim_prepared_session", {{"sessionId", id}}).body, c.claimed) << c.age;
        // A refused claim must leave the session prepared, not half changed.
        EXPECT_EQ(query_value("SELECT status FROM chat_sessions WHERE id = ?", {id}), c.claimed ? "claimed" : "prepared");
    }
    // A project deleted in the meantime cannot be claimed into.
    exec("UPDATE chat_sessions SET status = 'prepared', updated_at = datetime('now') WHERE id = ?", {id});
    exec("UPDATE chat_projects SET status = 'deleted' WHERE id = 'p1'");
    EXPECT_EQ(call("chat_claim_prepared_session", {{"sessionId", id}}).body, false);
}

TEST_F(ProjectSessionsTest, OwnersMustMatchBothWays)
{
    // Each session sits in a project with the same owner as itself, so the outcome turns on who is
    // signed in and not on a mismatch between session and project.
    add_project_row("p-none", std::nullopt, "n", "/r/n");
    add_session("signed-in", "user-1", "prepared", "p1");
    add_session("signed-out", std::nullopt, "prepared", "p-none");
    // A session without an owner is not open to everyone: a signed-in user cannot claim it, just
    // as a signed-out caller cannot claim a user's.
    EXPECT_EQ(call("chat_claim_prepared_session", {{"sessionId", "signed-out"}}).body, false);
    sign_in_as(std::nullopt);
    EXPECT_EQ(call("chat_claim_prepared_session", {{"sessionId", "signed-in"}}).body, false);
    EXPECT_EQ(call("chat_claim_prepared_session", {{"sessionId", "signed-out"}}).body, true);
    sign_in_as("user-1");
    // Refused above while signed out, and claimable now: the refusal did not use the session up.
    EXPECT_EQ(call("chat_claim_prepared_session", {{"sessionId", "signed-in"}}).body, true);
}

TEST_F(ProjectSessionsTest, ReleaseRemovesOnlyAnEmptyClaimedSessionAndItsOwnWorkspace)
{
    // Each id names both a session and its workspace folder, which is how a project root can be
    // recognised as the session's own.
    std::string const own = "00000000-0000-4000-8000-000000000201";
    std::string const shared = "00000000-0000-4000-8000-000000000202";
    fs::create_directories(workspace(own));
    fs::create_directories(workspace(shared));
    add_project_row("w-own", "user-1", "会话工作区", workspace(own).string());
    add_project_row("w-shared", "user-1", "会话工作区", workspace(shared).string());
    add_session("with-message", "user-1", "claimed", "p1");
    add_message("m1", "with-message");
    add_session("with-run", "user-1", "claimed", "p1");
    add_run("with-run");
    add_session("plain", "user-1", "claimed", "p1");
    add_session(own, "user-1", "claimed", "w-own");
    add_session(shared, "user-1", "claimed", "w-shared");
    // A second session in the shared workspace. Releasing the first must then keep the project row
    // and the folder, or this one would lose its files.
    add_session("second", "user-1", "active", "w-shared");
    add_session("prepared", "user-1", "prepared", "p1");

    struct Case {
        std::string id;
        bool answer;
    };
    // A message or a run blocks the release, and so does any status but claimed, as the prepared
    // session shows. Unknown ids answer false rather than fail, and the padded "plain" shows that
    // the id is trimmed.
    for (auto const& c : std::vector<Case>{{"with-message", false}, {"with-run", false}, {" plain ", true},
                                          {own, true}, {shared, true}, {"prepared", false}, {"nope", false}})
        EXPECT_EQ(call("chat_release_failed_claimed_session", {{"sessionId", c.id}}).body, c.answer) << c.id;
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_sessions WHERE id IN ('with-message', 'with-run', 'prepared')"), 3);
    // Releasing "plain" leaves p1 and its folder in place, as they are not that session's
    // workspace.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_projects WHERE id = 'p1'"), 1);
    EXPECT_TRUE(fs::exists(outside));
    // The released session was the last in its own workspace, so the project row and the folder on
    // disk go with it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_projects WHERE id = 'w-own'"), 0);
    EXPECT_FALSE(fs::exists(workspace(own)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_projects WHERE id = 'w-shared'"), 1);
    EXPECT_TRUE(fs::exists(workspace(shared)));
}

TEST(ProjectAdapterStatus, AvailableOnlyWhileTheRuntimeIsReadyOrRunning)
{
    struct Case {
        std::string phase;
        bool available;
    };
    // The phase is compared exactly, so other capitals, a trailing space or an empty phase count
    // as not ready.
    for (auto const& c : std::vector<Case>{{"ready", true}, {"running", true}, {"starting", false},
                                          {"preparing", false}, {"Ready", false}, {"ready ", false}, {"", false}}) {
        auto record = pc::to_json(pc::project_adapter_availability(c.phase));
        // The reason key is there in both cases and is null when available, so a reader need not
        // test for it.
        auto expected = c.available ? R"({"adapter":"agent","available":true,"reason":null})"
                                    : R"({"adapter":"agent","available":false,"reason":"Tarvex Agent Runtime 尚未就绪"})";
        EXPECT_EQ(record.dump(), expected) << c.phase;
    }
}

TEST(ProjectContextTools, AnswerNoProjectUntilARootIsAllowedThenTheUnavailableNotice)
{
    // Shared with the tools: the root granted further down changes the answers of tools that were
    // built before the grant.
    auto projects = std::make_shared<pc::LocalProjectPermissionState>();
    auto tools = pc::project_context_tools(projects);
    ASSERT_EQ(tools.size(), 3u);
    Runtime runtime{1, 1};
    auto call_tool = [&](std::size_t index, json arguments) {
        auto answered = run(runtime, (*tools[index].handler)(std::move(arguments), std::nullopt));
        EXPECT_TRUE(answered);
        // A failed handler gives an empty string, which matches none of the expected texts.
        return answered ? answered->dump() : std::string();
    };
    std::string const no_project = R"({"message":"请先通过聊天框左下角 + 添加本地项目。","status":"no_project"})";
    // Both argument names are passed so that each tool gets the one it reads, and the missing
    // project still decides the answer.
    for (std::size_t i = 0; i < tools.size(); ++i)
        EXPECT_EQ(call_tool(i, {{"question", "q"}, {"change", "c"}}), no_project) << tools[i].name;

    projects->grant_root("/srv/project");
    // The task is pasted in without escaping, so the texts used here must not need any.
    auto unavailable = [](std::string const& task) {
        return R"({"message":"项目理解服务暂时不可用，聊天会继续正常回答。","status":"unavailable","task":")" + task + R"("})";
    };
    EXPECT_EQ(tools[0].name, "project_understand");
    EXPECT_EQ(call_tool(0, {{"question", "这是什么"}}), unavailable("这是什么"));
    // Arguments that are not an object fall back to the default task instead of failing the call.
    EXPECT_EQ(call_tool(0, json::array({"x"})), unavailable("请解释这个项目"));
    EXPECT_EQ(tools[1].name, "project_find_risk");
    EXPECT_EQ(call_tool(1, json::object()), unavailable("检查项目风险"));
    // A value of the wrong type is treated like a missing one.
    EXPECT_EQ(call_tool(1, {{"change", 5}}), unavailable("检查项目风险"));
    EXPECT_EQ(tools[2].name, "project_explain_change_impact");
    // A blank string is still a string and is echoed unchanged; the default replaces just missing
    // or non-text values.
    EXPECT_EQ(call_tool(2, {{"change", "  "}}), unavailable("  "));
    // This tool reads "change", so a "question" does not count.
    EXPECT_EQ(call_tool(2, {{"question", "x"}}), unavailable("说明改动影响"));
    EXPECT_EQ(tools[2].input_schema.dump(),
              R"({"additionalProperties":false,"properties":{"change":{"description":"要评估影响的改动","type":"string"}},)"
              R"("required":["change"],"type":"object"})");
}

TEST(ProjectContextTools, RegisterUnderTheirProviderWithoutApproval)
{
    Runtime runtime{1, 1};
    tools::ToolRegistry registry;
    // Registration takes the state as const: the tools read the permissions and cannot grant any.
    auto projects = std::make_shared<pc::LocalProjectPermissionState const>();
    ASSERT_TRUE(run(runtime, pc::register_project_context_tools(registry, projects)));
    auto registered = registry.list_tools();
    std::vector<std::string> names;
    for (auto const& tool : registered) {
        names.push_back(tool.name);
        EXPECT_FALSE(tool.requires_approval);
        EXPECT_EQ(tools::tool_source_key(*tool.source), "tarvex.project_context");
    }
    // Sorted because the order of the registry's list is not under test. The registry started
    // empty, so the comparison also rules out any extra tool.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"project_explain_change_impact", "project_find_risk", "project_understand"}));
}

} // namespace
} // namespace tarvex::testing
