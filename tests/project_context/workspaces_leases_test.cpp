// Session workspaces and leases: the ensure command, the lease file, the claim's outcomes and the
// two sweeps that run before every new lease.

#include "project_context/project_fixture.hpp"
#include "project_context/session_leases.hpp"
#include "support/capture_log.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
namespace pc = project_context;
using nlohmann::json;

// The id in canonical form: lower case, with hyphens. Workspace folders and session rows are named
// by exactly this text, so the tests that pass another spelling still look for the results under
// this one.
constexpr char const* session_id = "0f8fad5b-d9cb-469f-a165-70867728950e";

// 2026-01-02 03:04:05.500 UTC. The half second shows whether fractions of a second survive being
// written to a lease and read back.
UtcTime fixed_time()
{
    using namespace std::chrono;
    return UtcTime(sys_days(year(2026) / January / 2)) + hours(3) + minutes(4) + seconds(5) + milliseconds(500);
}

// Tests reach the code by two routes. `call` runs a command by its name, as the signed-in user;
// the helpers here call the project_context functions directly, because only there can a test put
// in its own clock and so choose the moment at which a lease expires.
class WorkspaceTest : public ProjectTest {
protected:
    // Makes a new lease, which also runs the sweeps first; some tests call it for that effect
    // alone. A failure is recorded without stopping the test, and an empty lease comes back so
    // that the missing value is not read.
    pc::PreparedSessionLease prepare(pc::UtcClock clock = &pc::system_utc_now)
    {
        auto prepared = run(runtime, pc::prepare_session_lease(*engine, std::move(clock)));
        EXPECT_TRUE(prepared) << format_app_error(prepared.error());
        return prepared ? *prepared : pc::PreparedSessionLease{};
    }
    // The claim's refusal text, or "" when it succeeded.
    std::string claim_refusal(std::string lease_id, pc::UtcClock clock = &pc::system_utc_now)
    {
        // The claiming user is fixed as user-1, so the cases differ only in the lease and the
        // time.
        auto claimed = run(runtime, pc::claim_session_lease(*engine, *permissions, "user-1", std::move(lease_id),
                                                            std::nullopt, std::move(clock)));
        // The empty text for success lets a table hold refusals and successes in one column.
        return claimed ? std::string() : format_app_error(claimed.error());
    }
    // Writes the text as given, without checking it. The folder's id and the id inside the file
    // are independent, which is how a damaged or mismatched lease is made.
    void write_lease(std::string const& folder_id, std::string const& lease_file)
    {
        write_file(workspace(folder_id) / pc::session_lease_file_name, lease_file);
    }
    // Only the id and the expiry vary. The expiry is taken as text, so a case can pass one that is
    // no time at all.
    std::string lease_json(std::string const& id, std::string const& expires_at)
    {
        return pc::session_lease_file_text(id, "2026-01-01T00:00:00+00:00", expires_at);
    }
};

TEST_F(WorkspaceTest, EnsureMakesTheWorkspaceProjectOnceForEveryFormOfTheId)
{
    add_session(session_id, "user-1");
    // Spaces, a line break and upper case around the same id must all be normalised away before
    // the session is looked up.
    auto first = call("chat_ensure_session_workspace", {{"sessionId", "  0F8FAD5B-D9CB-469F-A165-70867728950E \n"}});
    ASSERT_TRUE(first.ok) << first.body.dump();
    EXPECT_EQ(first.body.at("name"), "会话工作区");
    EXPECT_EQ(first.body.at("root_path"), workspace(session_id).string());
    EXPECT_EQ(read_file(workspace(session_id) / "README.md"),
              "# Tarvex 会话工作区\n\n本目录由 Tarvex 为 chat 会话自动创建，它像真实员工一样在此目录中执行任务。\n\n"
              "会话 ID: `0f8fad5b-d9cb-469f-a165-70867728950e`\n");
    // Joins the two columns with a slash so that one query checks both: the session is bound to
    // the answered project and its adapter is "agent".
    EXPECT_EQ(query_value("SELECT project_id || '/' || adapter_kind FROM chat_sessions WHERE id = ?", {session_id}),
              first.body.at("id").get<std::string>() + "/agent");
    EXPECT_TRUE(permissions->covers(workspace(session_id)));

    // The id without hyphens, in braces and as a URN. Each must lead to the project made above,
    // not to a second one.
    for (std::string form : {"0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                             "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
        auto again = call("chat_ensure_session_workspace", {{"sessionId", form}});
        ASSERT_TRUE(again.ok) << form;
        EXPECT_EQ(again.body.at("id"), first.body.at("id")) << form;
    }
    // Still one row after four calls in four spellings.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_projects"), 1);

    // After a restart the bound session's ensure grants its root again.
    pc::LocalProjectPermissionState restarted;
    // A new permission state starts with no roots, while the session's binding is still in the
    // database. The function is called directly because the command would use the fixture's own
    // permission state.
    auto ensured = run(runtime, pc::ensure_session_workspace(*engine, restarted, "user-1", session_id));
    ASSERT_TRUE(ensured);
    EXPECT_EQ(restarted.roots(), std::vector<fs::path>{workspace(session_id)});
}

TEST_F(WorkspaceTest, TheReadmeReplacesALinkInsteadOfWritingThroughIt)
{
    add_session(session_id, "user-1");
    write_file(outside / "profile", "mine");
    fs::create_directories(workspace(session_id));
    // Opening README.md for writing would follow this link and overwrite the file outside the
    // workspace, so the link itself has to be replaced.
    fs::create_symlink(outside / "profile", workspace(session_id) / "README.md");
    ASSERT_TRUE(call("chat_ensure_session_workspace", {{"sessionId", session_id}}).ok);
    EXPECT_EQ(read_file(outside / "profile"), "mine");
    EXPECT_FALSE(fs::is_symlink(workspace(session_id) / "README.md"));
    EXPECT_EQ(read_file(workspace(session_id) / "README.md"), pc::session_workspace_readme_text(session_id));
}

TEST_F(WorkspaceTest, EnsureRefusesBadIdsAndOtherOwnersSessions)
{
    add_session(session_id, "user-2");
    EXPECT_EQ(call("chat_ensure_session_workspace", {{"sessionId", "x"}}).body, "非法输入: 无效会话 ID");
    EXPECT_EQ(call("chat_ensure_session_workspace", {{"sessionId", ""}}).body, "非法输入: 无效会话 ID");
    // Another owner's session gets the same answer as one that does not exist, so the refusal does
    // not reveal that the id is in use.
    EXPECT_EQ(call("chat_ensure_session_workspace", {{"sessionId", session_id}}).body, "非法输入: 会话不存在");
    sign_in_as(std::nullopt);
    EXPECT_EQ(call("chat_ensure_session_workspace", {{"sessionId", session_id}}).body, "非法输入: 会话不存在");
    // Refusals come before anything is written: not even the parent folder of the workspaces
    // exists.
    EXPECT_FALSE(fs::exists(pc::workspaces_dir(directory)));
}

TEST_F(WorkspaceTest, EnsureAnswersTheSessionsOwnProjectAndRevivesADeletedWorkspace)
{
    add_project_row("own", "user-1", "own", (outside / "gone").string());
    add_session(session_id, "user-1", "active", "own");
    auto own = call("chat_ensure_session_workspace", {{"sessionId", session_id}});
    ASSERT_TRUE(own.ok);
    EXPECT_EQ(own.body.at("id"), "own");
    // A session that already has a project is answered with it, and no workspace is made on the
    // side.
    EXPECT_FALSE(fs::exists(pc::workspaces_dir(directory)));

    // The user deletes the project, then the workspace project; the session comes back to the
    // same workspace project instead of failing on the unique root.
    ASSERT_TRUE(call("project_context_delete_project", {{"projectId", "own"}}).ok);
    auto workspace_project = call("chat_ensure_session_workspace", {{"sessionId", session_id}});
    ASSERT_TRUE(workspace_project.ok) << workspace_project.body.dump();
    auto workspace_id = workspace_project.body.at("id");
    ASSERT_TRUE(call("project_context_delete_project", {{"projectId", workspace_id}}).ok);
    auto revived = call("chat_ensure_session_workspace", {{"sessionId", session_id}});
    ASSERT_TRUE(revived.ok) << revived.body.dump();
    // The same id as before shows that the deleted project was brought back, not replaced by a new
    // row.
    EXPECT_EQ(revived.body.at("id"), workspace_id);
}

TEST_F(WorkspaceTest, LeaseFileLayoutWithAnInjectedClock)
{
    auto lease = prepare(&fixed_time);
    ASSERT_TRUE(pc::is_canonical_uuid(lease.lease_id));
    EXPECT_EQ(lease.workspace_path, workspace(lease.lease_id).string());
    // A lease lasts 30 minutes: 03:04:05.500 plus 30 minutes is 03:34:05.500.
    EXPECT_EQ(lease.expires_at, "2026-01-02T03:34:05.500+00:00");
    // Compares the whole file, so the key order, the two-space indent, the three decimals and the
    // absence of a final line break are all part of the format.
    EXPECT_EQ(read_file(workspace(lease.lease_id) / ".tarvex-session-lease.json"),
              "{\n  \"created_at\": \"2026-01-02T03:04:05.500+00:00\",\n  \"expires_at\": \"2026-01-02T03:34:05.500+00:00\",\n"
              "  \"lease_id\": \"" + lease.lease_id + "\",\n  \"version\": \"tarvex.session_lease.v1\"\n}");
    EXPECT_EQ(read_file(workspace(lease.lease_id) / "README.md"), pc::session_workspace_readme_text(lease.lease_id));
    // The key order counts here too: leaseId, workspacePath, expiresAt. The values are pasted in
    // unescaped, which works as long as the path holds no character that JSON escapes.
    EXPECT_EQ(pc::to_json(lease).dump(), R"({"leaseId":")" + lease.lease_id + R"(","workspacePath":")" +
                                             lease.workspace_path + R"(","expiresAt":")" + lease.expires_at + R"("})");
}

TEST_F(WorkspaceTest, ClaimTurnsTheLeaseIntoASessionOnce)
{
    auto lease = prepare();
    // The id in braces is accepted, as it is for ensure, and the empty title is stored as it is.
    auto claimed = call("chat_claim_session_lease", {{"leaseId", "{" + lease.lease_id + "}"}, {"title", ""}});
    ASSERT_TRUE(claimed.ok) << claimed.body.dump();
    // Checked on `ordered` because a plain nlohmann object sorts its keys, which would put
    // "project" before "sessionId".
    EXPECT_EQ(claimed.ordered.begin().key(), "sessionId");
    EXPECT_EQ(claimed.body.at("sessionId"), lease.lease_id);
    EXPECT_EQ(claimed.body.at("project").at("name"), "会话工作区");
    EXPECT_EQ(claimed.body.at("project").at("root_path"), lease.workspace_path);
    // The two slashes in a row in the expected text are the empty title between the adapter and
    // the owner.
    EXPECT_EQ(query_value("SELECT status || '/' || adapter_kind || '/' || title || '/' || owner_user_id FROM "
                          "chat_sessions WHERE id = ?",
                          {lease.lease_id}),
              "active/agent//user-1");
    EXPECT_FALSE(fs::exists(workspace(lease.lease_id) / ".tarvex-session-lease.json"));
    // The claim removed the lease file, so a second claim finds nothing and is told the same as
    // for a lease that never was.
    EXPECT_EQ(call("chat_claim_session_lease", {{"leaseId", lease.lease_id}}).body, "会话 lease 不存在或已过期");
}

TEST_F(WorkspaceTest, ClaimRefusalsTable)
{
    using namespace std::chrono;
    std::string const other = "11111111-2222-4333-8444-555555555555";
    // The two clocks stand on either side of the limit: a lease is expired at the very instant of
    // its expiry and still open one nanosecond earlier.
    auto at_expiry = [] { return fixed_time(); };
    auto just_before = [] { return fixed_time() - nanoseconds(1); };
    struct Case {
        std::string name;
        std::string lease_file; // written into the folder of session_id; empty: no folder
        std::string lease_id;
        pc::UtcClock clock;
        std::string refusal;
    };
    // The same instant as fixed_time, written with one decimal: 05.5 is 05.500 seconds. The reader
    // of the lease must accept fractions of any such length for the two boundary cases to hold.
    std::string const expiry = "2026-01-02T03:04:05.5+00:00";
    std::vector<Case> const cases = {
        {"not a uuid", "", "abc", &pc::system_utc_now, "无效会话 lease"},
        {"no folder", "", session_id, &pc::system_utc_now, "会话 lease 不存在或已过期"},
        {"not json", "{", session_id, &pc::system_utc_now, "会话 lease 已损坏"},
        {"numeric id", R"({"lease_id": 7, "expires_at": "2099-01-01T00:00:00Z"})", session_id, &pc::system_utc_now,
         "会话 lease 已损坏"},
        {"no expiry", R"({"lease_id": ")" + std::string(session_id) + R"("})", session_id, &pc::system_utc_now,
         "会话 lease 已损坏"},
        {"bad expiry", lease_json(session_id, "tomorrow"), session_id, &pc::system_utc_now, "会话 lease 已损坏"},
        {"other id", lease_json(other, "2099-01-01T00:00:00Z"), session_id, &pc::system_utc_now, "会话 lease 不匹配"},
        {"expired at the instant", lease_json(session_id, expiry), session_id, at_expiry, "会话 lease 已过期"},
        {"open a moment before", lease_json(session_id, expiry), session_id, just_before, ""},
    };
    for (auto const& c : cases) {
        std::error_code ignored;
        // Every case starts without workspaces or sessions, so that nothing left by the case
        // before can decide its outcome.
        fs::remove_all(pc::workspaces_dir(directory), ignored);
        exec("DELETE FROM chat_sessions");
        if (!c.lease_file.empty())
            write_lease(session_id, c.lease_file);
        EXPECT_EQ(claim_refusal(c.lease_id, c.clock), c.refusal) << c.name;
        // An expired lease is cleaned up by the claim that finds it, folder included. The other
        // refusals leave the file where it was.
        if (c.refusal == "会话 lease 已过期") {
            EXPECT_FALSE(fs::exists(workspace(session_id))) << c.name;
        } else if (!c.lease_file.empty() && !c.refusal.empty()) {
            EXPECT_TRUE(fs::exists(workspace(session_id) / pc::session_lease_file_name)) << c.name;
        }
    }
    // Only the last case succeeds, and each round deletes the sessions first, so this one row is
    // that case's. A case added after it would change the count.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_sessions"), 1);
}

TEST_F(WorkspaceTest, LeaseSweepRemovesOnlyWhatItMay)
{
    std::string const expired = "00000000-0000-4000-8000-000000000001";
    std::string const claimed = "00000000-0000-4000-8000-000000000002";
    std::string const open = "00000000-0000-4000-8000-000000000003";
    std::string const bare = "00000000-0000-4000-8000-000000000004";
    std::string const broken = "00000000-0000-4000-8000-000000000005";
    std::string const linked = "00000000-0000-4000-8000-000000000006";
    std::string const past = "2020-01-01T00:00:00+00:00";
    write_lease(expired, lease_json(expired, past));
    write_lease(claimed, lease_json(claimed, past));
    // The session row marks this lease as claimed although its file is still there and long
    // expired. The folder now belongs to the session, so only the file may go.
    add_session(claimed, "user-1");
    // An expiry with an offset other than zero, which must be read as a time and not compared as
    // text.
    write_lease(open, lease_json(open, "2099-01-01T00:00:00+08:00"));
    write_file(workspace(bare) / "notes.txt", "kept");
    write_lease(broken, "not json");
    write_file(pc::workspaces_dir(directory) / "plain-file", "x");
    write_lease("keep", lease_json("keep", past)); // a user's folder with a name that is no id
    // A link planted under workspaces leads to a folder outside that must survive.
    write_file(outside / "target" / pc::session_lease_file_name, lease_json(linked, past));
    fs::create_symlink(outside / "target", workspace(linked));

    auto lease = prepare();
    EXPECT_FALSE(fs::exists(workspace(expired)));
    EXPECT_TRUE(fs::exists(workspace(claimed)));
    EXPECT_FALSE(fs::exists(workspace(claimed) / pc::session_lease_file_name));
    EXPECT_TRUE(fs::exists(workspace(open) / pc::session_lease_file_name));
    EXPECT_TRUE(fs::exists(workspace(bare) / "notes.txt"));
    EXPECT_TRUE(fs::exists(workspace(broken)));
    // A lease file that cannot be read is removed, but its folder stays, since nothing proves that
    // the folder is disposable.
    EXPECT_FALSE(fs::exists(workspace(broken) / pc::session_lease_file_name));
    EXPECT_TRUE(fs::exists(pc::workspaces_dir(directory) / "plain-file"));
    EXPECT_TRUE(fs::exists(workspace("keep") / pc::session_lease_file_name));
    EXPECT_TRUE(fs::is_symlink(workspace(linked)));
    EXPECT_TRUE(fs::exists(outside / "target" / pc::session_lease_file_name));
    // The sweep runs before the new lease is written and leaves that lease alone.
    EXPECT_TRUE(fs::exists(workspace(lease.lease_id) / pc::session_lease_file_name));
}

TEST_F(WorkspaceTest, PreparedSessionSweepTable)
{
    // An SQLite time modifier, counted from now. Together with the 29 minutes of session 5 it
    // brackets the age limit from both sides without depending on the exact second.
    auto stale = std::string("-31 minutes");
    // Takes one digit only: the last group of a UUID has twelve characters, and eleven are already
    // fixed.
    auto ids = [](int n) { return "00000000-0000-4000-8000-00000000010" + std::to_string(n); };
    // Makes both halves of a workspace project: the folder named by session id n, and project "p"
    // plus n with that folder as its root.
    auto workspace_project = [&](int n) {
        fs::create_directories(workspace(ids(n)));
        add_project_row("p" + std::to_string(n), "user-1", "会话工作区", workspace(ids(n)).string());
    };
    // 1: its own workspace project, stale: session, project and folder go.
    workspace_project(1);
    add_session(ids(1), "user-1", "prepared", "p1", stale);
    // 2: a project outside workspaces: only the session goes.
    add_project_row("p2", "user-1", "mine", outside.string());
    // The status "claimed" is swept just as "prepared" is.
    add_session(ids(2), "user-1", "claimed", "p2", stale);
    // 3: a user's project under workspaces: the session goes, project and folder stay.
    fs::create_directories(pc::workspaces_dir(directory) / "keep");
    add_project_row("p3", "user-1", "keep", (pc::workspaces_dir(directory) / "keep").string());
    add_session(ids(3), "user-1", "prepared", "p3", stale);
    // 4: a message; 5: updated 29 minutes ago; 6: active: all kept with their workspaces.
    workspace_project(4);
    add_session(ids(4), "user-1", "prepared", "p4", stale);
    add_message("m4", ids(4));
    workspace_project(5);
    add_session(ids(5), "user-1", "prepared", "p5", "-29 minutes");
    workspace_project(6);
    add_session(ids(6), "user-1", "active", "p6", stale);
    // 7: its workspace project is still used by a second session: project and folder stay.
    workspace_project(7);
    add_session(ids(7), "user-1", "prepared", "p7", stale);
    add_session("second", "user-1", "active", "p7");
    // 8: the project of another session's workspace: that folder is not this session's own.
    workspace_project(9);
    // Session 8 points at p9, whose folder carries id 9. Deleting is allowed only when the
    // folder's name is the session's own id, so the session goes and p9 stays. This session also
    // has no owner, which does not keep it from the sweep.
    add_session(ids(8), std::nullopt, "prepared", "p9", stale);

    // Called for the sweep; the lease it returns is not needed.
    prepare();
    auto session_exists = [&](int n) { return count("SELECT COUNT(*) FROM chat_sessions WHERE id = ?", {ids(n)}) == 1; };
    auto project_exists = [&](int n) {
        return count("SELECT COUNT(*) FROM chat_projects WHERE id = ?", {"p" + std::to_string(n)}) == 1;
    };
    EXPECT_FALSE(session_exists(1));
    EXPECT_FALSE(project_exists(1));
    EXPECT_FALSE(fs::exists(workspace(ids(1))));
    EXPECT_FALSE(session_exists(2));
    EXPECT_TRUE(project_exists(2));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_FALSE(session_exists(3));
    EXPECT_TRUE(project_exists(3));
    EXPECT_TRUE(fs::exists(pc::workspaces_dir(directory) / "keep"));
    for (int kept : {4, 5, 6}) {
        EXPECT_TRUE(session_exists(kept)) << kept;
        EXPECT_TRUE(fs::exists(workspace(ids(kept)))) << kept;
    }
    EXPECT_FALSE(session_exists(7));
    EXPECT_TRUE(project_exists(7));
    EXPECT_TRUE(fs::exists(workspace(ids(7))));
    EXPECT_FALSE(session_exists(8));
    EXPECT_TRUE(project_exists(9));
    EXPECT_TRUE(fs::exists(workspace(ids(9))));
}

TEST_F(WorkspaceTest, PrepareClaimedWorkspaceParksTheSessionAsPrepared)
{
    auto prepared = call("chat_prepare_claimed_session_workspace");
    ASSERT_TRUE(prepared.ok) << prepared.body.dump();
    auto id = prepared.body.at("sessionId").get<std::string>();
    EXPECT_EQ(query_value("SELECT status FROM chat_sessions WHERE id = ?", {id}), "prepared");
    EXPECT_EQ(prepared.body.at("project").at("root_path"), workspace(id).string());
    // The lease was already claimed on the user's behalf, so its file is gone. The session waits
    // as "prepared" instead of becoming active at once.
    EXPECT_FALSE(fs::exists(workspace(id) / pc::session_lease_file_name));
    auto claimed = call("chat_claim_prepared_session", {{"sessionId", id}});
    // The session can then be claimed by its id alone, and the answer is a bare true.
    EXPECT_EQ(claimed.body, true);
}

} // namespace
} // namespace tarvex::testing
