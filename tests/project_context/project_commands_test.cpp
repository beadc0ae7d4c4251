// The project commands through the dispatcher and the allowed roots they grant: the add faults,
// list order and limit, rename, the all-or-nothing delete, and the path check of the roots.

#include <sys/wait.h>
#include <unistd.h>

#include "core/fault.hpp"
#include "core/text.hpp"
#include "project_context/project_service.hpp"
#include "project_context/project_fixture.hpp"
#include "support/capture_log.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
namespace pc = project_context;
using nlohmann::json;

// The exit code a child reports for the folder check's error: 1 permission denied, 2 not found.
int io_kind_exit_code(AppError const& error)
{
    if (error.kind() != AppErrorKind::Io)
        return 4;
    if (error.io_kind() == IoErrorKind::PermissionDenied)
        return 1;
    return error.io_kind() == IoErrorKind::NotFound ? 2 : 3;
}

class ProjectCommandsTest : public ProjectTest {
protected:
    std::string add(fs::path const& folder)
    {
        auto added = call("project_context_add_project", {{"path", folder.string()}});
        EXPECT_TRUE(added.ok) << added.body.dump();
        return added.ok ? added.body.at("id").get<std::string>() : std::string();
    }
    std::vector<std::string> listed_names()
    {
        auto listed = call("project_context_list_projects");
        std::vector<std::string> names;
        EXPECT_TRUE(listed.ok) << listed.body.dump();
        for (auto const& project : listed.body)
            names.push_back(project.at("name"));
        return names;
    }
};

TEST_F(ProjectCommandsTest, AddAnswersTheCanonicalProjectOnceForEveryFormOfItsPath)
{
    auto folder = outside / "work";
    fs::create_directories(folder / "sub");
    fs::create_symlink(folder, outside / "link");
    auto first = call("project_context_add_project", {{"path", folder.string()}});
    ASSERT_TRUE(first.ok) << first.body.dump();
    std::vector<std::string> keys;
    for (auto const& [key, value] : first.ordered.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "root_path", "created_at", "updated_at", "last_opened_at"}));
    EXPECT_EQ(first.body.at("name"), "work");
    EXPECT_EQ(first.body.at("root_path"), folder.string());
    for (auto const& form : {outside / "link", folder / "sub" / "..", folder / "."}) {
        auto again = call("project_context_add_project", {{"path", form.string()}});
        ASSERT_TRUE(again.ok) << form;
        EXPECT_EQ(again.body.at("id"), first.body.at("id")) << form;
    }
    EXPECT_EQ(permissions->roots(), std::vector<fs::path>{folder});
}

TEST_F(ProjectCommandsTest, AddFailuresAnswerTheirFileAndStorageFaults)
{
    write_file(outside / "file.txt", "x");
    CaptureLog log;
    EXPECT_EQ(fault_code(call("project_context_add_project", {{"path", (outside / "missing").string()}})), "TVX-FILE-4002");
    EXPECT_EQ(fault_code(call("project_context_add_project", {{"path", (outside / "file.txt").string()}})), "TVX-FILE-4003");
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_projects"), 0);
    auto faults = log.with_target(std::string(desktop_fault_target));
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[1].fields.at("operation"), "project_context.add_project.file");
    EXPECT_EQ(faults[1].fields.at("source_kind"), "validation");

    // A folder that passed the check stays allowed even when the store is gone.
    engine->close();
    EXPECT_EQ(fault_code(call("project_context_add_project", {{"path", outside.string()}})), "TVX-STORAGE-4103");
    EXPECT_TRUE(permissions->covers(outside));
}

TEST_F(ProjectCommandsTest, APermissionDeniedFolderIsTvxFile4001)
{
    // Root passes every permission check, so the folder is looked at by an unprivileged child.
    auto closed = outside / "closed";
    fs::create_directories(closed / "inside");
    fs::permissions(closed, fs::perms::none);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(90);
        pc::LocalProjectPermissionState state;
        auto checked = pc::validate_project_folder(state, (closed / "inside").string());
        if (checked)
            ::_exit(91);
        ::_exit(io_kind_exit_code(checked.error()));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    fs::permissions(closed, fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "exit 2: not found, 3: other";
}

TEST(AddProjectFault, KindsMapToTheirCodes)
{
    struct Case {
        AppError error;
        project_context::commands::AddProjectStep step;
        std::string code;
    };
    std::vector<Case> const cases = {
        {AppError::io(IoErrorKind::NotFound, "x"), project_context::commands::AddProjectStep::Folder, "TVX-FILE-4002"},
        {AppError::io(IoErrorKind::PermissionDenied, "x"), project_context::commands::AddProjectStep::Folder, "TVX-FILE-4001"},
        {AppError::io(IoErrorKind::Other, "x"), project_context::commands::AddProjectStep::Folder, "TVX-FILE-4003"},
        {AppError::invalid_input("x"), project_context::commands::AddProjectStep::Folder, "TVX-FILE-4003"},
        {AppError::security_violation("x"), project_context::commands::AddProjectStep::Folder, "TVX-FILE-4003"},
        {AppError::internal("x"), project_context::commands::AddProjectStep::Folder, "TVX-CORE-9001"},
        {AppError::write_actor_closed(), project_context::commands::AddProjectStep::Store, "TVX-STORAGE-4103"},
        {AppError::other("项目写入后读取失败"), project_context::commands::AddProjectStep::Store, "TVX-STORAGE-4103"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(desktop_error_code_text(project_context::commands::add_project_fault(c.error, c.step).code), c.code)
            << format_app_error(c.error);
}

TEST(AddProjectFault, ADatabaseRefusalKeepsItsCode)
{
    CaptureLog log;
    auto fault = project_context::commands::add_project_fault(
        AppError::storage_from_database("database or disk is full", 13), project_context::commands::AddProjectStep::Store);
    EXPECT_EQ(desktop_error_code_text(fault.code), "TVX-STORAGE-4103");
    auto records = log.with_target(std::string(desktop_fault_target));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fields.at("sqlite_code"), "13");
}

TEST_F(ProjectCommandsTest, ListKeepsTheNewestHundredThenDropsWorkspaceProjects)
{
    auto workspaces = pc::workspaces_dir(directory).string();
    // 101 projects, opened one minute apart; the newest two are session workspaces and one of
    // them was renamed by the user, so it is listed.
    for (int i = 0; i < 101; ++i) {
        auto id = "p" + std::to_string(i);
        bool workspace = i >= 99;
        add_project_row(id, "user-1", workspace ? "会话工作区" : "n" + std::to_string(1000 + i),
                        workspace ? workspaces + "/" + id : "/r/" + id);
        exec("UPDATE chat_projects SET last_opened_at = datetime('now', ?) WHERE id = ?",
             {"-" + std::to_string(200 - i) + " minutes", id});
    }
    exec("UPDATE chat_projects SET name = 'mine' WHERE id = 'p99'");
    // A tie on time is broken by name; a NULL last_opened_at falls back to updated_at.
    exec("UPDATE chat_projects SET last_opened_at = (SELECT last_opened_at FROM chat_projects WHERE id = 'p98'), "
         "name = 'a-tie' WHERE id = 'p97'");
    add_project_row("other-owner", "user-2", "x", "/r/x");

    auto names = listed_names();
    ASSERT_EQ(names.size(), 99u); // 100 by the limit, less the one workspace project
    EXPECT_EQ(names[0], "mine");
    EXPECT_EQ(names[1], "a-tie");
    EXPECT_EQ(names[2], "n1098");
    EXPECT_EQ(names.back(), "n1001"); // p0 fell past the limit
}

TEST_F(ProjectCommandsTest, ListingGrantsTheStoredRootsAgainAfterARestart)
{
    auto folder = outside / "again";
    fs::create_directories(folder);
    add(folder);
    add_project_row("gone", "user-1", "gone", (outside / "gone").string());
    // A fresh process starts with no allowed root.
    pc::LocalProjectPermissionState restarted;
    EXPECT_EQ(pc::allowed_project_root_count(restarted), 0u);
    EXPECT_FALSE(pc::is_path_in_allowed_projects(restarted, folder / "a.txt"));
    auto listed = run(runtime, pc::list_projects(*engine, restarted, "user-1"));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 2u);
    EXPECT_EQ(restarted.roots(), std::vector<fs::path>{folder});
}

TEST_F(ProjectCommandsTest, RenameTrimsAndRefusesABlankName)
{
    auto id = add(outside);
    EXPECT_EQ(fault_code(call("project_context_rename_project", {{"projectId", id}, {"name", " \u3000\t"}})),
              "TVX-STORAGE-4103");
    EXPECT_EQ(query_value("SELECT name FROM chat_projects WHERE id = ?", {id}), outside.filename().string());
    EXPECT_TRUE(call("project_context_rename_project", {{"projectId", id}, {"name", "  新名字 "}}).ok);
    EXPECT_EQ(query_value("SELECT name FROM chat_projects WHERE id = ?", {id}), "新名字");
    auto unknown = call("project_context_rename_project", {{"projectId", "nope"}, {"name", "x"}});
    EXPECT_TRUE(unknown.ok);
    EXPECT_EQ(unknown.body, nullptr);
}

TEST_F(ProjectCommandsTest, DeleteIsAllOrNothing)
{
    auto id = add(outside);
    add_session("s1", "user-1", "active", id);
    exec("CREATE TRIGGER refuse_delete BEFORE UPDATE OF status ON chat_projects "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(fault_code(call("project_context_delete_project", {{"projectId", id}})), "TVX-STORAGE-4103");
    EXPECT_EQ(query_value("SELECT project_id FROM chat_sessions WHERE id = 's1'"), id);
    EXPECT_EQ(query_value("SELECT status FROM chat_projects WHERE id = ?", {id}), "active");

    exec("DROP TRIGGER refuse_delete");
    auto deleted = call("project_context_delete_project", {{"projectId", id}});
    EXPECT_TRUE(deleted.ok);
    EXPECT_EQ(deleted.body, nullptr);
    EXPECT_EQ(query_value("SELECT project_id FROM chat_sessions WHERE id = 's1'"), nullptr);
    EXPECT_TRUE(listed_names().empty());
}

TEST_F(ProjectCommandsTest, DeleteTakesBackARootNoOtherActiveProjectHas)
{
    auto shared = outside / "shared";
    auto alone = outside / "alone";
    fs::create_directories(shared);
    fs::create_directories(alone);
    auto mine = add(shared);
    auto only = add(alone);
    add_project_row("theirs", "user-2", "shared", shared.string());
    ASSERT_TRUE(call("project_context_delete_project", {{"projectId", mine}}).ok);
    ASSERT_TRUE(call("project_context_delete_project", {{"projectId", only}}).ok);
    EXPECT_TRUE(permissions->covers(shared / "a.txt"));
    EXPECT_FALSE(permissions->covers(alone / "a.txt"));
}

using AllowedProjectPaths = ProjectTest;

TEST_F(AllowedProjectPaths, PathsAreMadeCanonicalBeforeTheyAreJudged)
{
    auto root = outside / "root";
    auto sibling = outside / "root-sibling";
    fs::create_directories(root / "sub");
    fs::create_directories(sibling);
    fs::create_symlink(sibling, root / "out");
    fs::create_symlink(root / "sub", outside / "in");
    fs::create_symlink(sibling / "nothing", root / "dangling");
    pc::LocalProjectPermissionState state;
    ASSERT_TRUE(pc::validate_project_folder(state, root.string()));
    struct Case {
        fs::path path;
        bool inside;
    };
    std::vector<Case> const cases = {
        {root, true},
        {root / "sub" / "a.txt", true},
        {root / "new" / "deeper" / "file.txt", true}, // judged by its nearest existing folder
        {outside / "in" / "x", true},              // a link into the root
        {sibling / "a.txt", false},                   // a sibling whose name begins with the root's
        {root / ".." / "root-sibling" / "a.txt", false},
        {root / "missing" / ".." / ".." / "root-sibling", false},
        {root / "out" / "a.txt", false},              // a link out of the root
        {root / "dangling", false},                   // a dangling one: creating it writes outside
        {root / "dangling" / "a.txt", false},
        {"", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(pc::is_path_in_allowed_projects(state, c.path), c.inside) << c.path;
}

TEST_F(AllowedProjectPaths, AFolderNameThatIsNotUtf8IsNamedLocalProject)
{
    auto odd = outside / std::string("caf\xe9");
    fs::create_directories(odd);
    pc::LocalProjectPermissionState state;
    auto folder = pc::validate_project_folder(state, odd.string());
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->name, "本地项目");
    EXPECT_TRUE(is_valid_utf8(folder->root_path));
}

} // namespace
} // namespace tarvex::testing
