// A workflow run on a folder against the stand-in runtime host: the first and second run, the
// route it settles and the permission mode it carries, and the failures and what they leave.

#include "agent_runtime/bound_session_fixture.hpp"
#include "agent_runtime/run_control.hpp"
#include "agent_runtime/run_state.hpp"
#include "llm/provider/service.hpp"
#include "project_context/project_permissions.hpp"
#include "workflow_designer/workflow_sessions.hpp"
#include "workflow_designer/workflow_store.hpp"

namespace tarvex::workflow_designer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Starts a workflow on a folder of the user's and checks what the answer, the database and the
// permission state hold afterwards. The fixture creates the folder and one template; run_on passes
// them with the bundled services to run_workflow_on_files, and value reads single cells back. A
// successful run needs a default route first, and settle must come between two runs that share a
// session. The second test goes the other way and takes the failures in the order in which the run
// meets them.
class WorkflowRunTest : public agent_runtime::test::BoundSessionFixture {
protected:
    WorkflowRunTest() : BoundSessionFixture(TARVEX_FAKE_RUN_HOST)
    {
        // Canonical, because a test compares the answered projectPath with this text, and a
        // symlink in the temporary path could make the two differ.
        folder = fs::canonical(directory.path()) / "Folder";
        fs::create_directories(folder);
        // The blanks around the description are deliberate: the prompt is later expected to hold
        // "about" without them.
        auto created = run(create_workflow_template(*service.storage, "Flow", std::string(" about "),
                                                    json{{"name", "Flow"}}, std::nullopt, std::nullopt));
        // An ASSERT cannot stand in a constructor, since it returns from the function; the EXPECT
        // records the failure and workflow_id is left empty.
        EXPECT_TRUE(created) << (created ? "" : created.error());
        workflow_id = created.value_or("");
    }

    WorkflowRunServices services()
    {
        // The empty deleter makes this a borrowed pointer: the fixture goes on owning the agent,
        // so no copy of the services may outlive it.
        return {service.storage, permissions, std::shared_ptr<agent_runtime::AgentRuntimeService>(agent.get(), [](auto*) {}),
                providers, lock};
    }
    // An empty id selects the fixture's own workflow, so this helper cannot be used to try an
    // empty id.
    WorkflowResult<json> run_on(std::string path, WorkflowRunOptions options = {}, std::string id = "")
    {
        auto ran = run(run_workflow_on_files(services(), id.empty() ? workflow_id : id, std::move(path), options));
        if (!ran)
            return std::unexpected(ran.error());
        return json::parse(ran->dump());
    }
    // Returns the first cell of the first row as text, so a count is compared with "1" and not 1.
    // No row, a NULL and a cell of another type all come back as nullopt.
    std::optional<std::string> value(std::string const& sql)
    {
        std::function<Result<std::optional<std::string>>(storage::Connection&)> query =
            [sql](storage::Connection& c) -> Result<std::optional<std::string>> {
            auto found = TRY(c.query_row(sql));
            if (!found)
                return std::optional<std::string>();
            auto const& cell = found->at(0);
            if (auto const* number = std::get_if<std::int64_t>(&cell))
                return std::to_string(*number);
            if (auto const* text = std::get_if<std::string>(&cell))
                return *text;
            return std::optional<std::string>();
        };
        return *run(service.storage->read<std::optional<std::string>>(std::move(query)));
    }
    // Waits until the run leaves the active statuses, so the next one may start.
    void settle(std::string const& execution_id)
    {
        // A run that can no longer be found counts as settled. If the wait gives up, the failure
        // is recorded but the test goes on.
        bool const settled = tarvex::testing::eventually([&] {
            auto found = run(agent->runs().find(execution_id));
            return !found || !agent_runtime::is_unsettled_run_status(found->summary.status);
        });
        if (!settled)
            ADD_FAILURE() << "run " << execution_id << " did not settle";
    }
    // The ASSERT in here leaves only this helper; the calling test continues after a failure.
    void default_route()
    {
        auto set = run(llm::provider::set_default_route(
            *providers, llm::provider::ModelRoute{llm::provider::LlmAccessMode::Byok, "openai_compatible",
                                                  std::string("acc"), "m1"}));
        ASSERT_TRUE(set) << set.error().message();
    }

    fs::path folder;
    std::string workflow_id;
    // services() hands out this same object on each call, so roots added by one run are still
    // there for the next.
    std::shared_ptr<project_context::LocalProjectPermissionState> permissions =
        std::make_shared<project_context::LocalProjectPermissionState>();
    std::shared_ptr<WorkflowSessionLock> lock = std::make_shared<WorkflowSessionLock>(runtime);
};

TEST_F(WorkflowRunTest, FirstAndSecondRunShareTheProjectAndTheSession)
{
    default_route();
    // The blank and the tab around the path must be trimmed, or projectPath below would differ
    // from the folder.
    auto first = run_on(" " + folder.string() + "\t", {std::string("u1"), config::ChatPermissionMode::Default});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->at("workflowId"), workflow_id);
    // A new project takes the last part of the path as its name.
    EXPECT_EQ(first->at("projectName"), "Folder");
    EXPECT_EQ(first->at("projectPath"), folder.string());
    auto session = first->at("sessionId").get<std::string>();
    // In SQL a NULL in any part makes the whole || chain NULL, so this also shows that none of the
    // four columns is empty. The revision is the one the template was created with.
    EXPECT_EQ(value("SELECT title || '|' || adapter_kind || '|' || owner_user_id || '|' || revision_id FROM "
                    "chat_sessions WHERE id = '" + session + "'"),
              "运行 Flow|agent|u1|" + workflow_id + ":v1");
    // The default route is pinned onto the session, and the user's permission mode is carried.
    EXPECT_EQ(value("SELECT llm_model FROM chat_sessions WHERE id = '" + session + "'"), "m1");
    auto bound = run(agent_runtime::find_bound_session(*agent, session));
    ASSERT_TRUE(bound) << bound.error().message();
    EXPECT_EQ(bound->permission_mode, config::ChatPermissionMode::Default);
    // The options set no locale, so this value is the run's own default.
    EXPECT_EQ(bound->response_locale, "zh-CN");
    auto prompt = value("SELECT content FROM chat_messages WHERE session_id = '" + session + "' AND role = 'user'");
    ASSERT_TRUE(prompt);
    EXPECT_TRUE(prompt->starts_with("请在当前项目目录的真实文件上执行工作流「Flow」。\nabout\n\n工作流定义：\n```json\n"))
        << *prompt;

    // A renamed project keeps its name; the second run reuses project and session.
    auto const project = first->at("projectId").get<std::string>();
    ASSERT_TRUE(run(service.storage->writer().exec_raw_with_params("UPDATE chat_projects SET name = 'Mine'", {})));
    settle(first->at("executionId").get<std::string>());
    auto second = run_on(folder.string(), {std::string("u1"), config::ChatPermissionMode::Default});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->at("projectId"), project);
    EXPECT_EQ(second->at("projectName"), "Mine");
    EXPECT_EQ(second->at("sessionId"), session);
    EXPECT_NE(second->at("executionId"), first->at("executionId"));

    // Another account gets its own project and session on the same folder.
    auto other = run_on(folder.string(), {std::string("u2"), config::ChatPermissionMode::Default});
    // The second run has not been waited for, so the third is allowed to fail. The count of 2
    // projects is checked either way: the project must exist before any such failure.
    if (other) {
        EXPECT_NE(other->at("projectId"), project);
        EXPECT_NE(other->at("sessionId"), session);
    }
    EXPECT_EQ(value("SELECT COUNT(*) FROM chat_projects"), "2");
}

TEST_F(WorkflowRunTest, FailuresAndWhatTheyLeave)
{
    struct Case {
        std::string label;
        std::string path;
        std::string id;
        std::string expected;
    };
    // The first case has a blank folder and an unknown workflow and reports the folder, which
    // fixes the order of the two checks.
    Case const cases[] = {
        {"blank folder", " \t ", "nope", "未选择文件夹"},
        {"unknown workflow", folder.string(), "nope", "未找到 workflow: nope"},
        {"not a directory", "/etc/hostname", workflow_id, "非法输入: 请选择一个本地项目文件夹"},
    };
    for (auto const& c : cases) {
        auto ran = run_on(c.path, {}, c.id);
        ASSERT_FALSE(ran) << c.label;
        EXPECT_EQ(ran.error(), c.expected) << c.label;
    }
    auto missing = run_on((folder / "missing").string());
    ASSERT_FALSE(missing);
    // Only the label is compared, as the rest of the text comes from the system.
    EXPECT_TRUE(missing.error().starts_with("IO 错误: ")) << missing.error();
    // None of the four refusals so far may have created a project.
    EXPECT_EQ(value("SELECT COUNT(*) FROM chat_projects"), "0");

    // No route anywhere: the project and the linked session stay, nothing is bound.
    auto unrouted = run_on(folder.string());
    ASSERT_FALSE(unrouted);
    EXPECT_NE(unrouted.error().find("尚未配置模型服务"), std::string::npos) << unrouted.error();
    EXPECT_EQ(value("SELECT COUNT(*) FROM chat_projects"), "1");
    EXPECT_EQ(value("SELECT COUNT(*) FROM chat_sessions WHERE workflow_id = '" + workflow_id + "'"), "1");
    // The folder has become a permission root as well, and it stays although the run failed.
    EXPECT_EQ(permissions->root_count(), 1U);

    // A stored route that no longer validates fails the run without trying the default.
    default_route();
    account("off", "verified", 0, "openai_compatible");
    ASSERT_TRUE(run(service.storage->writer().exec_raw_with_params(
        "UPDATE chat_sessions SET llm_access_mode = 'byok', llm_provider_id = 'openai_compatible', llm_account_id = "
        "'off', llm_model = 'm1' WHERE workflow_id = ?",
        {workflow_id})));
    auto invalid = run_on(folder.string());
    ASSERT_FALSE(invalid);
    // Neither the unrouted nor the invalid attempt has written a run row.
    EXPECT_EQ(value("SELECT COUNT(*) FROM agent_runs"), "0");
}

} // namespace
} // namespace tarvex::workflow_designer
