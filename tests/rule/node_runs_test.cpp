// Running user nodes with the real script runner: what each outcome answers and which rows of
// script_audit, script_review_queue and audit_log it leaves.

#include <gtest/gtest.h>

#include "rule/node_runs.hpp"
#include "rule/user_node_fixture.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

// One rule that matches an amount above 100 and answers with a route. The DSL test feeds it 50 for
// a miss and 150 for a hit.
constexpr auto big_rule = "[[rules]]\nid = \"r1\"\nname = \"big\"\nmatch_conditions = {conditions = [{field = "
                          "\"amount\", op = \"gt\", value = 100}]}\naction_payload = {route = \"manual\"}";

// Saves nodes, makes them runnable and then checks a run from two sides: the result handed to the
// caller and the rows read back by SQL.
class NodeRunTest : public UserNodeTest {
protected:
    // Waits for the asynchronous run to end, so a test can query the tables as soon as this
    // returns.
    Result<rule::NodeExecutionResult> execute(std::string id, json input)
    {
        return run(runtime, rule::execute_user_node(*engine, executor, std::move(id), std::move(input)));
    }
    // A new node is stored unconfirmed and disabled, so both flags are set by SQL afterwards. The
    // UPDATE has no WHERE and touches the nodes saved earlier too. A failed ASSERT here leaves
    // this helper, not the calling test.
    void ready(rule::UserNodeManifest node)
    {
        ASSERT_EQ(text_of(save(std::move(node))), "");
        ASSERT_TRUE(exec("UPDATE user_nodes SET confirmed_by_user = 1, enabled = 1"));
    }
    // The rows a run left, as one text each.
    std::vector<std::string> audit_rows()
    {
        // Joining text with NULL gives NULL in SQL, so without the coalesce a successful run,
        // which has no error, would lose its whole line.
        return texts("SELECT node_id || '|' || routed_to || '|' || fuel_used || '|' || coalesce(error, 'NULL') || '|' || "
                     "input_hash FROM script_audit ORDER BY rowid");
    }
    std::vector<std::string> review_rows()
    {
        // Pairs the rows by rowid and not by audit_id, so that the last field can test the link:
        // it is 1 when the review entry names the audit row written by the same run. This relies
        // on a run adding one row to both tables, which keeps their rowids in step.
        return texts("SELECT q.status || '|' || q.output_data || '|' || (q.audit_id = a.id) FROM script_review_queue q "
                     "JOIN script_audit a ON a.rowid = q.rowid ORDER BY q.rowid");
    }

    scripts::QuickJsExecutor executor;
};

// A success and a timeout are both audited, queued for review and counted; the success alone gets
// a script_node_executed entry.
TEST_F(NodeRunTest, ScriptOutcomesAndTheirRows)
{
    // Decimal addition gives exactly "0.3", where binary floating point would give
    // 0.30000000000000004. The script returns b before a, yet the stored text has a first, because
    // the JSON object sorts its keys.
    ready(script("ok", "function compute(ctx){return {b:1,a:ctx.decimal.add(\"0.1\",\"0.2\")}}"));
    // This loop has no end of its own, so the run returns only because the executor stops it.
    ready(script("slow", "function compute(){for(;;){}}"));
    auto ran = execute("ok", json::object());
    ASSERT_TRUE(ran) << format_app_error(ran.error());
    EXPECT_EQ(ran->executor, "quickjs");
    EXPECT_EQ(ran->output, json::parse(R"({"a":"0.3","b":1})"));
    auto const empty_hash = rule::hash_json_value(json::object());
    EXPECT_EQ(audit_rows(), std::vector<std::string>{"ok|review_queue|2|NULL|" + empty_hash});
    EXPECT_EQ(review_rows(), std::vector<std::string>{R"(pending|{"a":"0.3","b":1}|1)"});
    // The expected text is built from the ids in the returned result, which proves that the caller
    // receives the same ids that were logged.
    EXPECT_EQ(texts("SELECT detail FROM audit_log WHERE action = 'script_node_executed'"),
              std::vector<std::string>{R"({"audit_id":")" + ran->audit_id + R"(","executor":"quickjs","node_id":"ok","review_id":")" +
                                       ran->review_id + R"("})"});
    EXPECT_EQ(number("SELECT execution_count FROM user_nodes WHERE id = 'ok'"), 1);

    auto const timed_out = execute("slow", json::parse(R"({"b":1,"a":2})"));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(format_app_error(timed_out.error()), "超时: 脚本超过 100ms fuel 限额");
    // The failed run is kept with its error; member order does not change the input hash.
    EXPECT_EQ(audit_rows().back(),
              "slow|review_queue|0|超时: 脚本超过 100ms fuel 限额|" + rule::hash_json_value(json::parse(R"({"a":2,"b":1})")));
    // For a failed run the queue holds an object with the error and its kind in the place of the
    // output, so a reviewer sees failures too.
    EXPECT_EQ(review_rows().back(), R"(pending|{"error":"超时: 脚本超过 100ms fuel 限额","kind":"execution_failed"}|1)");
    // The script ran until the limit, but a failed run is stored with a duration of 0, like its
    // fuel of 0 above.
    EXPECT_EQ(number("SELECT duration_ms FROM script_audit WHERE node_id = 'slow'"), 0);
    EXPECT_EQ(number("SELECT count(*) FROM audit_log WHERE action = 'script_node_executed'"), 1);
    EXPECT_EQ(number("SELECT execution_count FROM user_nodes WHERE id = 'slow'"), 1);
}

// Each case spoils one good node in one respect, and the tables are counted once after all the
// refusals.
TEST_F(NodeRunTest, RefusalsWriteNothing)
{
    ready(script("n1"));
    // The change is a piece of SQL that is appended to "UPDATE user_nodes SET".
    struct Case {
        std::string name;
        std::string change;
        std::string answer;
    };
    // The first case clears both flags, and its answer shows that confirmation is checked before
    // enabling. The two expiry cases show that a time with a UTC offset and SQLite's form without
    // one are both understood.
    Case const cases[] = {
        {"unconfirmed", "confirmed_by_user = 0, enabled = 0", "请先确认节点，再执行"},
        {"disabled", "enabled = 0", "请先启用节点，再执行"},
        {"forbidden word", "source = 'function compute(){return eval(1)}'", R"(安全沙箱违规: 脚本含禁用标识符: ["eval"])"},
        {"invalid", "compliance_status = 'invalid'", "节点已标记为失效，不能执行"},
        {"deprecated", "deprecated_at = '2026-01-01T00:00:00+00:00'", "节点已弃用，不能执行"},
        {"expired", "expires_at = '2020-01-01T00:00:00+00:00'", "节点已过期，不能执行"},
        {"expired, SQLite form", "expires_at = '2020-01-01 00:00:00'", "节点已过期，不能执行"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores a runnable node before the next change. Otherwise the node marked invalid would
        // still be invalid in the deprecated case and give the wrong answer.
        ASSERT_TRUE(exec("UPDATE user_nodes SET confirmed_by_user = 1, enabled = 1, source = 'function compute(){return 1}', "
                         "compliance_status = 'active', deprecated_at = NULL, expires_at = NULL"));
        auto changed = exec("UPDATE user_nodes SET " + c.change);
        ASSERT_TRUE(changed) << format_app_error(changed.error());
        auto ran = execute("n1", json::object());
        ASSERT_FALSE(ran);
        EXPECT_EQ(format_app_error(ran.error()), c.answer);
    }
    auto unknown = execute("nope", json::object());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(format_app_error(unknown.error()), "节点 nope 不存在");
    // An expiry still ahead does not refuse.
    ASSERT_TRUE(exec("UPDATE user_nodes SET confirmed_by_user = 1, enabled = 1, source = 'function compute(){return 1}', "
                     "compliance_status = 'active', deprecated_at = NULL, expires_at = '2200-01-01T00:00:00+00:00'"));
    // None of these counts can be negative, so a sum of 0 means that each of them is 0.
    EXPECT_EQ(number("SELECT count(*) FROM script_audit") + number("SELECT count(*) FROM script_review_queue") +
                  number("SELECT count(*) FROM audit_log WHERE action = 'script_node_executed'") +
                  number("SELECT execution_count FROM user_nodes"),
              0);
    // The same node runs once its columns are good again, so the refusals came from the changed
    // columns and not from the node itself.
    auto const ran = execute("n1", json::object());
    EXPECT_TRUE(ran) << format_app_error(ran.error());
}

TEST_F(NodeRunTest, DslOutcomesAndThePayloadBound)
{
    ready(manifest("d1", rule::UserNodeKind::Dsl, big_rule));
    // 50 is not above 100. A miss is a successful run with an output of its own, not an error.
    auto miss = execute("d1", json{{"amount", 50}});
    ASSERT_TRUE(miss) << format_app_error(miss.error());
    EXPECT_EQ(miss->executor, "dsl_rule_engine");
    EXPECT_EQ(miss->output, json::parse(R"({"matched":false,"matches":[],"reason":"no_rule_matched"})"));
    auto hit = execute("d1", json{{"amount", 150}});
    ASSERT_TRUE(hit);
    // On a hit the output is the rule's action payload itself, without the matched and matches
    // members of a miss.
    EXPECT_EQ(hit->output, json::parse(R"({"route":"manual"})"));

    // Compact JSON of exactly 10 MiB runs; one byte more fails and is kept as a failed run.
    auto payload = [](std::size_t bytes) { return json(std::string(bytes - 2, 'x')); };
    // The two quotes around the string count as well: 10,485,758 letters plus 2 make 10,485,760
    // bytes, which is 10 * 1024 * 1024. A string has no amount, so the rule does not match, but
    // the run succeeds.
    EXPECT_TRUE(execute("d1", payload(10'485'760)));
    auto over = execute("d1", payload(10'485'761));
    ASSERT_FALSE(over);
    EXPECT_EQ(format_app_error(over.error()), "非法输入: payload 超过 10MB 限额");
    EXPECT_EQ(review_rows(), (std::vector<std::string>{
                                 R"(pending|{"matched":false,"matches":[],"reason":"no_rule_matched"}|1)",
                                 R"(pending|{"route":"manual"}|1)",
                                 R"(pending|{"matched":false,"matches":[],"reason":"no_rule_matched"}|1)",
                                 R"(pending|{"error":"非法输入: payload 超过 10MB 限额","kind":"execution_failed"}|1)"}));
    EXPECT_EQ(number("SELECT sum(fuel_used) FROM script_audit"), 0);
    // Four runs are counted, the oversized one included, while the log entries below stay at the
    // three successes.
    EXPECT_EQ(number("SELECT execution_count FROM user_nodes"), 4);
    EXPECT_EQ(number("SELECT count(*) FROM audit_log WHERE action = 'script_node_executed'"), 3);
}

TEST_F(NodeRunTest, AFailedReviewRowTakesItsAuditRowWithIt)
{
    ready(script("n1", "function compute(){return 1}"));
    // ABORT undoes just the statement that fired the trigger. An audit row inserted before it
    // would stay unless both inserts shared one transaction.
    ASSERT_TRUE(exec("CREATE TRIGGER refuse_review BEFORE INSERT ON script_review_queue BEGIN "
                     "SELECT RAISE(ABORT, 'review refused'); END"));
    auto ran = execute("n1", json::object());
    ASSERT_FALSE(ran);
    EXPECT_NE(format_app_error(ran.error()).find("review refused"), std::string::npos);
    EXPECT_EQ(number("SELECT count(*) FROM script_audit"), 0);
}

} // namespace
} // namespace tarvex::testing
