// The four modes of the session search over seeded chats, their limits and the scope.

#include "memory/session_search.hpp"
#include "memory_fixture.hpp"
#include "support/linear_cost.hpp"

namespace tarvex::memory::testing {
namespace {

// Seeds two sessions without an owner and one that belongs to account u-2, then calls
// run_session_search on them and compares the hits. The fields that are set pick the mode: none
// browses, a query searches, a session with a blank query reads that session's ends, and a message
// id scrolls around that message. Checks that need just the message ids go through ids(), which
// calls search() and keeps the order of the hits.
class SessionSearchTest : public MemoryTest {
protected:
    SessionSearchTest()
    {
        exec("INSERT INTO chat_projects (id, name, root_path) VALUES ('p1', 'one', '/one'), ('p2', 'two', '/two')");
        session("s1", std::nullopt, "p1", "2026-01-01 00:00:03");
        session("s2", std::nullopt, "p2", "2026-01-01 00:00:02");
        // The newest update time of the three, in a project that s1 shares: a browse that forgot
        // the owner would put m4 first.
        session("s-other", std::string("u-2"), "p1", "2026-01-01 00:00:09");
        message("m1", "s1", "alpha tea", "2026-01-01 00:00:01");
        message("m2", "s1", "beta", "2026-01-01 00:00:02");
        message("m3", "s2", "green tea leaves", "2026-01-01 00:00:01");
        message("m4", "s-other", "tea of another account", "2026-01-01 00:00:01");
    }
    void session(std::string id, std::optional<std::string> owner, std::string project, std::string updated)
    {
        // A missing owner is bound as SQL NULL, and the sessions stored that way are the ones in
        // scope for the searches here.
        exec("INSERT INTO chat_sessions (id, title, owner_user_id, project_id, updated_at) VALUES (?, ?, ?, ?, ?)",
             {id, "title " + id, owner ? json(*owner) : json(nullptr), project, updated});
    }
    void message(std::string id, std::string session, std::string content, std::string created)
    {
        exec("INSERT INTO chat_messages (id, session_id, role, content, created_at) VALUES (?, ?, 'user', ?, ?)",
             {id, session, content, created});
    }
    Result<std::vector<SessionSearchHit>> search(SessionSearchRequest request)
    {
        return run(runtime, run_session_search(*engine, std::move(request)));
    }
    std::vector<std::string> ids(SessionSearchRequest request)
    {
        auto found = search(std::move(request));
        // EXPECT rather than ASSERT, because ASSERT returns void and this function returns a list.
        // A failed search is reported here and then gives an empty list, so a passing comparison
        // with Ids{} also proves that the search succeeded.
        EXPECT_TRUE(found) << failure_of(found.error());
        std::vector<std::string> out;
        for (auto const& hit : found.value_or(std::vector<SessionSearchHit>{}))
            out.push_back(hit.message_id);
        return out;
    }
    static SessionSearchRequest query(std::string text)
    {
        SessionSearchRequest request;
        request.query = std::move(text);
        return request;
    }
};

using Ids = std::vector<std::string>;

TEST_F(SessionSearchTest, BrowseGivesEachSessionsNewestMessageByUpdateTime)
{
    auto hits = search({});
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[0].message_id, "m2");
    EXPECT_EQ((*hits)[0].session_title, "title s1");
    EXPECT_EQ((*hits)[0].surface, "desktop");
    // A browse ranks nothing by text, yet its score is present as 0.0 rather than left out.
    EXPECT_EQ((*hits)[0].score, 0.0);
    EXPECT_EQ((*hits)[1].message_id, "m3");
    SessionSearchRequest one;
    one.limit = 0; // counts as 1
    EXPECT_EQ(ids(one), Ids{"m2"});
    SessionSearchRequest project;
    project.project_id = "p2";
    EXPECT_EQ(ids(project), Ids{"m3"});
}

// A page of the browse costs its rows: ten times the profile's sessions, older than the page,
// leave its time about as it was, with a project or without (a linear walk takes ten times as long).
TEST_F(SessionSearchTest, ABrowsePageCostsItsRowsNotTheProfilesSessions)
{
    // Adds the sessions from..to, both ends included, with one message each; even numbers go to p1
    // and odd ones to p2. Their 2025 times are older than the seeded ones, so s1 stays in front.
    auto const add_sessions = [this](int from, int to) {
        exec("WITH RECURSIVE n(i) AS (SELECT ? UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
             "INSERT INTO chat_sessions (id, title, project_id, updated_at) SELECT 'old-' || i, 't', "
             "CASE WHEN i % 2 = 0 THEN 'p1' ELSE 'p2' END, '2025-01-01 00:00:00' FROM n",
             {from, to});
        exec("WITH RECURSIVE n(i) AS (SELECT ? UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
             "INSERT INTO chat_messages (id, session_id, role, content, created_at) SELECT 'old-m-' || i, 'old-' || i, "
             "'user', 'old words', '2025-01-01 00:00:00' FROM n",
             {from, to});
    };
    SessionSearchRequest page;
    page.limit = 20;
    SessionSearchRequest project_page = page;
    project_page.project_id = "p1";
    auto const browse = [this](SessionSearchRequest const& request) {
        auto found = search(request);
        ASSERT_TRUE(found) << failure_of(found.error());
        // A full page mixes seeded and added sessions: s1, s2 and 18 added ones without a project,
        // s1 and 19 added ones for p1.
        EXPECT_EQ(found->size(), 20u);
    };
    add_sessions(1, 2'000);
    // The floor of one millisecond keeps timer noise in a tiny first measurement from inflating
    // the ratio. At the floor, the larger run has to stay under 4 ms.
    double const small = std::max(test::best_seconds([&] { browse(page); }), 1e-3);
    double const small_project = std::max(test::best_seconds([&] { browse(project_page); }), 1e-3);
    // Starts after the last number used, so no id repeats, and brings the added sessions from
    // 2,000 to 20,000.
    add_sessions(2'001, 20'000);
    double const large = test::best_seconds([&] { browse(page); });
    double const large_project = test::best_seconds([&] { browse(project_page); });
    // The page's own rows, not the table: far below the tenfold of a walk.
    constexpr double page_cost_bound = 4;
    EXPECT_LT(large / small, page_cost_bound);
    EXPECT_LT(large_project / small_project, page_cost_bound);
    EXPECT_EQ(ids(page).front(), "m2"); // the newest session still leads
}

TEST_F(SessionSearchTest, SearchMatchesWithFts5SyntaxWithinTheScope)
{
    auto hits = search(query("  tea  "));
    ASSERT_TRUE(hits) << failure_of(hits.error());
    ASSERT_EQ(hits->size(), 2u); // not the other account's message
    EXPECT_EQ((*hits)[0].source, "local_sqlite_fts5");
    EXPECT_TRUE((*hits)[0].score.has_value());
    // Hits come in ascending score, as in FTS5's own ranking, where a lower number is a better
    // match.
    EXPECT_LE(*(*hits)[0].score, *(*hits)[1].score);

    struct Case {
        std::string text;
        Ids found;
    };
    Case const cases[] = {
        {"alph*", {"m1"}},
        {"\"green tea\"", {"m3"}},
        {"tea NOT green", {"m1"}},
        {"beta OR leaves", {"m2", "m3"}},
    };
    for (auto const& c : cases) {
        auto found = ids(query(c.text));
        // Hits are ordered by score, while the table lists the ids alphabetically.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.found) << c.text;
    }
    auto in_session = query("tea");
    in_session.session_id = "s2";
    EXPECT_EQ(ids(in_session), Ids{"m3"});
    auto in_project = query("tea");
    // p1 also holds s-other, so a matching project must not let m4 in past the owner check.
    in_project.project_id = "p1";
    EXPECT_EQ(ids(in_project), Ids{"m1"});
}

TEST_F(SessionSearchTest, BadQueriesAreRefusedWithTheirTexts)
{
    struct Case {
        std::string text;
        std::string failure;
    };
    // 501 bytes is over the length limit. The explicit length 4 keeps the zero byte in the second
    // text, which would otherwise end at "te". The third leaves a quote open; its failure is
    // compared as a prefix because detail follows the colon.
    Case const cases[] = {
        {std::string(501, 'a'), "非法输入: 会话搜索查询不合法"},
        {std::string("te\0a", 4), "非法输入: 会话搜索查询不合法"},
        {"\"tea", "非法输入: FTS5 查询语法错误: "},
    };
    for (auto const& c : cases) {
        auto found = search(query(c.text));
        ASSERT_FALSE(found);
        EXPECT_TRUE(failure_of(found.error()).starts_with(c.failure)) << failure_of(found.error());
    }
    // 166 Chinese characters are 498 bytes and searched; 167 are 501 bytes.
    std::string chinese;
    for (int i = 0; i < 166; ++i)
        chinese += "茶";
    // Success is what is checked: a query that matches no message is still a valid one.
    EXPECT_TRUE(search(query(chinese)));
    EXPECT_FALSE(search(query(chinese + "茶")));
}

TEST_F(SessionSearchTest, FirstAndLastAndScrollReadOneSession)
{
    for (int i = 0; i < 6; ++i)
        message("x" + std::to_string(i), "s2", "more " + std::to_string(i), "2026-01-02 00:00:0" + std::to_string(i));
    SessionSearchRequest ends = query("   ");
    ends.session_id = "s2";
    // s2 now holds seven messages in time order, m3 and then x0 to x5. The first three and the
    // last three come back, and x2 in the middle is left out.
    EXPECT_EQ(ids(ends), (Ids{"m3", "x0", "x1", "x3", "x4", "x5"}));
    ends.session_id = "s-other"; // another account's session
    EXPECT_EQ(ids(ends), Ids{});

    SessionSearchRequest scroll = query("ignored");
    // A message id takes precedence over the query text. The session is found through the message,
    // since no session_id is set.
    scroll.message_id = "x2";
    scroll.before = 1;
    scroll.after = 2;
    EXPECT_EQ(ids(scroll), (Ids{"x1", "x2", "x3", "x4"}));
    scroll.before = 0;
    // A negative count gives the same as 0, so the message stands alone.
    scroll.after = -4;
    EXPECT_EQ(ids(scroll), Ids{"x2"});
    scroll.message_id = "m4"; // exists, but outside the scope
    EXPECT_EQ(ids(scroll), Ids{});
    scroll.message_id = "nothing";
    EXPECT_EQ(ids(scroll), Ids{});
}

TEST_F(SessionSearchTest, SwitchedOffSearchFindsNothing)
{
    exec("INSERT INTO memory_v2_settings (account_id, profile_id, session_search_enabled) VALUES "
         "('__local__', 'default', 0)");
    // The switch gives an empty list and no error, for a query as well as for a browse.
    EXPECT_EQ(ids(query("tea")), Ids{});
    EXPECT_EQ(ids({}), Ids{});
}

} // namespace
} // namespace tarvex::memory::testing
