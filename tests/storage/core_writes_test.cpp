// The storage core's own writes (node rules, the audit log), run as jobs on the write actor.

#include <gtest/gtest.h>

#include "storage/core_writes.hpp"
#include "storage_fixture.hpp"

namespace tarvex::testing {
namespace {

using json = nlohmann::json;

// Submits jobs to the engine's writer, waits for each answer, and then reads the tables back with
// plain SQL, so the checks see what was stored and not what a job returned. One test writes the
// same rule id twice to see what the second write replaces and what it leaves; the other adds two
// audit rows and compares their ids.
class CoreWritesTest : public EngineTest {};

TEST_F(CoreWritesTest, NodeRuleUpsertKeepsOneRowAndItsFirstCreationTime)
{
    auto writer = engine->writer();
    ASSERT_TRUE(run(runtime, writer.submit(storage::UpsertNodeRule{
                                 .id = "r1", .node_category = "c", .rule_type = "t", .name = "first",
                                 .match_conditions = json{{"a", 1}}, .action_payload = json::array(),
                                 .references = json(nullptr), .created_by = "user"})));
    // Two upserts within one second would carry the same timestamp anyway, so the row is dated
    // back to show whether the second one overwrites created_at.
    ASSERT_TRUE(exec("UPDATE node_rules SET created_at = '2000-01-01 00:00:00' WHERE id = 'r1'"));
    // The hit count is 2^64 - 1, more than SQLite's signed 64-bit integer can hold; the stored
    // value is expected to stop at 9223372036854775807.
    ASSERT_TRUE(run(runtime, writer.submit(storage::UpsertNodeRule{
                                 .id = "r1", .node_category = "c", .rule_type = "t", .name = "second",
                                 .match_conditions = json{{"b", 2}}, .action_payload = json::object(),
                                 .hit_count = 18446744073709551615ull, .created_by = "user",
                                 .confirmed_by_user = true})));
    EXPECT_EQ(texts("SELECT name || '|' || match_conditions || '|' || action_payload || '|' || "
                    "coalesce(\"references\", 'NULL') || '|' || hit_count || '|' || confirmed_by_user || '|' || "
                    "created_at FROM node_rules"),
              std::vector<std::string>{"second|{\"b\":2}|{}|NULL|9223372036854775807|1|2000-01-01 00:00:00"});
}

TEST_F(CoreWritesTest, AuditRowsGetDistinctLowerCaseIds)
{
    auto writer = engine->writer();
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(run(runtime, writer.submit(storage::InsertAuditLog{.action = "agent.run", .detail = json{{"i", i}}})));
    EXPECT_EQ(count_rows("SELECT COUNT(DISTINCT id) FROM audit_log WHERE length(id) = 36 AND id = lower(id)"), 2);
    EXPECT_EQ(texts("SELECT detail FROM audit_log ORDER BY detail"),
              (std::vector<std::string>{R"({"i":0})", R"({"i":1})"}));
}

} // namespace
} // namespace tarvex::testing
