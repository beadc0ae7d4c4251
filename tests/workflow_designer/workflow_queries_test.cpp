// The list and detail views of the workflow store.

#include "workflow_designer/workflow_fixture.hpp"
#include "workflow_designer/workflow_queries.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
namespace wd = workflow_designer;

// Checks the read side of the workflow store: how draft nodes and edges become views, how the
// nodes of a stored draft are counted, and what the list and detail queries answer. The parsing
// and counting tests are tables of JSON text put through functions that need no database;
// node_view turns a view back into JSON, or null when the node yields none, so a whole result
// compares at once. The query tests insert rows by SQL, run the query on the fixture's runtime and
// compare its JSON answer.
json node_view(json const& node)
{
    auto view = wd::workflow_node_view_from_json(node);
    if (!view)
        return nullptr;
    // An absent sub is written as an explicit null, so it matches the "sub":null that the expected
    // views spell out.
    return {{"id", view->id}, {"label", view->label}, {"type", view->type}, {"status", view->status},
            {"sub", view->sub ? json(*view->sub) : json(nullptr)}};
}

TEST(WorkflowNodeViewTest, NodeViewsFromDraftNodes)
{
    struct Case {
        char const* node;
        char const* view; // "null": skipped
    };
    // Without a string id there is no view. A missing type falls back to node_type and then to
    // "deterministic", but a type that is present and not a string goes straight to
    // "deterministic": node_type "llm" with type 5 keeps "llm" only as its label. Only the boolean
    // true pauses a node; "true" and 1 leave it idle.
    Case const cases[] = {
        {R"({"id":"a"})", R"({"id":"a","label":"","type":"deterministic","status":"idle","sub":null})"},
        {R"({"label":"x"})", "null"},
        {"7", "null"},
        {R"({"id":1})", "null"},
        {R"({"id":"n","node_type":"llm"})", R"({"id":"n","label":"llm","type":"llm","status":"idle","sub":null})"},
        {R"({"id":"n","node_type":"llm","type":5})",
         R"({"id":"n","label":"llm","type":"deterministic","status":"idle","sub":null})"},
        {R"({"id":"n","label":"L","type":"t","sub":"s","node_type":"llm"})",
         R"({"id":"n","label":"L","type":"t","status":"idle","sub":"s"})"},
        {R"({"id":"p","requires_approval":true})",
         R"({"id":"p","label":"","type":"deterministic","status":"paused","sub":null})"},
        {R"({"id":"p","requires_approval":"true"})",
         R"({"id":"p","label":"","type":"deterministic","status":"idle","sub":null})"},
        {R"({"id":"p","requires_approval":1,"sub":3})",
         R"({"id":"p","label":"","type":"deterministic","status":"idle","sub":null})"},
    };
    // Both sides are parsed values, so the key order in the table does not matter.
    for (auto const& c : cases)
        EXPECT_EQ(node_view(json::parse(c.node)), json::parse(c.view)) << c.node;
}

TEST(WorkflowNodeViewTest, EdgesNeedTwoStringEnds)
{
    // Extra keys are ignored, but both ends must be strings in an object; a bare pair of strings
    // is no edge.
    EXPECT_TRUE(wd::workflow_edge_view_from_json(json::parse(R"({"from":"a","to":"b","x":1})")));
    EXPECT_FALSE(wd::workflow_edge_view_from_json(json::parse(R"({"from":"a","to":2})")));
    EXPECT_FALSE(wd::workflow_edge_view_from_json(json::parse(R"(["a","b"])")));
}

TEST(WorkflowNodeCountTest, CountsAsTheParsedDocumentWould)
{
    struct Case {
        // nullopt stands for a workflow whose draft column is NULL.
        std::optional<std::string> draft;
        std::uint32_t expected;
    };
    // The elements of the top-level array count whatever their type, and nested ones do not: the
    // object with its own three nodes, 7, [1,[2]], "s" and null make 5. Of a repeated key the last
    // one counts, so [1,2] followed by [3] gives 1 and followed by "no" gives 0. Text after the
    // object or a missing brace voids the whole count. So does nesting that is too deep: 100 inner
    // arrays still count, 200 do not.
    Case const cases[] = {
        {std::nullopt, 0},
        {"not json", 0},
        {"[1,2]", 0},
        {"null", 0},
        {R"({"nodes":{"a":1}})", 0},
        {R"({"nodes":[]})", 0},
        {R"({"nodes":[{"id":"a","nodes":[1,2,3]},7,[1,[2]],"s",null]})", 5},
        {R"({"x":{"nodes":[1,2]},"nodes":[1]})", 1},
        {R"({"nodes":[1,2],"nodes":[3]})", 1},
        {R"({"nodes":[1,2],"nodes":"no"})", 0},
        {R"({"nodes":[1,2]} trailing)", 0},
        {R"({"nodes":[1,2])", 0},
        {"{\"nodes\":[" + std::string(200, '[') + std::string(200, ']') + "]}", 0},
        {"{\"nodes\":[" + std::string(100, '[') + std::string(100, ']') + ",1]}", 2},
    };
    for (auto const& c : cases)
        EXPECT_EQ(wd::count_draft_nodes(c.draft), c.expected) << c.draft.value_or("<none>");
}

class WorkflowQueriesTest : public WorkflowTest {
protected:
    json list()
    {
        // The trip through text yields plain json, whose comparison does not depend on key order.
        return json::parse(ok(run(runtime, wd::list_workflows(*engine))).dump());
    }
    // This one keeps the ordered type, so a dump shows the keys in the order the query wrote them.
    nlohmann::ordered_json detail(std::string id) { return ok(run(runtime, wd::get_workflow_detail(*engine, id))); }
};

TEST_F(WorkflowQueriesTest, ListOrderCountsAndProjectName)
{
    EXPECT_EQ(list(), json::array());
    exec("INSERT INTO chat_projects (id, name, root_path, status) VALUES ('p', 'Proj', '/x', 'active')", {});
    exec("INSERT INTO chat_sessions (id, project_id) VALUES ('s', 'p')", {});
    // The preset has the oldest date and is still expected first; the other two follow with the
    // newer before the older. The draft of 'fresh' holds two elements that would yield no view,
    // yet the list counts all 3. The session 'gone' does not exist, which leaves that project name
    // null.
    exec("INSERT INTO workflows (id, name, is_preset, status, draft_document, updated_at, "
         "created_from_chat_session_id) VALUES "
         "('old-preset', 'P', 1, 'published', NULL, '2000-01-01 00:00:00', NULL), "
         "('fresh', 'F', 0, '', '{\"nodes\":[{\"id\":\"a\"},{\"label\":1},7]}', datetime('now'), 's'), "
         "('broken', 'B', 0, 'draft', 'not json', '2001-01-01 00:00:00', 'gone')",
         {});
    auto items = list();
    ASSERT_EQ(items.size(), 3U);
    EXPECT_EQ(items[0].at("id"), "old-preset");
    EXPECT_EQ(items[0].at("templateStatus"), "published");
    EXPECT_EQ(items[0].at("status"), "published");
    EXPECT_EQ(items[0].at("isPreset"), true);
    EXPECT_EQ(items[1].at("id"), "fresh");
    EXPECT_EQ(items[1].at("nodeCount"), 3);
    // templateStatus repeats the stored column, while status is derived from it: an empty column
    // shows as "idle".
    EXPECT_EQ(items[1].at("templateStatus"), "");
    EXPECT_EQ(items[1].at("status"), "idle");
    EXPECT_EQ(items[1].at("projectName"), "Proj");
    EXPECT_EQ(items[2].at("nodeCount"), 0);
    EXPECT_TRUE(items[2].at("projectName").is_null());
    auto keys = std::vector<std::string>{};
    // Asked again without list(), because plain json would return the keys sorted and hide the
    // order under test.
    auto ordered = ok(run(runtime, wd::list_workflows(*engine)));
    for (auto const& [key, value] : ordered[0].items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "isPreset", "templateStatus", "nodeCount",
                                              "runs", "avgDuration", "lastRun", "status", "projectName"}));
    EXPECT_EQ(items[0].at("runs"), 0);
    EXPECT_TRUE(items[0].at("avgDuration").is_null());
}

TEST_F(WorkflowQueriesTest, DetailViewsRevisionsAndLinkedSession)
{
    // Both pointers name v2 although v3 will be the newest, so the flags must come from the
    // pointers and not from the highest version. The document has connections and edges; the
    // expected edges come from connections alone.
    exec("INSERT INTO workflows (id, name, description, status, draft_document, current_draft_revision_id, "
         "current_published_revision_id, created_from_chat_session_id) VALUES ('w', 'W', 'D', 'published', ?, "
         "'w:v2', 'w:v2', 'src')",
         {R"({"name":"W","nodes":[{"id":"a","requires_approval":true},7],"connections":[{"from":"a","to":"b"},)"
          R"({"from":"a","to":3}],"edges":[{"from":"x","to":"y"}]})"});
    for (int v = 1; v <= 3; ++v)
        exec("INSERT INTO workflow_revisions (id, workflow_id, version_number, snapshot_json, created_at, "
             "updated_at) VALUES (?, 'w', ?, '{}', 't', 't')",
             {"w:v" + std::to_string(v), v});
    auto d = detail("w");
    // The detail counts views, so the bare 7 is left out; the list would count 2 for the same
    // draft.
    EXPECT_EQ(d.at("nodeCount"), 1);
    EXPECT_EQ(d.at("workflowStatus"), "published");
    EXPECT_TRUE(d.at("projectName").is_null());
    EXPECT_EQ(d.at("nodes").dump(), R"([{"id":"a","label":"","type":"deterministic","status":"paused","sub":null}])");
    EXPECT_EQ(d.at("edges").dump(), R"([{"from":"a","to":"b"}])");
    // The stored document's keys come back in ascending order.
    EXPECT_EQ(d.at("draftDocument").begin().key(), "connections");
    ASSERT_EQ(d.at("revisions").size(), 3U);
    EXPECT_EQ(d.at("revisions")[0].at("id"), "w:v3");
    EXPECT_EQ(d.at("revisions")[1].at("isCurrentDraft"), true);
    EXPECT_EQ(d.at("revisions")[1].at("isPublished"), true);
    EXPECT_EQ(d.at("revisions")[0].at("isPublished"), false);
    // No linked session: the source session.
    EXPECT_EQ(d.at("linkedChatSessionId"), "src");
    // The archived s1 wins over the active s2 because it was updated later; status plays no part
    // here.
    exec("INSERT INTO chat_sessions (id, workflow_id, status, updated_at) VALUES ('s1', 'w', 'archived', "
         "datetime('now', '+1 hour')), ('s2', 'w', 'active', datetime('now'))",
         {});
    EXPECT_EQ(detail("w").at("linkedChatSessionId"), "s1");

    auto missing = run(runtime, wd::get_workflow_detail(*engine, "nope"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "未找到 workflow: nope");
}

TEST_F(WorkflowQueriesTest, DetailFallbackAndOtherDocumentShapes)
{
    struct Case {
        std::optional<std::string> stored;
        std::string document;
    };
    // A NULL or unreadable draft is replaced by a default document built from the row's name and
    // description. A draft that parses is passed through, even when it is no object, and then
    // gives no nodes or edges.
    Case const cases[] = {
        {std::nullopt, R"({"connections":[],"description":"D","name":"W","nodes":[],"openQuestions":[],)"
                       R"("settings":{},"tests":[]})"},
        {"not json", R"({"connections":[],"description":"D","name":"W","nodes":[],"openQuestions":[],)"
                     R"("settings":{},"tests":[]})"},
        {"null", "null"},
        {"[1,2]", "[1,2]"},
    };
    int n = 0;
    for (auto const& c : cases) {
        auto id = "w" + std::to_string(n++);
        // json(nullptr) is meant as SQL NULL, in contrast to the third case, which stores the four
        // letters null as text.
        exec("INSERT INTO workflows (id, name, description, draft_document) VALUES (?, 'W', 'D', ?)",
             {id, c.stored ? json(*c.stored) : json(nullptr)});
        auto d = detail(id);
        EXPECT_EQ(d.at("draftDocument").dump(), c.document) << id;
        EXPECT_EQ(d.at("nodes").size(), 0U);
        EXPECT_EQ(d.at("edges").size(), 0U);
        EXPECT_TRUE(d.at("linkedChatSessionId").is_null());
    }
}

} // namespace
} // namespace tarvex::testing
