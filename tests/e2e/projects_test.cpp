// The project context commands end to end through tarvex-invoke: projects, leases, workspaces,
// project sessions, the stale-session sweep, the adapter status and the registered tools.

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>

#include "e2e/folder_fixture.hpp"
#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An empty derived fixture gives these tests their own suite name while the set-up stays that of
// FolderEndToEnd.
class ProjectsEndToEnd : public FolderEndToEnd {};

// Whole seconds of "YYYY-MM-DDTHH:MM:SS..." read as UTC.
std::int64_t utc_seconds(std::string const& text)
{
    std::tm parts{};
    // Reading stops after the whole seconds, so a fraction or an offset behind them is ignored.
    // Callers must check for themselves that the offset is zero.
    std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &parts.tm_hour,
                &parts.tm_min, &parts.tm_sec);
    // std::tm counts years from 1900 and months from 0: "2024-03-05" becomes year 124 and month 2.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    // timegm takes the fields as UTC; mktime would apply the machine's time zone.
    return static_cast<std::int64_t>(::timegm(&parts));
}

// Works only for errors that are objects with a `code`. For a success, or an error that is plain
// text, `at` throws and the test fails; plain-text errors are compared as whole answers instead.
std::string code_of(json const& answer) { return answer.at("err").at("code").get<std::string>(); }

TEST_F(ProjectsEndToEnd, ProjectsAreAddedListedDeletedAndRevived)
{
    // A path that exists but is no folder must give a different code from a path that doesn't
    // exist.
    std::ofstream(root / "file.txt") << "x";
    auto first = answers({
        command("project_context_add_project", {{"path", "/no/such"}}),
        command("project_context_add_project", {{"path", (root / "file.txt").string()}}),
        command("project_context_add_project", {{"path", folder.string()}}),
        command("project_context_add_project", {{"path", (folder / ".").string()}}),
        command("project_context_rename_project", {{"projectId", "x"}, {"name", " "}}),
    });
    EXPECT_EQ(first[0].at("err").at("schemaVersion"), 1);
    EXPECT_EQ(code_of(first[0]), "TVX-FILE-4002");
    EXPECT_EQ(code_of(first[1]), "TVX-FILE-4003");
    auto project = first[2].at("ok");
    auto id = project.at("id").get<std::string>();
    // `folder / "."` spells the same folder differently, so adding it must give the existing
    // project and not a second one.
    EXPECT_EQ(first[3].at("ok").at("id"), id);
    EXPECT_EQ(project.at("root_path"), folder.string());
    EXPECT_EQ(code_of(first[4]), "TVX-STORAGE-4103");

    // This needs the id from the first batch. The list is empty after the delete, yet adding the
    // same path brings back the old id, and the project is listed once.
    auto second = answers({
        command("project_context_delete_project", {{"projectId", id}}),
        command("project_context_list_projects"),
        command("project_context_add_project", {{"path", folder.string()}}),
        command("project_context_list_projects"),
    });
    EXPECT_EQ(second[0], json({{"ok", nullptr}}));
    EXPECT_EQ(second[1], json({{"ok", json::array()}}));
    EXPECT_EQ(second[2].at("ok").at("id"), id);
    // ASSERT and not EXPECT, because the next line reads element 0.
    ASSERT_EQ(second[3].at("ok").size(), 1u);
    EXPECT_EQ(second[3].at("ok")[0].at("id"), id);
}

TEST_F(ProjectsEndToEnd, KeysOfTheProjectRecordAreInRecordOrder)
{
    // Runs the program directly to get at its raw text: nlohmann::json sorts object keys, so a
    // parsed answer could not show the order in which they were written.
    ProcessOptions options;
    options.args = {"--data-dir", data.string()};
    options.env = env;
    options.env["TARVEX_DIAGNOSTIC_LOG_DIR"] = (data / "logs").string();
    // dump() without indentation stays on one line, and the newline ends the command.
    options.input = command("project_context_add_project", {{"path", folder.string()}}).dump() + "\n";
    auto ran = run_process(tarvex_invoke_binary(), options);
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
    auto line = ran.out.substr(0, ran.out.find('\n'));
    // With exceptions turned off, a line that is not JSON gives a discarded value, which is no
    // object, so the ASSERT below fails and prints the line.
    auto ordered = nlohmann::ordered_json::parse(line, nullptr, false);
    ASSERT_TRUE(ordered.is_object()) << line;
    std::vector<std::string> keys;
    for (auto const& [key, value] : ordered.at("ok").items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "root_path", "created_at", "updated_at", "last_opened_at"}));
}

TEST_F(ProjectsEndToEnd, LeasesAreClaimedOnce)
{
    // The lease is prepared in a batch of its own, since the claims need its id and the lease file
    // must be read before a claim removes it.
    auto prepared = answers({command("chat_prepare_session_lease")});
    auto lease = prepared[0].at("ok");
    auto lease_id = lease.at("leaseId").get<std::string>();
    fs::path workspace = lease.at("workspacePath").get<std::string>();
    EXPECT_EQ(workspace, data / "workspaces" / lease_id);
    auto file = json::parse(read_text_file(workspace / ".tarvex-session-lease.json"));
    EXPECT_EQ(file.at("version"), "tarvex.session_lease.v1");
    EXPECT_EQ(file.at("lease_id"), lease_id);
    EXPECT_EQ(file.at("expires_at"), lease.at("expiresAt"));
    auto created_at = file.at("created_at").get<std::string>();
    auto expires_at = file.at("expires_at").get<std::string>();
    // utc_seconds ignores the offset, so these two checks are what make the subtraction below
    // valid.
    EXPECT_TRUE(created_at.ends_with("+00:00")) << created_at;
    EXPECT_TRUE(expires_at.ends_with("+00:00")) << expires_at;
    // The expiry comes from the clock reading just before the one that gave created_at.
    auto lifetime = utc_seconds(expires_at) - utc_seconds(created_at);
    // If the expiry is taken at 12:00:00.999 and created_at at 12:00:01.000, the whole seconds are
    // 12:30:00 and 12:00:01, which differ by 1799.
    EXPECT_TRUE(lifetime == 1800 || lifetime == 1799) << created_at << " " << expires_at;
    EXPECT_TRUE(fs::exists(workspace / "README.md"));

    // The order matters: the first claim uses up the lease, so the identical second one must fail.
    // "abc" is refused with a different text, as an invalid lease and not as a missing or expired
    // one.
    auto claimed = answers({
        command("chat_claim_session_lease", {{"leaseId", lease_id}, {"title", "t"}}),
        command("chat_claim_session_lease", {{"leaseId", lease_id}, {"title", "t"}}),
        command("chat_claim_session_lease", {{"leaseId", "abc"}}),
        command("chat_ensure_session_workspace", {{"sessionId", "x"}}),
        command("chat_ensure_session_workspace", {{"sessionId", lease_id}}),
    });
    auto session = claimed[0].at("ok");
    EXPECT_EQ(session.at("sessionId"), lease_id);
    // The title "t" sent with the claim does not become the project's name.
    EXPECT_EQ(session.at("project").at("name"), "会话工作区");
    EXPECT_EQ(session.at("project").at("root_path"), workspace.string());
    EXPECT_FALSE(fs::exists(workspace / ".tarvex-session-lease.json"));
    EXPECT_EQ(claimed[1], json({{"err", "会话 lease 不存在或已过期"}}));
    EXPECT_EQ(claimed[2], json({{"err", "无效会话 lease"}}));
    EXPECT_EQ(claimed[3], json({{"err", "非法输入: 无效会话 ID"}}));
    // Ensuring a workspace for the claimed session gives back the project made by the claim, not a
    // new one.
    EXPECT_EQ(claimed[4].at("ok").at("id"), session.at("project").at("id"));
}

TEST_F(ProjectsEndToEnd, ProjectSessionsArePreparedClaimedAndReleased)
{
    auto added = answers({command("project_context_add_project", {{"path", folder.string()}})});
    auto project_id = added[0].at("ok").at("id").get<std::string>();
    // "Agent" with a capital is refused as an unknown adapter, while leaving adapterKind out is
    // accepted.
    auto prepared = answers({
        command("chat_prepare_project_session", {{"projectId", project_id}}),
        command("chat_create_project_session", {{"projectId", project_id}, {"adapterKind", "Agent"}}),
        command("chat_create_project_session", {{"projectId", project_id}}),
    });
    auto session_id = prepared[0].at("ok").at("sessionId").get<std::string>();
    EXPECT_EQ(prepared[0].at("ok").at("project").at("id"), project_id);
    EXPECT_EQ(prepared[1], json({{"err", "非法输入: 未知项目会话适配器"}}));
    EXPECT_TRUE(prepared[2].at("ok").is_string());

    // A second claim answers false and not an error, so a caller can tell that the session was
    // already taken. The release comes last because it applies to a claimed session.
    auto moved = answers({
        command("chat_claim_prepared_session", {{"sessionId", session_id}}),
        command("chat_claim_prepared_session", {{"sessionId", session_id}}),
        command("chat_release_failed_claimed_session", {{"sessionId", session_id}}),
    });
    EXPECT_EQ(moved[0], json({{"ok", true}}));
    EXPECT_EQ(moved[1], json({{"ok", false}}));
    EXPECT_EQ(moved[2], json({{"ok", true}}));
    // Release removes the row itself; it does not merely change its status.
    EXPECT_EQ(count_rows(data / "tarvex.db", "SELECT COUNT(*) FROM chat_sessions WHERE id = '" + session_id + "'"), 0);
}

TEST_F(ProjectsEndToEnd, TheSweepKeepsAUsersProjectUnderWorkspaces)
{
    // The user's project lies in the same folder as the session workspaces, so a sweep that judged
    // by location alone would delete it.
    auto keep = data / "workspaces" / "keep";
    fs::create_directories(keep);
    auto added = answers({command("project_context_add_project", {{"path", keep.string()}})});
    auto project_id = added[0].at("ok").at("id").get<std::string>();
    // The row is written straight into the database to get an old updated_at without waiting. The
    // project is added first, as the row refers to its id.
    execute_sql(data / "tarvex.db",
                "INSERT INTO chat_sessions (id, status, project_id, adapter_kind, updated_at) VALUES "
                "('stale', 'prepared', '" + project_id + "', 'agent', datetime('now', '-31 minutes'))");
    // No command here asks for a sweep: the stale session must be gone after an ordinary lease was
    // prepared.
    auto prepared = answers({command("chat_prepare_session_lease")});
    EXPECT_TRUE(prepared[0].contains("ok")) << prepared[0].dump();
    EXPECT_EQ(count_rows(data / "tarvex.db", "SELECT COUNT(*) FROM chat_sessions WHERE id = 'stale'"), 0);
    // Only the session goes; both the project's row and its folder must remain.
    EXPECT_EQ(count_rows(data / "tarvex.db", "SELECT COUNT(*) FROM chat_projects WHERE id = '" + project_id + "'"), 1);
    EXPECT_TRUE(fs::exists(keep));
}

TEST_F(ProjectsEndToEnd, AdapterStatusFollowsTheRuntimePhase)
{
    auto added = answers({command("project_context_add_project", {{"path", folder.string()}})});
    auto project_id = added[0].at("ok").at("id").get<std::string>();
    // The phase and the adapter status are asked for in one batch, so that they can be compared
    // with each other.
    auto status = answers({
        command("agent_runtime_state"),
        command("chat_project_adapter_status", {{"projectId", project_id}}),
        command("chat_project_adapter_status", {{"projectId", "nope"}}),
    });
    auto phase = status[0].at("ok").at("phase").get<std::string>();
    // The test does not demand a particular phase but derives its expectations from the one
    // reported: "running" expects available true and a null reason, and a phase other than "ready"
    // or "running" expects false with the text below.
    bool ready = phase == "ready" || phase == "running";
    auto record = status[1].at("ok");
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0].at("adapter"), "agent");
    EXPECT_EQ(record[0].at("available"), ready);
    EXPECT_EQ(record[0].at("reason"), ready ? json(nullptr) : json("Tarvex Agent Runtime 尚未就绪"));
    // An unknown project is an error, not an empty list.
    EXPECT_EQ(status[2], json({{"err", "非法输入: 项目不存在"}}));
}

TEST_F(ProjectsEndToEnd, TheThreeToolsAreBuiltinCapabilities)
{
    auto nodes = answers({
        command("capability_node_get", {{"capabilityId", "project_understand"}}),
        command("capability_node_get", {{"capabilityId", "project_find_risk"}}),
        command("capability_node_get", {{"capabilityId", "project_explain_change_impact"}}),
    });
    for (auto const& node : nodes) {
        // A failed ASSERT leaves the whole test, so the nodes after it are not looked at; the dump
        // shows the error that came instead.
        ASSERT_TRUE(node.contains("ok")) << node.dump();
        EXPECT_EQ(node.at("ok").at("safety").at("requiresApproval"), false);
        // Compares the whole object, so an additional key in `source` would fail too.
        EXPECT_EQ(node.at("ok").at("source"), json({{"category", "builtin"}, {"providerId", "tarvex.project_context"}}));
    }
}

} // namespace
} // namespace tarvex::testing
