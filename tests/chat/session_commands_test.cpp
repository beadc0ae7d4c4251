// The session list and lifecycle commands through the dispatcher.

#include <algorithm>

#include "chat/chat_fixture.hpp"
#include "support/capture_log.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

// Drives the chat session commands by name and checks both the JSON answer and the rows left in
// SQLite. Tests seed rows through add_session or raw SQL, send a command with call, then read back
// with ids, query_value or a log capture. The signed-in user is state of the fixture: it starts as
// user-1, and sign_in_as changes whose rows the following calls reach. List order comes from
// updated_at, so sessions are seeded with ages such as "-2 hours" to fix which one is newest. A
// CaptureLog is created before the calls whose log entries it checks.
class SessionCommandsTest : public ChatTest {};

TEST_F(SessionCommandsTest, CreateGivesAnIdAndAnActiveRowWithTheDefaultModel)
{
    CaptureLog log;
    auto untitled = call("chat_create_session");
    ASSERT_TRUE(untitled.ok) << untitled.body.dump();
    ASSERT_TRUE(untitled.body.is_string());
    auto id = untitled.body.get<std::string>();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(query_value("SELECT title IS NULL FROM chat_sessions WHERE id = ?", {id}), 1);
    // In SQL, joining with || gives NULL as soon as one part is NULL, so this comparison also
    // proves that all five columns are filled. The title and reasoning_effort are expected to be
    // NULL and need queries of their own.
    EXPECT_EQ(query_value("SELECT thinking_type || '/' || llm_model || '/' || status || '/' || owner_user_id || '/' || "
                          "adapter_kind FROM chat_sessions WHERE id = ?",
                          {id}),
              "disabled/deepseek-v4-flash/active/user-1/agent");
    EXPECT_EQ(query_value("SELECT reasoning_effort IS NULL FROM chat_sessions WHERE id = ?", {id}), 1);

    // Creating a session keeps the blanks around the title, unlike chat_rename_session, which
    // trims them.
    auto titled = call("chat_create_session", {{"title", "  keep my blanks "}});
    ASSERT_TRUE(titled.ok);
    EXPECT_EQ(query_value("SELECT title FROM chat_sessions WHERE id = ?", {titled.body}), "  keep my blanks ");

    auto created = log.with_target("tarvex::chat::session");
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[0].message, "会话已创建");
    EXPECT_EQ(created[0].fields.at("session_id"), id);

    auto bad = call("chat_create_session", {{"title", 5}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.body, "invalid args `title` for command `chat_create_session`: invalid type: integer `5`, expected a string");
    // Still the two sessions from above: the call with a number as title was refused before it
    // wrote a row.
    EXPECT_EQ(query_value("SELECT COUNT(*) FROM chat_sessions"), 2);
}

TEST_F(SessionCommandsTest, ListGivesTwentyKeysPreviewAndNewestFirst)
{
    add_session("old", "user-1", std::nullopt, "active", "-2 hours");
    add_session("new", "user-1", "Newest", "active", "-1 hours");
    // The messages go in against their time order, and the earliest is from the assistant. The
    // preview must therefore pick the user message with the earliest time, m1, and neither the
    // first inserted, m2, nor the earliest overall, m0.
    add_message("m2", "old", "user", "second question", "2025-01-01 10:00:02");
    add_message("m1", "old", "user", "first question", "2025-01-01 10:00:01");
    add_message("m0", "old", "assistant", "an answer first", "2025-01-01 10:00:00");
    // A fixed stamp makes the answered time predictable. It is older than one hour ago, so "old"
    // stays behind "new".
    exec("UPDATE chat_sessions SET updated_at = '2025-03-01 08:09:10' WHERE id = 'old'");

    auto listed = call("chat_list_sessions");
    EXPECT_EQ(ids(listed), (std::vector<std::string>{"new", "old"}));
    // A plain nlohmann::json object iterates its keys in sorted order, and the order expected here
    // is not alphabetical, so the keys are read from `ordered` instead of `body`.
    auto const& old = listed.ordered.at(1);
    std::vector<std::string> keys;
    for (auto const& [key, value] : old.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "id", "title", "created_at", "updated_at", "preview", "message_count", "llm_model",
                        "llm_access_mode", "llm_provider_id", "llm_account_id", "thinking_type", "reasoning_effort",
                        "project_id", "project_name", "project_path", "adapter_kind", "adapter_session_id",
                        "workflow_id", "workflow_maintenance_session_id", "workflow_maintenance_project_id"}));
    EXPECT_TRUE(old.at("title").is_null());
    EXPECT_EQ(old.at("preview"), "first question");
    // Three messages were added to this session and the answer is still 0, so the number is not a
    // count of those rows.
    EXPECT_EQ(old.at("message_count"), 0);
    // The stored "2025-03-01 08:09:10" is answered with a T between date and time and a Z at the
    // end.
    EXPECT_EQ(old.at("updated_at"), "2025-03-01T08:09:10Z");
    EXPECT_TRUE(listed.body.at(0).at("preview").is_null());
}

TEST_F(SessionCommandsTest, WorkflowSessionsNameTheirMaintenanceSession)
{
    exec("INSERT INTO chat_projects (id, name, root_path) VALUES ('p1', 'Project', '/tmp/p1')");
    add_session("plain", "user-1", "plain", "active", "-1 minutes");
    add_session("bound", "user-1", "bound", "active", "-2 minutes");
    add_session("maintainer", "user-1", "maintainer", "active", "-3 minutes");
    // The newest session of w1 that is bound to a project, but archived: it must neither be listed
    // nor be named as the maintenance session in place of "maintainer".
    add_session("archived-maintainer", "user-1", "x", "archived", "-0 minutes");
    // "plain" is left without a workflow and so gets null below. "bound" has the workflow but no
    // project, so it has to find its maintenance session in another row.
    exec("UPDATE chat_sessions SET workflow_id = 'w1' WHERE id IN ('bound', 'maintainer', 'archived-maintainer')");
    exec("UPDATE chat_sessions SET project_id = 'p1' WHERE id IN ('maintainer', 'archived-maintainer')");
    auto listed = call("chat_list_sessions");
    ASSERT_EQ(ids(listed), (std::vector<std::string>{"plain", "bound", "maintainer"}));
    EXPECT_TRUE(listed.body.at(0).at("workflow_maintenance_session_id").is_null());
    // Row 1 is "bound", which points to the other session; row 2 is "maintainer", which names
    // itself.
    for (int i : {1, 2}) {
        EXPECT_EQ(listed.body.at(i).at("workflow_maintenance_session_id"), "maintainer");
        EXPECT_EQ(listed.body.at(i).at("workflow_maintenance_project_id"), "p1");
    }
}

TEST_F(SessionCommandsTest, APageOfWorkflowSessionsCostsItsRowsNotTheTable)
{
    // Sessions of fifty workflows, every other one bound to the project; the newest come last.
    // Each size has a database of its own.
    auto const sessions_of = [](std::size_t count) {
        auto world = std::make_unique<ChatWorld>();
        world->exec("INSERT INTO chat_projects (id, name, root_path) VALUES ('p1', 'Project', '/tmp/p1')");
        // The recursive part yields i from 1 to count, and each session is i seconds after
        // 2025-01-01, so no two share a time and the highest number is listed first. Since 50 is
        // even, i % 50 is odd whenever i is: workflows with an odd number get only odd sessions,
        // and none of those has a project. For example, s29999 falls in w49, without a project,
        // and s30000 in w0, with p1.
        world->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                    "INSERT INTO chat_sessions (id, owner_user_id, title, status, adapter_kind, workflow_id, "
                    "project_id, updated_at) SELECT 's' || i, 'user-1', 't', 'active', 'agent', 'w' || (i % 50), "
                    "CASE WHEN i % 2 = 0 THEN 'p1' END, datetime('2025-01-01', '+' || i || ' seconds') FROM n",
                    {count});
        return world;
    };
    auto const list = [](std::unique_ptr<ChatWorld> const& world) {
        auto answer = world->call("chat_list_sessions");
        EXPECT_TRUE(answer.ok) << answer.body.dump();
    };
    auto const small = sessions_of(1'000);
    // The ids s30000 and s29999 checked below hold only while test::cost_scale is 30, as 1,000 *
    // 30 = 30,000. Changing the scale means changing them and the failure text too.
    auto const large = sessions_of(1'000 * test::cost_scale);
    auto listed = large->call("chat_list_sessions");
    ASSERT_EQ(large->ids(listed).size(), 100u);
    // s30000 is of workflow w0, whose newest session bound to the project is itself; no session
    // of w49 (s29999) is bound to one.
    EXPECT_EQ(listed.body.at(0).at("workflow_maintenance_session_id"), "s30000");
    EXPECT_TRUE(listed.body.at(1).at("workflow_maintenance_session_id").is_null());
    // The same page of 100 from 30 times the sessions: about the same cost, where a walk of the
    // table for each row costs 30 times as much. The command runs on the runtime's threads.
    auto const best = test::alternate_best([&] { list(small); }, [&] { list(large); }, test::CostClock::Wall);
    EXPECT_LT(best.ratio(), test::page_ratio_bound)
        << best.small << " s at 1,000 sessions, " << best.large << " s at 30,000";
}

TEST_F(SessionCommandsTest, ListKeepsTheHundredNewest)
{
    // Ages run from 200 minutes for s0 down to 100 minutes for s100. With 101 sessions and a page
    // of 100, just the oldest, s0, drops out, which leaves s1 as the last row.
    for (int i = 0; i < 101; ++i)
        add_session("s" + std::to_string(i), "user-1", "t", "active", "-" + std::to_string(200 - i) + " minutes");
    auto listed = ids(call("chat_list_sessions"));
    ASSERT_EQ(listed.size(), 100u);
    EXPECT_EQ(listed.front(), "s100");
    EXPECT_EQ(listed.back(), "s1");
}

TEST_F(SessionCommandsTest, QueryMatchesWildcardsLiterally)
{
    int age = 0;
    // Each title with a special character has a twin with an ordinary letter in its place. If "%"
    // or "_" kept its LIKE meaning, "50%" would also find "50x off" and "a_b" would also find
    // "axb". The titles serve as ids as well, and the growing age fixes the order of the expected
    // lists.
    for (auto title : {"50% off", "50x off", "a_b", "axb", "back\\slash", "backXslash", "Plain Title"})
        add_session(title, "user-1", std::string(title), "active", "-" + std::to_string(++age) + " minutes");
    add_session("untitled", "user-1", std::nullopt);
    struct Case {
        json query;
        std::vector<std::string> expected;
    };
    // The query is trimmed before the search, so " a_b " finds "a_b" and a query of blanks filters
    // nothing, just like null. Both of those also return "untitled", whose NULL title could not
    // match any LIKE pattern.
    Case const cases[] = {
        {"50%", {"50% off"}},
        {" a_b ", {"a_b"}},
        {"\\", {"back\\slash"}},
        {"plain", {"Plain Title"}}, // LIKE ignores ASCII case
        {"   ", {"untitled", "50% off", "50x off", "a_b", "axb", "back\\slash", "backXslash", "Plain Title"}},
        {nullptr, {"untitled", "50% off", "50x off", "a_b", "axb", "back\\slash", "backXslash", "Plain Title"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.query.dump());
        EXPECT_EQ(ids(call("chat_list_sessions", {{"query", c.query}})), c.expected);
    }
}

// SQLite fails a LIKE pattern past 50,000 bytes: a query that long is the user's input at fault,
// not the store, counted as the pattern it becomes (escapes and the two "%" included).
TEST_F(SessionCommandsTest, AQueryPastTheLikePatternBoundIsRefusedAsInvalidInput)
{
    add_session("t", "user-1", std::string("abc"));
    CaptureLog log;
    // Pattern sizes in bytes: 50,000 + 2 = 50,002, then 49,999 + 2 = 50,001, then 25,000 * 2 + 2 =
    // 50,002, because each "%" takes an escape byte. The accepted queries further down both come
    // to exactly 50,000: 49,998 + 2 and 24,999 * 2 + 2.
    for (auto const& query : {std::string(50'000, 'a'), std::string(49'999, 'a'), std::string(25'000, '%')}) {
        auto answer = call("chat_list_sessions", {{"query", query}});
        // Prints the length, not the query, to keep a failure message readable.
        EXPECT_FALSE(answer.ok) << query.size();
    }
    auto faults = log.with_target(std::string(desktop_fault_target));
    ASSERT_EQ(faults.size(), 3u);
    for (auto const& fault : faults)
        EXPECT_EQ(fault.fields.at("source_kind"), "invalidInput");
    // At the bound the search runs and finds nothing.
    for (auto const& query : {std::string(49'998, 'a'), std::string(24'999, '%')}) {
        auto answer = call("chat_list_sessions", {{"query", query}});
        ASSERT_TRUE(answer.ok) << answer.body.dump().substr(0, 200);
        EXPECT_EQ(answer.body, nlohmann::json::array());
    }
}

TEST_F(SessionCommandsTest, OwnerScopesEveryCommand)
{
    add_session("mine", "user-1", "mine");
    add_session("theirs", "user-2", "theirs");
    add_session("nobody", std::nullopt, "nobody");
    EXPECT_EQ(ids(call("chat_list_sessions")), std::vector<std::string>{"mine"});
    // Another owner's session is as one that does not exist: null, and nothing changed.
    EXPECT_TRUE(answered_null(call("chat_rename_session", {{"sessionId", "theirs"}, {"title", "x"}})));
    EXPECT_TRUE(answered_null(call("chat_archive_session", {{"sessionId", "nobody"}})));
    EXPECT_EQ(query_value("SELECT title || status FROM chat_sessions WHERE id = 'theirs'"), "theirsactive");
    EXPECT_EQ(query_value("SELECT status FROM chat_sessions WHERE id = 'nobody'"), "active");

    // Signed out, the caller owns the rows whose owner_user_id is NULL: "nobody" now appears,
    // "mine" no longer does, and a new session is stored without an owner.
    sign_in_as(std::nullopt);
    EXPECT_EQ(ids(call("chat_list_sessions")), std::vector<std::string>{"nobody"});
    auto created = call("chat_create_session");
    ASSERT_TRUE(created.ok);
    EXPECT_EQ(query_value("SELECT owner_user_id IS NULL FROM chat_sessions WHERE id = ?", {created.body}), 1);
    EXPECT_TRUE(call("chat_archive_session", {{"sessionId", "nobody"}}).ok);

    // An empty user id is an owner like any other here, but nobody for the project list.
    sign_in_as("");
    // The session created while signed out is still active with a NULL owner, so an empty list
    // shows that "" is not treated as NULL here. The project list below does return that same
    // session to the same caller.
    EXPECT_TRUE(ids(call("chat_list_sessions")).empty());
    exec("INSERT INTO chat_projects (id, name, root_path) VALUES ('p1', 'Project', '/tmp/p1')");
    exec("UPDATE chat_sessions SET project_id = 'p1' WHERE id = ?", {created.body});
    auto project = call("chat_list_project_sessions", {{"projectId", "p1"}});
    EXPECT_EQ(ids(project), std::vector<std::string>{created.body.get<std::string>()});
    EXPECT_EQ(project.body.at(0).at("project_name"), "Project");
    EXPECT_EQ(project.body.at(0).at("project_path"), "/tmp/p1");
    // A project id that names no project gives an empty list, not an error.
    EXPECT_TRUE(ids(call("chat_list_project_sessions", {{"projectId", "p2"}})).empty());
}

// Nobody changes or sees another owner's session: neither a signed-out user (whose sessions are
// the ones without owner) nor another user, whatever the session's state.
TEST_F(SessionCommandsTest, NoCallerReachesAnotherOwnersSession)
{
    add_session("user-1-active", "user-1", "t", "active");
    add_session("user-1-archived", "user-1", "t", "archived");
    add_session("unowned-active", std::nullopt, "t", "active");
    add_session("unowned-archived", std::nullopt, "t", "archived");
    struct Case {
        std::optional<std::string> caller;
        std::string session;
    };
    Case const cases[] = {
        {std::nullopt, "user-1-active"}, {std::nullopt, "user-1-archived"},
        {"user-2", "user-1-active"},     {"user-2", "user-1-archived"},
        {"user-2", "unowned-active"},    {"user-2", "unowned-archived"},
        {"", "unowned-active"},          {"", "user-1-archived"},
    };
    // All cases share one database, so a change that one of them let through would stay visible in
    // the rows compared after the loop.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.caller.value_or("<signed out>") + " -> " + c.session);
        sign_in_as(c.caller);
        EXPECT_TRUE(answered_null(call("chat_rename_session", {{"sessionId", c.session}, {"title", "taken"}})));
        EXPECT_TRUE(answered_null(call("chat_archive_session", {{"sessionId", c.session}})));
        EXPECT_TRUE(answered_null(call("chat_restore_session", {{"sessionId", c.session}})));
        for (auto list : {"chat_list_sessions", "chat_list_archived_sessions"}) {
            auto listed = ids(call(list));
            // Looks for the one session instead of expecting an empty list, because the caller may
            // own others: signed out, "unowned-active" is rightly listed.
            EXPECT_EQ(std::count(listed.begin(), listed.end(), c.session), 0) << list;
        }
    }
    EXPECT_EQ(query_value("SELECT group_concat(id || ':' || title || ':' || status, ' ') FROM "
                          "(SELECT * FROM chat_sessions ORDER BY id)"),
              "unowned-active:t:active unowned-archived:t:archived user-1-active:t:active user-1-archived:t:archived");
    // The owner still reaches each of them.
    sign_in_as(std::nullopt);
    EXPECT_TRUE(call("chat_rename_session", {{"sessionId", "unowned-archived"}, {"title", "kept"}}).ok);
    sign_in_as("user-1");
    EXPECT_TRUE(call("chat_restore_session", {{"sessionId", "user-1-archived"}}).ok);
}

TEST_F(SessionCommandsTest, RenameTrimsAndBoundsTheTitle)
{
    CaptureLog log;
    add_session("s", "user-1", "before");
    // "会" takes three bytes in UTF-8, so this title is 80 characters but 240 bytes. That it is
    // accepted shows the limit counts characters.
    std::string eighty;
    for (int i = 0; i < 80; ++i)
        eighty += "会";
    struct Case {
        std::string title;
        bool ok;
        std::string stored;
    };
    Case const cases[] = {
        {"  trimmed  ", true, "trimmed"},
        {eighty, true, eighty},
        {" " + eighty + " ", true, eighty},
        {eighty + "话", false, eighty},
        {" \t\u3000 ", false, eighty},
        {"", false, eighty},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.title);
        auto answer = call("chat_rename_session", {{"sessionId", "s"}, {"title", c.title}});
        if (c.ok) {
            EXPECT_TRUE(answer.ok);
            EXPECT_TRUE(answer.body.is_null());
        } else {
            EXPECT_EQ(fault_code(answer), "TVX-STORAGE-4103");
        }
        EXPECT_EQ(query_value("SELECT title FROM chat_sessions WHERE id = 's'"), c.stored);
    }
    auto faults = log.with_target(std::string(desktop_fault_target));
    // One fault for each of the three refused titles; the accepted renames add none.
    ASSERT_EQ(faults.size(), 3u);
    for (auto const& fault : faults) {
        EXPECT_EQ(fault.fields.at("operation"), "chat.session.rename");
        // The answered code, TVX-STORAGE-4103, is also what a create on a closed engine gives. The
        // source_kind in the log tells them apart: "other" here, "writeActorClosed" there.
        EXPECT_EQ(fault.fields.at("source_kind"), "other");
    }

    auto missing = call("chat_rename_session", {{"sessionId", "s"}});
    EXPECT_EQ(missing.body, "invalid args `title` for command `chat_rename_session`: command chat_rename_session "
                            "missing required key title");
    // An id that names no session is not an error: null, and nothing written.
    EXPECT_TRUE(answered_null(call("chat_rename_session", {{"sessionId", "unknown"}, {"title", "x"}})));
    EXPECT_EQ(query_value("SELECT COUNT(*) FROM chat_sessions"), 1);
}

TEST_F(SessionCommandsTest, ArchiveAndRestoreMoveBetweenTheLists)
{
    add_session("s", "user-1", "title", "active", "-1 hours");
    // The archived list reaches back 30 days, so 31 and 29 days lie on either side of its edge.
    add_session("long-gone", "user-1", "old", "archived", "-31 days");
    add_session("recent", "user-1", "recent", "archived", "-29 days");
    // A session with status "prepared" shows up in neither list until it is restored below, which
    // makes it active although it was never archived.
    add_session("prepared", "user-1", "prepared", "prepared");
    EXPECT_EQ(ids(call("chat_list_archived_sessions")), std::vector<std::string>{"recent"});

    EXPECT_TRUE(call("chat_archive_session", {{"sessionId", "s"}}).ok);
    EXPECT_TRUE(ids(call("chat_list_sessions")).empty());
    EXPECT_EQ(ids(call("chat_list_archived_sessions")), (std::vector<std::string>{"s", "recent"}));

    // Archiving again renews the 30-day window; restoring works on a session no longer listed.
    EXPECT_TRUE(call("chat_archive_session", {{"sessionId", "long-gone"}}).ok);
    auto archived = ids(call("chat_list_archived_sessions"));
    std::sort(archived.begin(), archived.end()); // archived within the same second as "s"
    EXPECT_EQ(archived, (std::vector<std::string>{"long-gone", "recent", "s"}));
    EXPECT_TRUE(call("chat_restore_session", {{"sessionId", "long-gone"}}).ok);
    EXPECT_TRUE(call("chat_restore_session", {{"sessionId", "prepared"}}).ok);
    // "s" is absent because it was archived above and not restored.
    auto active = ids(call("chat_list_sessions"));
    std::sort(active.begin(), active.end()); // both changed within the same second
    EXPECT_EQ(active, (std::vector<std::string>{"long-gone", "prepared"}));

    EXPECT_TRUE(answered_null(call("chat_restore_session", {{"sessionId", "unknown"}})));
    EXPECT_TRUE(answered_null(call("chat_archive_session", {{"sessionId", "unknown"}})));
    EXPECT_EQ(query_value("SELECT COUNT(*) FROM chat_sessions WHERE id = 'unknown'"), 0);
    auto bad = call("chat_archive_session", {{"sessionId", 1}});
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.body.is_string());
}

TEST_F(SessionCommandsTest, DatabaseFailuresAnswerTheirCodesOrTheProjectListsText)
{
    CaptureLog log;
    // The session lists answer project_name and project_path, so they fail without this table even
    // though chat_sessions is untouched.
    ASSERT_TRUE(run(runtime, engine->writer().raw_sql("DROP TABLE chat_projects")));
    EXPECT_EQ(fault_code(call("chat_list_sessions")), "TVX-STORAGE-4102");
    EXPECT_EQ(fault_code(call("chat_list_archived_sessions")), "TVX-STORAGE-4102");
    auto project = call("chat_list_project_sessions", {{"projectId", "p"}});
    ASSERT_FALSE(project.ok);
    ASSERT_TRUE(project.body.is_string());
    EXPECT_TRUE(project.body.get<std::string>().starts_with("存储错误")) << project.body;

    // Closed only after the list checks, so that those fail because of the dropped table and the
    // create fails because of the closed writer.
    engine->close();
    EXPECT_EQ(fault_code(call("chat_create_session")), "TVX-STORAGE-4103");
    auto faults = log.with_target(std::string(desktop_fault_target));
    // Four commands failed but three faults are logged under this target: the project list answers
    // its error as text and adds no entry here.
    ASSERT_EQ(faults.size(), 3u);
    EXPECT_EQ(faults[0].fields.at("operation"), "chat.session.list");
    EXPECT_EQ(faults[1].fields.at("operation"), "chat.session.list_archived");
    EXPECT_EQ(faults[2].fields.at("operation"), "chat.session.create");
    EXPECT_EQ(faults[2].fields.at("source_kind"), "writeActorClosed");
}

} // namespace
} // namespace tarvex::testing
