// The read-only views: node list, review inbox and history, overview and adapters.

#include <gtest/gtest.h>

#include "rule/node_queries.hpp"
#include "rule/user_node_fixture.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
using rule::OrderedJson;

// Adds a checked way to run a read and a way to put review entries straight into the table, with
// ids and times chosen by the test so that the order can be predicted.
class NodeQueryTest : public UserNodeTest {
protected:
    // A failed read is reported here and answered with null JSON, whose size is 0, so a size
    // assertion in the caller then stops the test.
    OrderedJson query(std::function<Result<OrderedJson>(storage::Connection&)> read)
    {
        auto answer = run(runtime, engine->read<OrderedJson>(std::move(read)));
        EXPECT_TRUE(answer) << (answer ? "" : format_app_error(answer.error()));
        return answer.value_or(OrderedJson());
    }
    // Writes the row directly, so the node needn't exist. The tests use this for entries whose
    // node is missing.
    void review(std::string id, std::string node, std::string status, std::string created_at)
    {
        ASSERT_TRUE(exec("INSERT INTO script_review_queue (id, audit_id, node_id, output_data, status, created_at) "
                         "VALUES (?, 'a', ?, '{\"x\":1}', ?, ?)",
                         {id, node, status, created_at}));
    }
};

TEST_F(NodeQueryTest, NodesListWithEveryColumnAndTheirContentHash)
{
    // Saved as b, a, c, so that neither the insertion order nor its reverse matches the expected
    // list.
    ASSERT_EQ(text_of(save(script("b"))), "");
    ASSERT_EQ(text_of(save(script("a"))), "");
    ASSERT_EQ(text_of(save(script("c"))), "");
    // Gives all rows the same times, then moves c ahead. This leaves a and b tied, to be ordered
    // by id. The 2 in `confirmed_by_user` checks that a number other than 1 still reads as true.
    ASSERT_TRUE(exec("UPDATE user_nodes SET updated_at = '2026-01-01 00:00:00', created_at = '2026-01-01 00:00:00'"));
    ASSERT_TRUE(exec("UPDATE user_nodes SET updated_at = '2026-02-01 00:00:00', description = NULL, confirmed_by_user = 2 "
                     "WHERE id = 'c'"));
    auto const nodes = query([](storage::Connection& c) { return rule::list_user_nodes(c); });
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0]["id"], "c");
    EXPECT_EQ(nodes[1]["id"], "a"); // equal times: by id
    EXPECT_EQ(nodes[2]["id"], "b");
    std::vector<std::string> keys;
    // Ordered JSON keeps its keys as they were inserted, so positions can be checked: 29 columns
    // at 0 to 28, then the hash at 29.
    for (auto const& [key, value] : nodes[0].items())
        keys.push_back(key);
    EXPECT_EQ(keys.size(), 30u);
    EXPECT_EQ(keys.front(), "id");
    EXPECT_EQ(keys[28], "deprecated_at");
    EXPECT_EQ(keys.back(), "content_sha256");
    EXPECT_TRUE(nodes[0]["description"].is_null());
    EXPECT_EQ(nodes[0]["confirmed_by_user"], true);
    EXPECT_EQ(nodes[0]["inputs_schema"], "{}");
    EXPECT_EQ(nodes[0]["maturity"], "experimental");
    // The row's description, confirmation and times were rewritten after the save, yet the hash
    // still equals that of the manifest as saved.
    EXPECT_EQ(nodes[0]["content_sha256"], rule::user_node_content_sha256(script("c")));
}

TEST_F(NodeQueryTest, TheInboxShowsPendingEntriesOrAllOfOneNode)
{
    ASSERT_EQ(text_of(save(script("s"))), "");
    ASSERT_EQ(text_of(save(manifest("d", rule::UserNodeKind::Dsl,
                                     "[[rules]]\nid = \"r\"\nname = \"r\"\nmatch_conditions = {conditions = []}\naction_payload = {}"))),
              "");
    // q1 and q2 share a time, q3 belongs to no saved node, and q4 and q5 are already decided.
    review("q1", "s", "pending", "2026-01-01 00:00:01");
    review("q2", "d", "pending", "2026-01-01 00:00:01");
    review("q3", "gone", "pending", "2026-01-01 00:00:03");
    review("q4", "s", "approved", "2026-01-01 00:00:04");
    review("q5", "s", "rejected", "2026-01-01 00:00:05");
    auto const inbox = query([](storage::Connection& c) { return rule::review_get_data(c, std::nullopt); });
    // Without a node id only the three pending entries are listed.
    ASSERT_EQ(inbox["items"].size(), 3u);
    EXPECT_EQ(inbox["columns"].size(), 7u);
    EXPECT_EQ(inbox["columns"][5].dump(), R"({"key":"risk","title":"风险","dataIndex":"risk","render":"chip","width":96})");
    // The entry of the missing node stays in the list, with the type and risk that a DSL node
    // gets.
    EXPECT_EQ(inbox["items"][0].dump(),
              R"({"id":"q3","time":"2026-01-01 00:00:03","node":"gone","type":"deterministic","source":"script_review_queue","assignee":"user","risk":"med","state":"pending_review"})");
    // A set, because q1 and q2 tie on time and their order isn't what is tested here.
    std::set<std::pair<std::string, std::string>> kinds;
    for (auto const& item : inbox["items"])
        kinds.insert({item["node"].get<std::string>(), item["type"].get<std::string>() + "/" + item["risk"].get<std::string>()});
    EXPECT_TRUE(kinds.contains({"s", "LLM/high"}));
    EXPECT_TRUE(kinds.contains({"d", "deterministic/med"}));

    // With a node id the status no longer filters: q5, q4 and q1 come newest first, and a stored
    // "pending" is shown as "pending_review".
    auto const of_s = query([](storage::Connection& c) { return rule::review_get_data(c, std::string("s")); });
    std::vector<std::string> states;
    for (auto const& item : of_s["items"])
        states.push_back(item["state"].get<std::string>());
    EXPECT_EQ(states, (std::vector<std::string>{"rejected", "approved", "pending_review"}));
    // An empty id is still an id, one that matches no entry. It doesn't mean the whole inbox, as a
    // missing id does.
    auto const of_none = query([](storage::Connection& c) { return rule::review_get_data(c, std::string()); });
    EXPECT_TRUE(of_none["items"].empty());
}

TEST_F(NodeQueryTest, TheInboxShowsTheNewest200)
{
    // One entry per second, from 00:10:00 for q1000 to 00:14:09 for q1249. Minutes start at 10 and
    // seconds are padded, so that comparing the times as text gives their true order.
    for (int i = 0; i < 250; ++i)
        review("q" + std::to_string(1000 + i), "s", "pending", "2026-01-01 00:" + std::to_string(10 + i / 60) + ":" +
                                                                   (i % 60 < 10 ? "0" : "") + std::to_string(i % 60));
    auto const inbox = query([](storage::Connection& c) { return rule::review_get_data(c, std::nullopt); });
    ASSERT_EQ(inbox["items"].size(), 200u);
    EXPECT_EQ(inbox["items"][0]["id"], "q1249");
    // Of 250 entries the oldest 50, q1000 to q1049, are cut.
    EXPECT_EQ(inbox["items"][199]["id"], "q1050");
}

TEST_F(NodeQueryTest, HistoryIsNewestFirstWithBlanksForUndecidedColumns)
{
    review("a", "s", "pending", "2026-01-01 00:00:01");
    review("b", "s", "pending", "2026-01-01 00:00:01");
    review("c", "s", "approved", "2026-01-01 00:00:00");
    auto history = [this](std::uint32_t limit) {
        return query([limit](storage::Connection& c) { return rule::list_script_review_history(c, "s", limit); });
    };
    auto const all = history(10);
    ASSERT_EQ(all.size(), 3u);
    // On equal times b comes before a. The columns never filled in come back as empty texts, not
    // as null, and the output stays a text with its quotes escaped.
    EXPECT_EQ(all[0].dump(),
              R"({"id":"b","status":"pending","reviewed_by":"","review_notes":"","created_at":"2026-01-01 00:00:01","reviewed_at":"","output_data":"{\"x\":1}"})");
    EXPECT_EQ(all[1]["id"], "a");
    EXPECT_EQ(history(1).size(), 1u);
    // A limit of 0 means no rows, not an unlimited list.
    EXPECT_TRUE(history(0).empty());
}

TEST_F(NodeQueryTest, AdapterConfigurationsAreReadLeniently)
{
    // Takes no connection: the figures are fixed zeros. The rates print as 0.0 and the counts as
    // 0, so the number kinds are checked as well.
    EXPECT_EQ(rule::overview_stats().dump(),
              R"({"totalProcessed":0,"ruleHitRate":0.0,"openTasks":0,"cashOnHand":0,"totalProcessedSpark":[0,0,0,0,0,0,0],)"
              R"("ruleHitSpark":[0.0,0.0,0.0,0.0,0.0,0.0,0.0],"openTasksSpark":[0,0,0,0,0,0,0],"cashSpark":[0,0,0,0,0,0,0]})");
    auto adapter = [this](std::string id, std::string config, std::string updated) {
        ASSERT_TRUE(exec("INSERT INTO adapters (id, name, adapter_type, config, updated_at) VALUES (?, 'n', 'input', ?, ?)",
                         {id, config, updated}));
    };
    adapter("plain", "not json", "2026-01-01");
    // Mixes usable and unusable parts: a status that is no text, four mappings of which two have
    // both source and target, a number among the field names, and sample data that is an object.
    adapter("mixed",
            R"({"status":7,"description":"d","mappings":[1,{"source":"a","target":"b","required":"yes","transform":"t"},)"
            R"({"source":"c"},{"source":"e","target":"f","required":false}],"source_fields":["x",2,"y"],"sample_data":{"a":1}})",
            "2026-02-01");
    auto const list = query([](storage::Connection& c) { return rule::adapter_list(c); });
    // The later update puts "mixed" first. The list counts the raw array, so all 4 mappings count,
    // and an unreadable configuration gives null.
    EXPECT_EQ(list.dump(),
              R"([{"id":"mixed","name":"n","type":"input","status":"active","description":"d","mappingCount":4},)"
              R"({"id":"plain","name":"n","type":"input","status":"active","description":null,"mappingCount":null}])");
    auto detail = [this](std::string id) {
        return query([id](storage::Connection& c) -> Result<OrderedJson> {
            // A missing adapter becomes "none", which keeps it apart from a failed read.
            auto found = TRY(rule::adapter_detail(c, id));
            return found ? *found : OrderedJson("none");
        });
    };
    // Here only the two complete mappings count. "yes" is no boolean, so `required` is left out
    // while its mapping stays; a real false is kept. Sample data that is no array becomes an empty
    // one.
    EXPECT_EQ(detail("mixed").dump(),
              R"({"id":"mixed","name":"n","type":"input","status":"active","description":"d","mappingCount":2,)"
              R"("mappings":[{"source":"a","target":"b","transform":"t"},{"source":"e","target":"f","required":false}],)"
              R"("sourceFields":["x","y"],"targetFields":[],"sampleData":[]})");
    // The detail view counts 0 for the unreadable configuration where the list shows null.
    EXPECT_EQ(detail("plain")["mappingCount"], 0);
    EXPECT_EQ(detail("x"), "none");
}

} // namespace
} // namespace tarvex::testing
