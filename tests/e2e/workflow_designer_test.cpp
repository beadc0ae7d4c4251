// The workflow designer's commands end to end through tarvex-invoke: a template, its revisions,
// a saved draft, publication, the views, rename and delete, the chat session, and the refusals
// and first writes of a run on a folder.

#include <gtest/gtest.h>

#include "e2e/folder_fixture.hpp"
#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Adds nothing to the base fixture, which supplies `data`, `folder` and `answers`; the tests only
// gain a suite name of their own. Each `answers` call returns one reply per command in the order
// sent, so a[n] below is the reply to the n-th command of its batch, counted from 0.
class WorkflowDesignerEndToEnd : public FolderEndToEnd {};

TEST_F(WorkflowDesignerEndToEnd, TemplateRevisionsDraftViewsRenameAndDelete)
{
    // The program makes up the id, so the template needs a batch of its own before other commands
    // can name it.
    auto created = answers({command("workflow_create_template", {{"name", "W"}})});
    ASSERT_TRUE(created[0].contains("ok")) << created[0].dump();
    auto const id = created[0].at("ok").get<std::string>();
    auto const db = data / "tarvex.db";
    // The draft is compared as stored text, so a change in key order, spacing or default fields
    // gives a count of 0. A new template already points at its first revision, id + ":v1".
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM workflows WHERE status = 'draft' AND current_draft_revision_id = '" +
                                 id + ":v1' AND draft_document = '{\"connections\":[],\"description\":null,\"name\":"
                                      "\"W\",\"nodes\":[],\"openQuestions\":[],\"settings\":{},\"tests\":[]}'"),
              1);

    // The order matters: one detail view is taken before publication and one after, and a command
    // inserted here shifts the indices checked below.
    auto a = answers({
        command("workflow_create_revision", {{"workflowId", id}}),
        command("workflow_save_draft",
                {{"workflowId", id},
                 {"draftDocument", json::parse(R"({"tests":[],"name":"W2","nodes":[{"id":"a","requires_approval":true},7]})")}}),
        command("workflow_get_detail", {{"workflowId", id}}),
        command("workflow_list"),
        command("workflow_publish_revision", {{"workflowId", id}, {"revisionId", id + ":v2"}}),
        command("workflow_get_detail", {{"workflowId", id}}),
        command("workflow_rename", {{"workflowId", "nope"}, {"name", "x"}}),
        command("workflow_rename", {{"workflowId", id}, {"name", "  "}}),
        command("workflow_save_draft", {{"workflowId", "nope"}, {"draftDocument", json::object()}}),
        command("workflow_get_or_create_chat_session", {{"workflowId", id}}),
        command("workflow_get_or_create_chat_session", {{"workflowId", id}, {"title", "other"}}),
        command("workflow_get_detail", {{"workflowId", "nope"}}),
        command("workflow_publish_revision", {{"workflowId", id}, {"revisionId", "x:v1"}}),
        command("workflow_save_draft", {{"workflowId", id}}),
    });
    // The template took version 1, so the next revision is 2, and its id is the workflow id plus
    // ":v2".
    EXPECT_EQ(a[0], json({{"ok", {{"revisionId", id + ":v2"}, {"versionNumber", 2}}}}));
    EXPECT_EQ(a[1], json({{"ok", nullptr}}));
    auto detail = a[2].at("ok");
    // The name comes from the saved draft, not from the "W" the template was created with.
    EXPECT_EQ(detail.at("name"), "W2");
    EXPECT_TRUE(detail.at("draftRevisionId").is_null());
    // The draft's nodes are one object and the number 7. The detail counts just the object, giving
    // 1, while the list counts both elements, giving 2.
    EXPECT_EQ(detail.at("nodeCount"), 1);
    // The draft gave this node no label, type or status, so the view fills them in and leaves
    // requires_approval out.
    EXPECT_EQ(detail.at("nodes"), json::parse(R"([{"id":"a","label":"","type":"deterministic","status":"paused","sub":null}])"));
    EXPECT_EQ(a[3].at("ok").at(0).at("nodeCount"), 2);
    EXPECT_EQ(a[4], json({{"ok", nullptr}}));
    auto published = a[5].at("ok");
    EXPECT_EQ(published.at("workflowStatus"), "published");
    ASSERT_EQ(published.at("revisions").size(), 2U);
    // Revisions come newest first, so v2 is at index 0 although v1 was made earlier.
    EXPECT_EQ(published.at("revisions")[0].at("id"), id + ":v2");
    EXPECT_EQ(published.at("revisions")[0].at("isPublished"), true);
    EXPECT_EQ(published.at("revisions")[1].at("id"), id + ":v1");
    EXPECT_EQ(a[6], json({{"err", "未找到 workflow: nope"}}));
    // A name of nothing but spaces counts as empty.
    EXPECT_EQ(a[7], json({{"err", "工作流名称不能为空"}}));
    EXPECT_EQ(a[8], json({{"err", "未找到 workflow: nope"}}));
    ASSERT_TRUE(a[9].contains("ok")) << a[9].dump();
    // The second call returns the same session, and its different title changes nothing in the
    // answer.
    EXPECT_EQ(a[10], a[9]);
    EXPECT_EQ(a[11], json({{"err", "未找到 workflow: nope"}}));
    EXPECT_EQ(a[12], json({{"err", "未找到版本: x:v1"}}));
    // A missing required argument is the dispatch's own refusal: a text, and nothing saved.
    ASSERT_TRUE(a[13].at("err").is_string()) << a[13].dump();
    // The refusal must name the missing argument; the rest of its wording is left open.
    EXPECT_NE(a[13].at("err").get<std::string>().find("draftDocument"), std::string::npos);

    // The second delete checks that a workflow already gone is an error, not a silent success.
    auto d = answers({command("workflow_delete", {{"workflowId", id}}), command("workflow_delete", {{"workflowId", id}}),
                      command("workflow_list")});
    EXPECT_EQ(d[0], json({{"ok", nullptr}}));
    EXPECT_EQ(d[1], json({{"err", "工作流不存在"}}));
    EXPECT_EQ(d[2], json({{"ok", json::array()}}));
    // The chat session opened in the earlier batch must not keep a link to the deleted workflow.
    // Removing the row or clearing its workflow_id would both satisfy this.
    EXPECT_EQ(count_rows(db, "SELECT count(*) FROM chat_sessions WHERE workflow_id IS NOT NULL"), 0);
}

TEST_F(WorkflowDesignerEndToEnd, RunOnFilesRefusalsAndTheFirstWritesWithoutARoute)
{
    auto created = answers({command("workflow_create_template", {{"name", "W"}})});
    ASSERT_TRUE(created[0].contains("ok")) << created[0].dump();
    auto const id = created[0].at("ok").get<std::string>();
    auto a = answers({
        command("workflow_run_on_files", {{"workflowId", "nope"}, {"folderPath", "  \t "}}),
        command("workflow_run_on_files", {{"workflowId", "nope"}, {"folderPath", folder.string()}}),
        command("workflow_run_on_files", {{"workflowId", id}, {"folderPath", "/etc/hostname"}}),
        command("workflow_run_on_files", {{"workflowId", id}, {"folderPath", " " + folder.string() + " "}}),
        command("workflow_resolve_continue_session", {{"workflowId", id}}),
    });
    // This command has a blank path and an unknown workflow; the answer shows that the path is
    // checked first.
    EXPECT_EQ(a[0], json({{"err", "未选择文件夹"}}));
    EXPECT_EQ(a[1], json({{"err", "未找到 workflow: nope"}}));
    // The path names a file, and a run accepts only a folder.
    EXPECT_EQ(a[2], json({{"err", "非法输入: 请选择一个本地项目文件夹"}}));
    // No model route configured: the run stops at the route, after the project and the session.
    ASSERT_TRUE(a[3].contains("err")) << a[3].dump();
    EXPECT_NE(a[3].at("err").get<std::string>().find("尚未配置模型服务"), std::string::npos) << a[3].dump();
    auto const db = data / "tarvex.db";
    // The command sent the path with a space on either side, and the stored root_path has neither.
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM chat_projects WHERE status = 'active' AND name = 'F' AND root_path = '" +
                                 folder.string() + "'"),
              1);
    // The session must belong to a project and be tied to both the workflow and its first
    // revision, the only one here.
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM chat_sessions s JOIN chat_projects p ON p.id = s.project_id WHERE "
                             "s.adapter_kind = 'agent' AND s.title = '运行 W' AND s.workflow_id = '" +
                                 id + "' AND s.revision_id = '" + id + ":v1'"),
              1);
    // The agent session in the user's folder is where the workflow continues.
    ASSERT_TRUE(a[4].at("ok").is_object()) << a[4].dump();
    EXPECT_EQ(a[4].at("ok").at("projectPath"), folder.string());

    // A second try reuses the project and the session.
    auto again = answers({command("workflow_run_on_files", {{"workflowId", id}, {"folderPath", folder.string()}})});
    EXPECT_TRUE(again[0].contains("err"));
    // This time the path came without the outer spaces, so a total of 1 also shows that both
    // spellings lead to one project.
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM chat_projects"), 1);
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM chat_sessions WHERE adapter_kind = 'agent'"), 1);
}

} // namespace
} // namespace tarvex::testing
