// The one failure record of MCP import and enable, its JSON forms, and the import's
// transactional write.

#include <regex>

#include <gtest/gtest.h>

#include "mcp/import/mcp_import_error.hpp"
#include "storage/storage.hpp"
#include "storage/storage_fixture.hpp"

namespace tarvex::mcp {
namespace {

using tarvex::testing::run;

TEST(McpImportFailureTest, EachRecordDrawsItsOwnIncidentIdAndCopiesKeepIt)
{
    auto first = mcp_import_validation_error("invalid_server_id");
    auto second = mcp_import_validation_error("invalid_server_id");
    // Besides the lower-case hex groups, the pattern fixes the two marks of a random UUID: the
    // third group starts with 4 and the fourth with 8, 9, a or b.
    std::regex const uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(first.incident_id, uuid_v4)) << first.incident_id;
    EXPECT_NE(first.incident_id, second.incident_id);
    // With the id made equal the two JSON forms must match, which shows that the id was their only
    // difference.
    second.incident_id = first.incident_id;
    EXPECT_EQ(mcp_import_failure_json(first), mcp_import_failure_json(second));
    auto copy = first;
    EXPECT_EQ(copy.incident_id, first.incident_id);
}

TEST(McpImportFailureTest, JsonFormsKeepTheirKeyOrder)
{
    // One failure with its three expected texts: the full record, the shorter last-error form and
    // the event message.
    struct Case {
        McpImportFailure failure;
        std::string json;
        std::string last_error;
        std::string message;
    };
    auto with_params = new_mcp_import_error(DesktopErrorCode::Mcp6002, "process_startup", "dependency_missing", true);
    // Given out of order on purpose: the expected output is Zeta, alpha, moduleName, which is byte
    // order, with capitals before small letters.
    with_params.safe_params = {{"moduleName", "yaml"}, {"Zeta", "z"}, {"alpha", "a"}};
    // The full record keeps the order code, stage, kind, incidentId, retryable, safeParams. The
    // last-error form has its keys in alphabetical order and leaves out retryable and safeParams.
    Case const cases[] = {
        {mcp_import_validation_error("unsafe_url"),
         R"({"code":"TVX-MCP-6004","stage":"config_validation","kind":"unsafe_url","incidentId":"ID","retryable":false,"safeParams":{}})",
         R"({"code":"TVX-MCP-6004","incidentId":"ID","kind":"unsafe_url","stage":"config_validation"})",
         "TVX-MCP-6004:config_validation:unsafe_url"},
        {mcp_import_persistence_error(),
         R"({"code":"TVX-STORAGE-4103","stage":"persistence","kind":"storage_write","incidentId":"ID","retryable":true,"safeParams":{}})",
         R"({"code":"TVX-STORAGE-4103","incidentId":"ID","kind":"storage_write","stage":"persistence"})",
         "TVX-STORAGE-4103:persistence:storage_write"},
        {with_params,
         R"({"code":"TVX-MCP-6002","stage":"process_startup","kind":"dependency_missing","incidentId":"ID","retryable":true,"safeParams":{"Zeta":"z","alpha":"a","moduleName":"yaml"}})",
         R"({"code":"TVX-MCP-6002","incidentId":"ID","kind":"dependency_missing","stage":"process_startup"})",
         "TVX-MCP-6002:process_startup:dependency_missing"},
    };
    for (auto const& c : cases) {
        auto failure = c.failure;
        // The random id is replaced by a fixed one so that whole strings can be compared.
        failure.incident_id = "ID";
        // Comparing the dumped text makes the key order count.
        EXPECT_EQ(mcp_import_failure_json(failure).dump(), c.json);
        EXPECT_EQ(mcp_import_last_error_json(failure), c.last_error);
        EXPECT_EQ(mcp_import_event_message(failure), c.message);
    }
}

class McpImportWriteTest : public tarvex::testing::StorageTest {
protected:
    void SetUp() override
    {
        engine = open_engine();
        // The NOT NULL column gives the tests a statement that is sure to fail.
        ASSERT_TRUE(run(runtime, engine->writer().raw_sql("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER NOT NULL)")));
    }
    std::shared_ptr<storage::StorageEngine> engine;
};

TEST_F(McpImportWriteTest, StatementsRunInOrderAsOneTransaction)
{
    std::vector<storage::SqlStatement> statements = {
        {"INSERT INTO t (k, v) VALUES (?, ?)", {"a", 1}},
        {"UPDATE t SET v = v + 10 WHERE k = ?", {"a"}},
        {"UPDATE t SET v = 0 WHERE k = ?", {"nobody"}}, // changes nothing, which is no failure
    };
    auto written = run(runtime, execute_mcp_import_write(*engine, statements));
    ASSERT_TRUE(written);
    // Eleven proves the order: the insert stores 1 and the update adds 10. Had the update run
    // first, it would have matched no row and left 1.
    EXPECT_EQ(count(engine, "SELECT v FROM t WHERE k = 'a'"), 11);
}

TEST_F(McpImportWriteTest, AnyFailureRollsBackAndGivesThePersistenceRecord)
{
    std::vector<storage::SqlStatement> statements = {
        {"INSERT INTO t (k, v) VALUES (?, ?)", {"a", 1}},
        {"INSERT INTO t (k, v) VALUES (?, ?)", {"b", nullptr}}, // NOT NULL fails after the first insert
    };
    auto failed = run(runtime, execute_mcp_import_write(*engine, statements));
    ASSERT_FALSE(failed);
    EXPECT_EQ(mcp_import_event_message(failed.error()), "TVX-STORAGE-4103:persistence:storage_write");
    EXPECT_TRUE(failed.error().retryable);
    // The first insert was valid on its own, so an empty table shows that it was rolled back with
    // the second.
    EXPECT_EQ(count(engine, "SELECT COUNT(*) FROM t"), 0);

    // A closed engine fails before any statement can run, and the caller still gets a failure of
    // the persistence stage.
    engine->close();
    auto closed = run(runtime, execute_mcp_import_write(*engine, {{"INSERT INTO t (k, v) VALUES ('c', 1)", {}}}));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().stage, "persistence");
}

} // namespace
} // namespace tarvex::mcp
