// The chat data of a manual report, read from a real database seeded with two projects of one
// owner: the owner scope, the bounds, the ownership check and ids that only the raw lookup finds.

#include <gtest/gtest.h>

#include "bug_report/submit/report_context.hpp"
#include "core/json.hpp"
#include "support/temp_database.hpp"

namespace tarvex::testing {
namespace {

using bug_report::BugReportContextSelection;
using nlohmann::json;

// A session id whose last group is all digits: the phone rule would take it.
constexpr char const* digit_session = "550e8400-e29b-41d4-a716-446655440000";
// This run id has digits in every group. It appears in the run row, in the detail of two audit
// rows, and in the final check that the reported id still equals the stored one.
constexpr char const* digit_run = "11111111-2222-4333-8444-555555555555";

// GoogleTest constructs a new fixture for each TEST_F, so the seeding below runs before each test
// body. The tables are filled parents first: projects, sessions, messages, then agent sessions,
// runs and audit rows that refer to them by id.
class ReportContextTest : public DatabaseTest {
protected:
    ReportContextTest() : DatabaseTest("tarvex-report-context")
    {
        // One Windows path and one Unix path, both owned by u-1. The session test reads p1, so the
        // path it expects to see redacted is the Windows form.
        exec("INSERT INTO chat_projects (id, name, root_path, status, owner_user_id) VALUES "
             "('p1', 'One', 'C:\\Users\\me\\one', 'active', 'u-1'), ('p2', 'Two', '/home/me/two', 'active', 'u-1')");
        // Each extra session differs in the one property a test needs: s2 lies in the other
        // project, s-other has another owner, s-archived has another status, and s-local has
        // neither project nor owner.
        exec("INSERT INTO chat_sessions (id, title, project_id, owner_user_id, status, adapter_kind, message_count, "
             "updated_at) VALUES (?, 'mail a@b.io', 'p1', 'u-1', 'active', 'agent', 31, '2026-07-31 10:00:00'), "
             "('s2', 't2', 'p2', 'u-1', 'active', 'agent', 0, '2026-07-31 09:00:00'), "
             "('s-other', 't', 'p1', 'u-2', 'active', 'agent', 0, '2026-07-31 09:00:00'), "
             "('s-archived', 't', 'p1', 'u-1', 'archived', 'agent', 0, '2026-07-31 09:00:00'), "
             "('s-local', 't', NULL, NULL, 'active', 'agent', 0, '2026-07-31 09:00:00')",
             {digit_session});
        // Messages m0 to m30 are one minute apart, one more than the 30 a report carries, so
        // exactly m0 must drop out. Changing the count also changes the first id and the truncated
        // flag expected below.
        for (int i = 0; i < 31; ++i) {
            char created[32];
            // The two-digit minute keeps text order equal to time order: message 9 gets 10:09 and
            // message 10 gets 10:10. Without the padding, 10:9 would sort after 10:10.
            std::snprintf(created, sizeof created, "2026-07-31 10:%02d:00", i);
            // Only m30 stores tool calls that are not JSON; the others store an empty array. The
            // two has_tool_calls checks on m1 and m30 rest on this difference.
            exec("INSERT INTO chat_messages (id, session_id, role, content, tool_calls, created_at, message_kind) "
                 "VALUES (?, ?, ?, ?, ?, ?, 'normal')",
                 {"m" + std::to_string(i), digit_session, i % 2 ? "assistant" : "user", "call 13800138000 #" + std::to_string(i),
                  i == 30 ? json("not json") : json("[]"), created});
        }
        exec("INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, "
             "working_directory, provider_id, resource_snapshot_hash) VALUES ('a1', ?, 'r', '/p', '/home/me/w', 'x', 'h')",
             {digit_session});
        // This run hangs on a1, and a1 on the digit session, so it is reached from the chat
        // session through agent_sessions and not by an owner column in this insert.
        exec("INSERT INTO agent_runs (id, agent_session_id, provider_id, model_id, status, resource_snapshot_hash) "
             "VALUES (?, 'a1', 'x', 'm', 'failed', 'h')",
             {digit_run});
        // Rows e1 and e2 name the same run and differ in action, so only the action can keep e2
        // out. Row e3 has an agent action but no JSON to take an execution_id from.
        exec("INSERT INTO audit_log (id, action, detail, created_at) VALUES ('e1', 'agent.run.failed', ?, "
             "'2026-07-31 10:00:00'), ('e2', 'project.trust', ?, '2026-07-31 10:00:00'), "
             "('e3', 'agent.note', 'not json', '2026-07-31 10:00:00')",
             {json{{"execution_id", digit_run}}.dump(), json{{"execution_id", digit_run}}.dump()});
        // Another owner's run in the same project, which no report of this owner carries.
        exec("INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, "
             "working_directory, provider_id, resource_snapshot_hash) VALUES ('a2', 's-other', 'r2', '/p2', '/w', 'x', 'h')");
        // The run sits under s-other, which shares project p1 but belongs to u-2. Collecting runs
        // by project alone would therefore give two runs where the session test expects one.
        exec("INSERT INTO agent_runs (id, agent_session_id, provider_id, model_id, status, resource_snapshot_hash) "
             "VALUES ('other-run', 'a2', 'x', 'm', 'failed', 'h')");
    }

    // The result has three outcomes: an error when the selection is refused, an empty optional
    // when there is nothing to attach, and a context otherwise. Tests must check both layers
    // before dereferencing.
    Result<std::optional<bug_report::BugReportSelectedContext>> select(std::optional<std::string> owner,
                                                                      BugReportContextSelection selection)
    {
        return run(runtime, bug_report::select_report_context(*engine, std::move(owner), std::move(selection)));
    }
};

TEST_F(ReportContextTest, SessionOfTheOwnerWithItsProjectMessagesRunsAndAuditEvents)
{
    // The id is typed with outer spaces, braces and upper case. The selection echoes it trimmed
    // but otherwise as typed, while the lookup still finds the lower-case stored id.
    auto selected = select("u-1", {std::nullopt, std::string(" {550E8400-E29B-41D4-A716-446655440000} "), true});
    ASSERT_TRUE(selected) << format_app_error(selected.error());
    ASSERT_TRUE(*selected);
    auto const& context = **selected;
    EXPECT_EQ(context.selection.session_id, "{550E8400-E29B-41D4-A716-446655440000}");
    // The project is found through the session, yet the echoed selection keeps only what the
    // caller chose, so its project_id stays empty.
    EXPECT_FALSE(context.selection.project_id);
    ASSERT_TRUE(context.session);
    EXPECT_EQ(context.session->id, digit_session);
    EXPECT_EQ(context.session->title, "mail [REDACTED_EMAIL]");
    ASSERT_TRUE(context.project);
    EXPECT_EQ(context.project->id, "p1");
    EXPECT_EQ(context.project->root_path, "[REDACTED_PATH]");
    // The project's sessions of this owner only, the archived one left out.
    EXPECT_EQ(context.recent_project_sessions.size(), 1u);
    // The 30 newest messages, oldest first, redacted; bounds reached set truncated.
    ASSERT_EQ(context.recent_messages.size(), 30u);
    // With 31 stored messages and a bound of 30, the newest 30 are m1 to m30. Taking the oldest 30
    // would have started at m0 and ended at m29.
    EXPECT_EQ(context.recent_messages.front().id, "m1");
    EXPECT_EQ(context.recent_messages.back().id, "m30");
    EXPECT_EQ(context.recent_messages.front().content, "call [REDACTED_PHONE] #1");
    // The stored time has no zone. It is read as UTC and written with a T and an explicit offset.
    EXPECT_EQ(context.recent_messages.front().created_at, "2026-07-31T10:01:00+00:00");
    // An empty array already counts as having tool calls, while text that does not parse as JSON
    // counts as having none.
    EXPECT_TRUE(context.recent_messages.front().has_tool_calls);
    EXPECT_FALSE(context.recent_messages.back().has_tool_calls);
    EXPECT_TRUE(context.truncated);
    // The run's audit event is found by the stored id, though its last group is all digits; an
    // agent row whose detail is not JSON names no run.
    ASSERT_EQ(context.agent_runs.size(), 1u);
    EXPECT_EQ(context.agent_runs.front().working_dir, "[REDACTED_PATH]");
    ASSERT_EQ(context.agent_audit_events.size(), 1u);
    EXPECT_EQ(context.agent_audit_events.front().action, "agent.run.failed");
    EXPECT_EQ(context.agent_audit_events.front().execution_id, digit_run);

    auto written = bug_report::serialize_selected_context(context);
    // Keys come out in alphabetical order, so agent_audit_events precedes agent_runs and action is
    // the first key inside the event.
    EXPECT_TRUE(written.dump().starts_with(R"({"agent_audit_events":[{"action":)"));
    EXPECT_TRUE(written.at("session").at("preview").is_string());
}

TEST_F(ReportContextTest, OwnerScopeOwnershipAndGates)
{
    struct Case {
        std::optional<std::string> owner;
        BugReportContextSelection selection;
        std::string failure; // empty: succeeds
        bool selected;
    };
    // A missing owner matches only rows without an owner, so it finds s-local but not s2 or p1. An
    // owner mismatch and an archived session give the same "not found" text as an unknown id would
    // suggest. With the last flag false, valid ids still select nothing, and blank ids count as no
    // choice.
    Case const cases[] = {
        {"u-1", {std::string("p1"), std::string("s2"), true}, "非法输入: 选择的对话不属于该项目", false},
        {"u-1", {std::string("p2"), std::string(digit_session), true}, "非法输入: 选择的对话不属于该项目", false},
        {"u-1", {std::nullopt, std::string("s-other"), true}, "非法输入: 对话不存在", false},
        {"u-1", {std::nullopt, std::string("s-archived"), true}, "非法输入: 对话不存在", false},
        {std::nullopt, {std::nullopt, std::string("s2"), true}, "非法输入: 对话不存在", false},
        {std::nullopt, {std::string("p1"), std::nullopt, true}, "非法输入: 项目不存在", false},
        {std::nullopt, {std::nullopt, std::string("s-local"), true}, "", true},
        {"u-1", {std::string("p2"), std::string("s2"), false}, "", false},
        {"u-1", {std::string("  "), std::string(""), true}, "", false},
        {"u-1", {std::string("p2"), std::nullopt, true}, "", true},
    };
    for (auto const& c : cases) {
        auto selected = select(c.owner, c.selection);
        if (!c.failure.empty()) {
            ASSERT_FALSE(selected) << c.failure;
            EXPECT_EQ(format_app_error(selected.error()), c.failure);
            continue;
        }
        ASSERT_TRUE(selected) << format_app_error(selected.error());
        // Success alone does not mean a context was built, so the inner optional is compared
        // separately.
        EXPECT_EQ(selected->has_value(), c.selected);
    }
    // A project without a chosen session brings no messages, so no bound is reached and truncated
    // stays false.
    auto project_only = select("u-1", {std::string("p2"), std::nullopt, true});
    ASSERT_TRUE(project_only && *project_only);
    EXPECT_FALSE((*project_only)->session);
    EXPECT_TRUE((*project_only)->recent_messages.empty());
    EXPECT_FALSE((*project_only)->truncated);
    // The s-local row has a NULL project, so there is neither a project nor a list of its sessions
    // to report.
    auto local = select(std::nullopt, {std::nullopt, std::string("s-local"), true});
    ASSERT_TRUE(local && *local);
    EXPECT_FALSE((*local)->project);
    EXPECT_TRUE((*local)->recent_project_sessions.empty());
}

TEST_F(ReportContextTest, UnknownStoredRoleFailsTheSelection)
{
    // No other message is seeded for s2, so the role of this row is the only thing that can fail
    // the selection.
    exec("INSERT INTO chat_messages (id, session_id, role, content, created_at, message_kind) VALUES "
         "('bot', 's2', 'bot', 'x', '2026-07-31 11:00:00', 'normal')");
    // One unreadable role fails the whole selection; the message is neither skipped nor reported
    // with a substitute role.
    auto selected = select("u-1", {std::nullopt, std::string("s2"), true});
    ASSERT_FALSE(selected);
    EXPECT_EQ(format_app_error(selected.error()), "未知的消息角色: bot");
}

} // namespace
} // namespace tarvex::testing
