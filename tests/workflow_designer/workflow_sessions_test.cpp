// The workflow's chat sessions and the prompt of a run on a folder.

#include <thread>

#include "workflow_designer/workflow_fixture.hpp"
#include "workflow_designer/workflow_sessions.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
namespace wd = workflow_designer;

// Checks which chat session a workflow gets: the one that is reused or created for an owner, the
// one offered for continuing, and the prompt that opens a run on a folder. The fixture inserts
// workflow 'w', and its two helpers run the store's calls for a given owner, where nullopt means
// signed out. Creation goes through one lock shared by all callers of a test, which the
// overlapping calls depend on. The prompt test needs no database.
class WorkflowSessionsTest : public WorkflowTest {
protected:
    WorkflowSessionsTest()
    {
        // Only the ids are stored: there is no revision row 'w:v4', and the session 'src' does not
        // exist until a test inserts it.
        exec("INSERT INTO workflows (id, name, current_draft_revision_id, created_from_chat_session_id) VALUES "
             "('w', 'W', 'w:v4', 'src')",
             {});
    }
    wd::WorkflowResult<std::string> get_or_create(std::optional<std::string> owner,
                                                  std::optional<std::string> title = std::nullopt,
                                                  std::string id = "w")
    {
        return run(runtime, wd::get_or_create_workflow_chat_session(*engine, lock, id, title, owner));
    }
    json resolve(std::optional<std::string> owner)
    {
        // When there is no session to offer, the answer is JSON null and not an error.
        return json::parse(ok(run(runtime, wd::resolve_workflow_continue_session(*engine, "w", owner))).dump());
    }
    wd::WorkflowSessionLock lock{runtime};
};

TEST_F(WorkflowSessionsTest, GetOrCreateReusesTheOwnersActiveSession)
{
    auto first = ok(get_or_create(std::nullopt, "T1"));
    // 36 is the length of a UUID written with its hyphens.
    EXPECT_EQ(first.size(), 36U);
    EXPECT_EQ(text("SELECT title || '|' || revision_id || '|' || adapter_kind || '|' || status FROM chat_sessions "
                   "WHERE owner_user_id IS NULL AND project_id IS NULL"),
              "T1|w:v4|tarvex|active");
    // The second title is ignored.
    EXPECT_EQ(ok(get_or_create(std::nullopt, "T2")), first);
    // Signed in: signed-out sessions are not reused.
    auto mine = ok(get_or_create(std::string("u1")));
    EXPECT_NE(mine, first);
    EXPECT_EQ(text("SELECT owner_user_id FROM chat_sessions WHERE id = '" + mine + "'"), "u1");
    // A missing title is stored as NULL, while the empty title given further down is stored as an
    // empty string.
    EXPECT_EQ(text("SELECT title FROM chat_sessions WHERE id = '" + mine + "'"), std::nullopt);
    // Inactive sessions are passed over.
    exec("UPDATE chat_sessions SET status = 'archived' WHERE id = ?", {mine});
    auto again = ok(get_or_create(std::string("u1"), ""));
    EXPECT_NE(again, mine);
    EXPECT_EQ(text("SELECT title FROM chat_sessions WHERE id = '" + again + "'"), "");

    auto unknown = get_or_create(std::nullopt, std::nullopt, "nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "未找到 workflow: nope");
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_sessions WHERE workflow_id = 'nope'"), 0);
}

TEST_F(WorkflowSessionsTest, OverlappingFirstCallsMakeOneSession)
{
    std::vector<std::thread> callers;
    // Sized before the threads start, so each one writes its own element and the vector never
    // moves.
    std::vector<std::string> ids(4);
    for (std::size_t i = 0; i < ids.size(); ++i)
        callers.emplace_back([&, i] { ids[i] = ok(get_or_create(std::string("u1"))); });
    for (auto& caller : callers)
        caller.join();
    // If looking up and inserting were not one step under the lock, two callers could both find
    // nothing and each insert a session.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_sessions WHERE workflow_id = 'w'"), 1);
    for (auto const& id : ids)
        EXPECT_EQ(id, ids[0]);
}

TEST_F(WorkflowSessionsTest, ContinueSessionPrefersAnAgentSessionInAUserFolder)
{
    EXPECT_EQ(resolve(std::nullopt), json(nullptr));
    // The second project lies in the folder the app keeps for workflows, the first in a folder of
    // the user's.
    exec("INSERT INTO chat_projects (id, name, root_path, status) VALUES ('user', 'U', '/home/me/f', 'active'), "
         "('ws', 'WS', '/data/workflow-workspaces/w', 'active')",
         {});
    // Dated two hours ahead, so that when 'agent' is preferred later, it is for its kind and
    // folder and not for its date.
    exec("INSERT INTO chat_sessions (id, owner_user_id, status, updated_at) VALUES ('src', 'u1', 'active', "
         "datetime('now', '+2 hours'))",
         {});
    EXPECT_EQ(resolve(std::string("u1")), json::parse(R"({"workflowId":"w","sessionId":"src","projectId":null,)"
                                                      R"("projectName":null,"projectPath":null})"));
    // Another account's source session is not offered.
    EXPECT_EQ(resolve(std::string("u2")), json(nullptr));
    // An agent session in the workflow's own workspace does not displace the source session.
    exec("INSERT INTO chat_sessions (id, owner_user_id, status, adapter_kind, project_id, workflow_id) VALUES "
         "('inws', 'u1', 'active', 'agent', 'ws', 'w')",
         {});
    EXPECT_EQ(resolve(std::string("u1")).at("sessionId"), "src");
    exec("INSERT INTO chat_sessions (id, owner_user_id, status, adapter_kind, project_id, workflow_id) VALUES "
         "('agent', 'u1', 'active', 'agent', 'user', 'w')",
         {});
    EXPECT_EQ(resolve(std::string("u1")), json::parse(R"({"workflowId":"w","sessionId":"agent","projectId":"user",)"
                                                      R"("projectName":"U","projectPath":"/home/me/f"})"));
    exec("UPDATE chat_sessions SET status = 'archived' WHERE id IN ('agent', 'src')", {});
    // 'inws' is still active here, but it is not offered even when nothing else is left.
    EXPECT_EQ(resolve(std::string("u1")), json(nullptr));
}

TEST(WorkflowRunPromptTest, PromptParts)
{
    // The name goes in with its blanks, unlike the description and the draft.
    std::string const head = "请在当前项目目录的真实文件上执行工作流「 W 」。\n";
    std::string const tail = "像真实员工一样：先查看目录里的实际文件、理解这个工作流要做的事，然后把它完整地干通并产出结果。";
    struct Case {
        std::optional<std::string> description;
        std::optional<std::string> draft;
        std::string middle;
    };
    // Blank parts count as absent. "  desc \n" is trimmed and gets one newline of its own, and the
    // definition brings a newline before its heading, so after "d" there is an empty line. The
    // draft is only trimmed at its ends: the space inside {"a": 1} stays.
    Case const cases[] = {
        {std::nullopt, std::nullopt, ""},
        {" \t", "\n ", ""},
        {"  desc \n", std::nullopt, "desc\n"},
        {std::nullopt, " {\"a\": 1} ", "\n工作流定义：\n```json\n{\"a\": 1}\n```\n"},
        {"d", "{}", "d\n\n工作流定义：\n```json\n{}\n```\n"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(wd::build_workflow_run_prompt(" W ", c.description, c.draft), head + c.middle + tail);
}

} // namespace
} // namespace tarvex::testing
