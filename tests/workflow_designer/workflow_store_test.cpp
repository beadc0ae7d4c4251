// The workflow store: its write wrappers' failure texts, drafts and revisions, templates, rename
// and delete, against a real database.

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "support/capture_log.hpp"
#include "workflow_designer/workflow_store.hpp"
#include "workflow_designer/workflow_fixture.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
namespace wd = workflow_designer;

// Exercises the writing side of the workflow store and reads the tables, files and logs back to
// see what each command left behind. The commands send their writes through a write actor, so the
// first tests fix the failure texts of its wrappers and the rollback of checked transactions, on
// which the later refusals rest. The fixture's make_template creates a workflow with revision v1
// as its draft, and the tests then save, publish, restore, rename or delete it. Where calls
// overlap, the result must be the same as if they had come one after the other.
TEST(WorkflowWriteTextTest, FailureTextsOfTheWriteActor)
{
    struct Case {
        AppError error;
        std::string expected;
    };
    // Storage and validation errors get a label in front of their own text, while the closed actor
    // gets one fixed text.
    Case const cases[] = {
        // A reply sender dropped without an answer is the lost reply, not a closed queue.
        {AppError::write_actor_closed(), "write-actor reply 通道断开"},
        {AppError::storage("UNIQUE constraint failed: workflows.id"), "存储错误: UNIQUE constraint failed: workflows.id"},
        {AppError::validation("事务语句未影响任何行: 2"), "业务校验失败: 事务语句未影响任何行: 2"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(wd::write_reply_error_text(c.error), c.expected);
    // A read's failure is the database's own text, without the label.
    EXPECT_EQ(wd::database_error_into_string(AppError::storage("no such table: x")), "no such table: x");
}

class WorkflowStoreTest : public WorkflowTest {
protected:
    // Without a document the store writes its default one. Without a source each call makes a new
    // workflow; with one, an earlier workflow may be returned instead.
    std::string make_template(std::string name = "W", std::optional<json> document = std::nullopt,
                              std::optional<std::string> source = std::nullopt,
                              std::optional<std::string> owner = std::nullopt)
    {
        return ok(run(runtime, wd::create_workflow_template(*engine, std::move(name), std::nullopt,
                                                           std::move(document), std::move(source), std::move(owner))));
    }
    std::optional<std::string> column(std::string const& id, std::string const& name)
    {
        // A column name cannot be a bound parameter, so it is joined into the SQL. A NULL cell
        // comes back as nullopt.
        return text("SELECT " + name + " FROM workflows WHERE id = '" + id + "'");
    }
};

TEST_F(WorkflowStoreTest, WritesAfterTheActorStoppedFailWithTheClosedQueueText)
{
    // The template has to be written before the close, since nothing can be written after it.
    auto id = make_template();
    engine->close();
    auto exec = run(runtime, wd::workflow_write_actor_exec(*engine, "UPDATE workflows SET name = 'x'", {}));
    ASSERT_FALSE(exec);
    // This is the text for a request that could not be queued; a request that was queued but never
    // answered has the other text, tested above.
    EXPECT_EQ(exec.error(), "write-actor 通道关闭");
    auto transaction = run(runtime, wd::workflow_write_actor_transaction(*engine, {{"SELECT 1", {}}}, {}));
    ASSERT_FALSE(transaction);
    EXPECT_EQ(transaction.error(), "write-actor 通道关闭");
    auto renamed = run(runtime, wd::rename_workflow(*engine, id, "n"));
    ASSERT_FALSE(renamed);
    // The command passes the wrapper's text on without adding to it.
    EXPECT_EQ(renamed.error(), "write-actor 通道关闭");
}

TEST_F(WorkflowStoreTest, CheckedTransactionRollsBackWhenAListedStatementChangesNothing)
{
    auto id = make_template();
    // The last list names, counted from 0, the statements that must change a row. Statements 0 and
    // 1 each change one, statement 2 matches no session, so the text ends in 2 and the first two
    // are undone.
    auto written = run(runtime, wd::workflow_write_actor_transaction(
                                    *engine,
                                    {{"UPDATE workflows SET name = 'changed' WHERE id = ?", {id}},
                                     {"INSERT INTO workflow_deleted_presets (workflow_id, workflow_name, deleted_at) "
                                      "VALUES ('p', 'p', 'now')",
                                      {}},
                                     {"UPDATE chat_sessions SET title = 'x' WHERE id = 'missing'", {}}},
                                    {2}));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "业务校验失败: 事务语句未影响任何行: 2");
    EXPECT_EQ(column(id, "name"), "W");
    EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_deleted_presets"), 0);
    // A command that names its missing row answers its own text for the same rollback; a
    // statement that fails for another cause keeps the storage's text.
    auto gone = run(runtime, wd::workflow_write_actor_transaction(
                                 *engine, {{"UPDATE workflows SET name = 'x' WHERE id = 'none'", {}}}, {0}, "gone"));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "gone");
    auto broken = run(runtime, wd::workflow_write_actor_transaction(*engine, {{"UPDATE nowhere SET x = 1", {}}}, {0}, "gone"));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("存储错误: ")) << broken.error();
    EXPECT_EQ(column(id, "name"), "W");
    // A plain exec whose WHERE matches nothing succeeds.
    ok(run(runtime, wd::workflow_write_actor_exec(*engine, "UPDATE workflows SET name = 'x' WHERE id = 'none'", {})));
}

TEST_F(WorkflowStoreTest, SaveDraftCopiesNameAndDescriptionAndStoresTheCanonicalText)
{
    struct Case {
        std::string label;
        json document;
        std::string name;
        std::optional<std::string> description;
        std::string stored;
    };
    // The stored text has sorted keys and no spaces, whatever order the document came in. Only a
    // string counts as a name: 5, an array or null give the placeholder, but an empty string is
    // kept as it is. A document that is no object is still stored whole.
    Case const cases[] = {
        {"object", json::parse(R"({"tests":[],"name":"N","nodes":[],"description":"D"})"), "N", "D",
         R"({"description":"D","name":"N","nodes":[],"tests":[]})"},
        {"array", json::array({1, 2}), "Untitled workflow", std::nullopt, "[1,2]"},
        {"string", "text", "Untitled workflow", std::nullopt, "\"text\""},
        {"null", nullptr, "Untitled workflow", std::nullopt, "null"},
        {"numeric name", json{{"name", 5}}, "Untitled workflow", std::nullopt, R"({"name":5})"},
        {"empty name", json{{"name", ""}}, "", std::nullopt, R"({"name":""})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto id = make_template("W", json{{"name", "W"}, {"description", "old"}});
        // Sets up what a save has to change and what it must leave alone: the old description and
        // the published status go, the published pointer stays.
        exec("UPDATE workflows SET description = 'old', status = 'published', current_published_revision_id = ? "
             "WHERE id = ?",
             {id + ":v1", id});
        ok(run(runtime, wd::save_workflow_draft(*engine, id, c.document, std::nullopt, std::nullopt)));
        EXPECT_EQ(column(id, "name"), c.name);
        // No description in the document clears the column, even when it held text.
        EXPECT_EQ(column(id, "description"), c.description);
        EXPECT_EQ(column(id, "draft_document"), c.stored);
        EXPECT_EQ(column(id, "status"), "draft");
        // The template had pointed this at v1. The saved text belongs to no revision yet, so the
        // pointer is cleared.
        EXPECT_EQ(column(id, "current_draft_revision_id"), std::nullopt);
        EXPECT_EQ(column(id, "current_published_revision_id"), id + ":v1");
    }
}

TEST_F(WorkflowStoreTest, SaveDraftOfAnUnknownWorkflowIsRefusedAndLinksNothing)
{
    add_session("s1", std::nullopt);
    auto saved = run(runtime, wd::save_workflow_draft(*engine, "nope", json::object(), "s1", std::nullopt));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "未找到 workflow: nope");
    // The session exists and would have been linked, so the refusal must cover the link along with
    // the draft.
    EXPECT_EQ(text("SELECT workflow_id FROM chat_sessions WHERE id = 's1'"), std::nullopt);
}

TEST_F(WorkflowStoreTest, SaveDraftLinksOnlyTheOwnersSession)
{
    auto id = make_template();
    add_session("mine", "u1");
    add_session("theirs", "u2");
    ok(run(runtime, wd::save_workflow_draft(*engine, id, json::object(), "mine", "u1")));
    // Naming another owner's session does not fail the save; the draft is stored and only the link
    // is left out.
    ok(run(runtime, wd::save_workflow_draft(*engine, id, json::object(), "theirs", "u1")));
    EXPECT_EQ(text("SELECT workflow_id FROM chat_sessions WHERE id = 'mine'"), id);
    EXPECT_EQ(text("SELECT workflow_id FROM chat_sessions WHERE id = 'theirs'"), std::nullopt);
}

TEST_F(WorkflowStoreTest, RevisionsChainTheirParentsAndSnapshotTheDraft)
{
    // Inserted by SQL because make_template would already have made v1, and this test needs a
    // workflow without revisions or draft.
    exec("INSERT INTO workflows (id, name) VALUES ('w', 'W')", {});
    auto first = ok(run(runtime, wd::create_workflow_revision(*engine, "w", "n1", "s1")));
    EXPECT_EQ(first.revision_id, "w:v1");
    EXPECT_EQ(first.version_number, 1);
    // A NULL draft is snapshotted as an empty object.
    EXPECT_EQ(text("SELECT snapshot_json FROM workflow_revisions WHERE id = 'w:v1'"), "{}");
    EXPECT_EQ(text("SELECT parent_revision_id FROM workflow_revisions WHERE id = 'w:v1'"), std::nullopt);
    EXPECT_EQ(text("SELECT note || '|' || source_chat_session_id FROM workflow_revisions WHERE id = 'w:v1'"),
              "n1|s1");
    auto second = ok(run(runtime, wd::create_workflow_revision(*engine, "w", std::nullopt, std::nullopt)));
    EXPECT_EQ(second.revision_id, "w:v2");
    // The parent is the revision the workflow pointed to before, and the pointer then moves on to
    // the new one.
    EXPECT_EQ(text("SELECT parent_revision_id FROM workflow_revisions WHERE id = 'w:v2'"), "w:v1");
    EXPECT_EQ(text("SELECT current_draft_revision_id FROM workflows WHERE id = 'w'"), "w:v2");
    auto created_at = text("SELECT created_at FROM workflow_revisions WHERE id = 'w:v2'").value_or("");
    // The time carries its UTC offset, which SQLite's own datetime('now') would not write.
    EXPECT_NE(created_at.find("+00:00"), std::string::npos) << created_at;

    auto missing = run(runtime, wd::create_workflow_revision(*engine, "nope", std::nullopt, std::nullopt));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "未找到 workflow: nope");
}

TEST_F(WorkflowStoreTest, TwoRevisionsAtOnceGetConsecutiveVersions)
{
    auto id = make_template();
    // Each optional is filled by one thread and read only after both joins.
    std::optional<wd::WorkflowResult<wd::WorkflowRevisionCreated>> a;
    std::optional<wd::WorkflowResult<wd::WorkflowRevisionCreated>> b;
    std::thread one([&] { a = run(runtime, wd::create_workflow_revision(*engine, id, std::nullopt, std::nullopt)); });
    std::thread two([&] { b = run(runtime, wd::create_workflow_revision(*engine, id, std::nullopt, std::nullopt)); });
    one.join();
    two.join();
    ASSERT_TRUE(*a) << a->error();
    ASSERT_TRUE(*b) << b->error();
    std::set<std::int64_t> versions{(*a)->version_number, (*b)->version_number};
    // The template holds v1, so the next two are 2 and 3. Which thread gets which is open, hence
    // the set. If both had read 1 as the newest version, both would have tried to write the id
    // ending in v2.
    EXPECT_EQ(versions, (std::set<std::int64_t>{2, 3}));
    EXPECT_EQ(column(id, "current_draft_revision_id"), id + ":v3");
    // The chain shows that the later call saw the pointer left by the earlier one.
    EXPECT_EQ(text("SELECT parent_revision_id FROM workflow_revisions WHERE id = '" + id + ":v3'"), id + ":v2");
}

TEST_F(WorkflowStoreTest, PublishAndRestoreRefuseAnotherWorkflowsRevision)
{
    auto a = make_template("A");
    auto b = make_template("B");
    // The first pass publishes, the second restores. The revision exists but belongs to the other
    // workflow, and the answer is the same as for one that does not exist.
    for (auto restore : {false, true}) {
        auto done = restore ? run(runtime, wd::restore_workflow_revision(*engine, a, b + ":v1"))
                            : run(runtime, wd::publish_workflow_revision(*engine, a, b + ":v1"));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), "未找到版本: " + b + ":v1");
    }
    ok(run(runtime, wd::publish_workflow_revision(*engine, a, a + ":v1")));
    EXPECT_EQ(column(a, "status"), "published");
    EXPECT_EQ(column(a, "current_published_revision_id"), a + ":v1");
}

TEST_F(WorkflowStoreTest, RestoreNormalisesTheSnapshotAndKeepsTheName)
{
    auto id = make_template("Kept");
    // Version 2 has spaces and unsorted keys to be normalised, version 3 cannot be parsed.
    exec("INSERT INTO workflow_revisions (id, workflow_id, version_number, snapshot_json, created_at, updated_at) "
         "VALUES (?, ?, 2, ?, 'now', 'now'), (?, ?, 3, 'not json', 'now', 'now')",
         {id + ":v2", id, "{ \"nodes\": [ ], \"name\": \"Other\" }", id + ":v3", id});
    ok(run(runtime, wd::restore_workflow_revision(*engine, id, id + ":v2")));
    EXPECT_EQ(column(id, "draft_document"), R"({"name":"Other","nodes":[]})");
    // The restored document says "Other", but the name column is not taken from it, in contrast to
    // a save.
    EXPECT_EQ(column(id, "name"), "Kept");
    EXPECT_EQ(column(id, "current_draft_revision_id"), id + ":v2");

    auto broken = run(runtime, wd::restore_workflow_revision(*engine, id, id + ":v3"));
    ASSERT_FALSE(broken);
    // Only the prefix is fixed, as the parser's own words follow it.
    EXPECT_TRUE(broken.error().starts_with("版本快照解析失败: ")) << broken.error();
    // The snapshot is parsed before anything is written, so the pointer from the earlier restore
    // is still in place.
    EXPECT_EQ(column(id, "current_draft_revision_id"), id + ":v2");
}

// A draft whose text does not read shows as an empty workflow; replacing it must not lose it.
TEST_F(WorkflowStoreTest, ADamagedDraftIsKeptBeforeASaveOrARestoreReplacesIt)
{
    // JSON cut off in the middle, with characters of several bytes, so that the copy can be
    // compared byte for byte.
    std::string const damaged = "{\"name\":\"草稿\",\"nodes\":[{\"id\":\"a\"";
    auto const kept_folder = directory / wd::damaged_drafts_folder;
    auto kept_files = [&] {
        std::vector<std::filesystem::path> files;
        // Iterating over a folder that does not exist would throw, and the folder is missing
        // whenever nothing was kept.
        if (std::filesystem::exists(kept_folder))
            for (auto const& entry : std::filesystem::directory_iterator(kept_folder))
                files.push_back(entry.path());
        return files;
    };
    // Save and restore are the two commands that replace a draft, so both go through the same
    // steps by way of this function.
    struct Case {
        char const* name;
        std::function<wd::WorkflowResult<void>(std::string const&)> replace;
    };
    Case const cases[] = {
        {"save", [&](std::string const& id) { return run(runtime, wd::save_workflow_draft(*engine, id, json{{"name", "N"}}, std::nullopt, std::nullopt)); }},
        {"restore", [&](std::string const& id) { return run(runtime, wd::restore_workflow_revision(*engine, id, id + ":v1")); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case kept, so that the count of one file belongs to this case.
        std::filesystem::remove_all(kept_folder);
        auto id = make_template();
        exec("UPDATE workflows SET draft_document = ? WHERE id = ?", {damaged, id});
        // Capturing starts after the setup, so the single warning expected below comes from the
        // replacement.
        CaptureLog log;
        ok(c.replace(id));
        EXPECT_NE(column(id, "draft_document"), damaged);
        auto files = kept_files();
        ASSERT_EQ(files.size(), 1U);
        // The file name starts with the workflow's id and a hyphen, which is the one character
        // added to the length.
        EXPECT_EQ(files[0].filename().string().substr(0, id.size() + 1), id + "-");
        std::ifstream in(files[0], std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
        // The copy holds the user's text, and group and others get no access to it.
        EXPECT_EQ(std::filesystem::status(files[0]).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        auto warnings = log.with_target("tarvex::commands::workflow_designer");
        ASSERT_EQ(warnings.size(), 1U);
        EXPECT_EQ(warnings[0].fields.at("file"), files[0].string());
        EXPECT_EQ(warnings[0].fields.at("workflow_id"), id);

        // A draft that reads, or none at all, is replaced without a copy.
        std::filesystem::remove_all(kept_folder);
        // The draft now holds what the first replacement wrote, which reads, so no copy is due.
        // The next call covers a NULL draft.
        ok(c.replace(id));
        exec("UPDATE workflows SET draft_document = NULL WHERE id = ?", {id});
        ok(c.replace(id));
        EXPECT_TRUE(kept_files().empty());
    }

    // Where the copy cannot be written, the draft is not replaced.
    std::filesystem::remove_all(kept_folder);
    // A plain file under the folder's name keeps the folder from being created. Unlike missing
    // permissions, this also stops root.
    std::ofstream(kept_folder) << "in the way";
    auto id = make_template();
    exec("UPDATE workflows SET draft_document = ? WHERE id = ?", {damaged, id});
    // One workflow serves both cases, because a refused replacement leaves the damaged draft there
    // for the next.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.replace(id));
        EXPECT_EQ(column(id, "draft_document"), damaged);
    }
}

TEST_F(WorkflowStoreTest, TemplateWritesTheDefaultDocumentAndItsFirstRevision)
{
    // JSON null counts here as no document and gives the default one, whereas save_workflow_draft
    // stores it as the text null.
    auto id = make_template("W", json(nullptr));
    EXPECT_EQ(id.size(), 36U);
    EXPECT_EQ(column(id, "draft_document"), R"({"connections":[],"description":null,"name":"W","nodes":[],)"
                                            R"("openQuestions":[],"settings":{},"tests":[]})");
    EXPECT_EQ(column(id, "description"), std::nullopt);
    EXPECT_EQ(column(id, "status"), "draft");
    EXPECT_EQ(column(id, "current_draft_revision_id"), id + ":v1");
    // SQLite answers a comparison with 1 for true: the first revision holds exactly the draft's
    // text. The inner query needs no WHERE, as there is only one workflow.
    EXPECT_EQ(text("SELECT snapshot_json = (SELECT draft_document FROM workflows) FROM workflow_revisions"), "1");
    EXPECT_EQ(text("SELECT note FROM workflow_revisions"), "initial draft");
}

TEST_F(WorkflowStoreTest, TemplateReuseFromASourceSession)
{
    add_session("s1", "u1");
    add_session("other", "u2");
    // Creating from a session also links that session to the new workflow.
    auto first = make_template("A", std::nullopt, "s1", "u1");
    EXPECT_EQ(text("SELECT workflow_id FROM chat_sessions WHERE id = 's1'"), first);
    // Same source again: the first template, nothing written.
    EXPECT_EQ(make_template("B", std::nullopt, "s1", "u1"), first);
    EXPECT_EQ(count("SELECT COUNT(*) FROM workflows"), 1);
    // A saved draft clears the pointer: no longer reused, and the session moves to the new one.
    ok(run(runtime, wd::save_workflow_draft(*engine, first, json::object(), std::nullopt, std::nullopt)));
    // The source session is the same as before, so only the cleared draft pointer can make the
    // store pass over the first template.
    auto second = make_template("C", std::nullopt, "s1", "u1");
    EXPECT_NE(second, first);
    EXPECT_EQ(text("SELECT workflow_id FROM chat_sessions WHERE id = 's1'"), second);
    // Of several with a draft revision, the most recently updated.
    exec("INSERT INTO workflows (id, name, created_from_chat_session_id, current_draft_revision_id, updated_at) "
         "VALUES ('newer', 'N', 's1', 'newer:v1', datetime('now', '+1 hour'))",
         {});
    EXPECT_EQ(make_template("D", std::nullopt, "s1", "u1"), "newer");

    struct Refusal {
        std::string source;
        std::string expected;
    };
    // An empty source is looked up like any other id and does not mean "no source". A session of
    // another owner gets the same text as a missing one, so the answer does not reveal that it
    // exists.
    for (auto const& r : {Refusal{"", "未找到来源 chat session: "}, Refusal{"missing", "未找到来源 chat session: missing"},
                          Refusal{"other", "未找到来源 chat session: other"}}) {
        auto refused = run(runtime, wd::create_workflow_template(*engine, "X", std::nullopt, std::nullopt, r.source,
                                                                 std::string("u1")));
        ASSERT_FALSE(refused) << r.source;
        EXPECT_EQ(refused.error(), r.expected);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM workflows WHERE name = 'X'"), 0);
}

// Templates asked for at once from one source session are one template, as when asked in turn.
TEST_F(WorkflowStoreTest, TemplatesFromOneSourceAtOnceAreOne)
{
    add_session("s1", "u1");
    std::vector<std::future<wd::WorkflowResult<std::string>>> made;
    // Spawned directly because run would wait for each answer before the next call starts; this
    // way the eight overlap.
    for (int i = 0; i < 8; ++i)
        made.push_back(boost::asio::co_spawn(runtime.io(),
                                             wd::create_workflow_template(*engine, "T", std::nullopt, std::nullopt,
                                                                          std::string("s1"), std::string("u1")),
                                             boost::asio::use_future));
    std::set<std::string> ids;
    // get waits for the call to finish and would throw again whatever it threw.
    for (auto& answer : made)
        ids.insert(ok(answer.get()));
    EXPECT_EQ(ids.size(), 1U);
    EXPECT_EQ(count("SELECT COUNT(*) FROM workflows"), 1);
    EXPECT_EQ(text("SELECT workflow_id FROM chat_sessions WHERE id = 's1'"), *ids.begin());
}

TEST_F(WorkflowStoreTest, RenameTrimsAndEditsTheDocumentInPlace)
{
    // A document without a name shows whether the rename adds one.
    auto id = make_template("W", json{{"nodes", json::array()}});
    ok(run(runtime, wd::rename_workflow(*engine, id, "  New \t")));
    EXPECT_EQ(column(id, "name"), "New");
    // The name is added at the end and nodes stays in front: the rename keeps the stored key
    // order, where a save would sort it into name before nodes.
    EXPECT_EQ(column(id, "draft_document"), R"({"nodes":[],"name":"New"})");
    exec("INSERT INTO workflows (id, name) VALUES ('bare', 'B')", {});
    ok(run(runtime, wd::rename_workflow(*engine, "bare", "R")));
    EXPECT_EQ(column("bare", "name"), "R");
    // With no draft to edit, only the column changes; the rename does not create a document.
    EXPECT_EQ(column("bare", "draft_document"), std::nullopt);

    // U+3000 is the ideographic space, so trimming has to go beyond ASCII blanks for this name to
    // count as empty.
    auto blank = run(runtime, wd::rename_workflow(*engine, id, " \u3000 "));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "工作流名称不能为空");
    auto unknown = run(runtime, wd::rename_workflow(*engine, "nope", "x"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "未找到 workflow: nope");
}

TEST_F(WorkflowStoreTest, DeleteRemovesRowsUnlinksSessionsAndOnlyTheWorkspaceProject)
{
    auto id = make_template();
    // Only a deleted preset is expected in workflow_deleted_presets, so the template is made one.
    exec("UPDATE workflows SET is_preset = 1 WHERE id = ?", {id});
    // The id is a plain name, so the optional holds a path and may be read without a check.
    auto workspace = *wd::workflow_workspace_dir(directory, id);
    // 'ws' is exactly the workflow's workspace, 'user' has the same last two path parts under
    // another root, and 'mine' is an ordinary project. Only the first may go.
    exec("INSERT INTO chat_projects (id, name, root_path, status) VALUES ('ws', 'ws', ?, 'active'), ('user', 'u', ?, "
         "'active'), ('mine', 'm', '/home/me/project', 'active')",
         {workspace.string(), "/home/me/workflow-workspaces/" + id});
    // 'agent' and 'plain' are linked to the workflow and differ in their kind, while 'inws' is not
    // linked and only sits in the workspace project.
    exec("INSERT INTO chat_sessions (id, adapter_kind, project_id, workflow_id, revision_id) VALUES ('agent', "
         "'agent', 'mine', ?, 'r'), ('plain', 'tarvex', 'user', ?, 'r'), ('inws', 'tarvex', 'ws', NULL, NULL)",
         {id, id});
    // A link inside the workspace to an outside folder: the link goes, the target stays.
    auto outside = directory / "outside";
    std::filesystem::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "k";
    std::filesystem::create_directories(workspace);
    std::filesystem::create_directory_symlink(outside, workspace / "link");

    ok(run(runtime, wd::delete_workflow(*engine, id)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM workflows"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_revisions"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_sessions WHERE workflow_id IS NOT NULL OR revision_id IS NOT NULL"), 0);
    // An agent session of the workflow loses its project although the project itself stays.
    EXPECT_EQ(text("SELECT project_id FROM chat_sessions WHERE id = 'agent'"), std::nullopt);
    // A linked session of the other kind loses the link but keeps its project.
    EXPECT_EQ(text("SELECT project_id FROM chat_sessions WHERE id = 'plain'"), "user");
    // This session is detached because its project is deleted, although it was never linked to the
    // workflow.
    EXPECT_EQ(text("SELECT project_id FROM chat_sessions WHERE id = 'inws'"), std::nullopt);
    // The user's project whose path merely ends the same way stays.
    EXPECT_EQ(text("SELECT group_concat(id) FROM (SELECT id FROM chat_projects ORDER BY id)"), "mine,user");
    // The preset's name is kept after the workflow's own row is gone.
    EXPECT_EQ(text("SELECT workflow_name FROM workflow_deleted_presets"), "W");
    EXPECT_FALSE(std::filesystem::exists(workspace));
    EXPECT_TRUE(std::filesystem::exists(outside / "keep.txt"));

    auto again = run(runtime, wd::delete_workflow(*engine, id));
    ASSERT_FALSE(again);
    // Deleting something that is already gone has a text of its own, without the id that the other
    // commands name.
    EXPECT_EQ(again.error(), "工作流不存在");
    // A rename of the deleted workflow answers as the other commands do.
    auto renamed = run(runtime, wd::rename_workflow(*engine, id, "Later"));
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), "未找到 workflow: " + id);
}

TEST_F(WorkflowStoreTest, PresetIsRecordedOnce)
{
    // The record is there before the delete, which must neither fail on it nor overwrite it: the
    // first name and time stay.
    exec("INSERT INTO workflow_deleted_presets (workflow_id, workflow_name, deleted_at) VALUES ('p', 'First', 'then')",
         {});
    exec("INSERT INTO workflows (id, name, is_preset) VALUES ('p', 'Second', 1)", {});
    ok(run(runtime, wd::delete_workflow(*engine, "p")));
    EXPECT_EQ(text("SELECT workflow_name || '|' || deleted_at FROM workflow_deleted_presets"), "First|then");
}

TEST_F(WorkflowStoreTest, AWorkspaceThatCannotBeRemovedOnlyWarns)
{
    // Root may write regardless of permission bits, so the removal would succeed and there would
    // be nothing to warn about.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root removes read-only folders";
    auto id = make_template();
    auto workspace = *wd::workflow_workspace_dir(directory, id);
    std::filesystem::create_directories(workspace / "inner");
    std::ofstream(workspace / "inner" / "f") << "x";
    // Removing a file needs write permission on the folder that holds it. Read and execute stay,
    // so the folder can be listed and entered, but f cannot be deleted.
    std::filesystem::permissions(workspace / "inner", std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_exec);
    CaptureLog log;
    // The delete still succeeds: the rows are gone, and the leftover folder shows up only as a
    // logged warning.
    ok(run(runtime, wd::delete_workflow(*engine, id)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM workflows"), 0);
    EXPECT_TRUE(std::filesystem::exists(workspace / "inner" / "f"));
    auto warnings = log.with_target("tarvex::commands::workflow_designer");
    ASSERT_EQ(warnings.size(), 1U);
    // The text after the path is the system's reason, so it is not compared.
    EXPECT_TRUE(warnings[0].fields.at("message").starts_with("删除 workflow 工作区目录失败 " + workspace.string() + ": "));
    // Gives the write permission back, without which a later cleanup of the test's folder would
    // fail on the same file.
    std::filesystem::permissions(workspace / "inner", std::filesystem::perms::owner_all);
}

TEST(WorkflowWorkspaceDirTest, OnlyOnePlainNameIsAFolder)
{
    std::filesystem::path data = "/d";
    EXPECT_EQ(wd::workflow_workspace_dir(data, "abc"), std::filesystem::path("/d/workflow-workspaces/abc"));
    // The id becomes one path component below the data folder, and a delete removes the folder it
    // names. "." would name the folder of all workspaces, ".." the data folder itself, and an
    // absolute path would replace the whole left side when joined. Each must therefore give no
    // path at all.
    for (std::string_view id : {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"), std::string_view("/abs")})
        EXPECT_EQ(wd::workflow_workspace_dir(data, id), std::nullopt) << id;
}

} // namespace
} // namespace tarvex::testing
