// The run counter of user nodes and their recent output-schema hashes, written as a job.

#include <chrono>

#include <gtest/gtest.h>

#include "rule/node_execution.hpp"
#include "storage/storage_fixture.hpp"
#include "support/time_net.hpp"

namespace tarvex::testing {
namespace {

// Gives each test one node, `n1`, with no runs recorded; the tests change its row and compare it
// through `state`.
class NodeExecutionTest : public EngineTest {
protected:
    // The base set-up has to come first, because the insert needs its database.
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_TRUE(exec("INSERT INTO user_nodes (id, name, kind, source, inputs_schema, outputs_schema, "
                         "generated_by) VALUES ('n1', 'n', 'script', 's', '{}', '{}', 'user')"));
    }
    Result<void> record(std::optional<std::string> hash)
    {
        return run(runtime, engine->writer().submit(rule::RecordNodeExecution{.node_id = "n1",
                                                                              .output_schema_hash = hash}));
    }
    // Joins count, last hash and list into one text. The coalesce calls are needed because in SQL
    // a single NULL would turn the whole concatenation into NULL.
    std::string state()
    {
        auto rows = texts("SELECT execution_count || '|' || coalesce(last_output_schema_hash, 'NULL') || '|' || "
                          "coalesce(recent_schema_hashes, 'NULL') FROM user_nodes WHERE id = 'n1'");
        return rows.empty() ? "<no row>" : rows.front();
    }
};

TEST_F(NodeExecutionTest, TheNewestFiveHashesStayInOrder)
{
    // The list is already full, so adding "f" must push out "a", the oldest.
    ASSERT_TRUE(exec(R"(UPDATE user_nodes SET recent_schema_hashes = '["a","b","c","d","e"]' WHERE id = 'n1')"));
    ASSERT_TRUE(record("f"));
    EXPECT_EQ(state(), R"(1|f|["b","c","d","e","f"])");
    // Without a hash only the counter moves.
    ASSERT_TRUE(record(std::nullopt));
    EXPECT_EQ(state(), R"(2|f|["b","c","d","e","f"])");
}

// A stored list far longer than five (a database edited by hand) loses its oldest in one cut.
TEST_F(NodeExecutionTest, ALongStoredListIsCutInOnePass)
{
    nlohmann::json stored = nlohmann::json::array();
    for (int i = 0; i < 100'000; ++i)
        stored.push_back("h" + std::to_string(i));
    ASSERT_TRUE(exec("UPDATE user_nodes SET recent_schema_hashes = ? WHERE id = 'n1'", {stored.dump()}));
    auto const started = std::chrono::steady_clock::now();
    ASSERT_TRUE(record("new"));
    // Removing the oldest one at a time would shift the long rest of the list nearly 100,000
    // times; the time bound is there to catch that.
    EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(std::chrono::seconds(2)));
    // 100,000 stored hashes and the new one make 100,001, of which the last five stay.
    EXPECT_EQ(state(), R"(1|new|["h99996","h99997","h99998","h99999","new"])");
}

TEST_F(NodeExecutionTest, AnUnreadableListStartsOver)
{
    // Not JSON, an array with a non-text entry, and an object. The list is dropped as a whole:
    // even the usable "a" of the second doesn't survive. The count goes back to 0 each round so
    // that every case expects 1.
    for (auto stored : {"not json", R"(["a",1])", R"({"a":"b"})"}) {
        SCOPED_TRACE(stored);
        ASSERT_TRUE(exec("UPDATE user_nodes SET recent_schema_hashes = ?, execution_count = 0 WHERE id = 'n1'",
                         {stored}));
        ASSERT_TRUE(record("h"));
        EXPECT_EQ(state(), R"(1|h|["h"])");
    }
}

} // namespace
} // namespace tarvex::testing
