// The agent's node tools: the fixed node list, and rule drafts stored unconfirmed in node_rules.

#include <gtest/gtest.h>

#include "storage/storage_fixture.hpp"
#include "tools/builtins/node_tools.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

TEST(NodeToolsTest, ListNodesIgnoresItsArguments)
{
    for (auto const& arguments : {json::object(), json(nullptr), json::parse(R"({"x":1})"), json::array({1})}) {
        auto const listed = tools::run_list_nodes_tool(arguments);
        EXPECT_EQ(listed.value("count", 0), 10);
        EXPECT_EQ(listed.value("nodes", json()).size(), 10u);
        EXPECT_EQ(listed["nodes"][3], "record_review");
    }
}

class CreateRuleTest : public EngineTest {
protected:
    Result<json> create(json arguments) { return run(runtime, tools::run_create_rule_tool(engine->writer(), std::move(arguments))); }
    static std::string text_of(Result<json> const& result) { return result ? "" : format_app_error(result.error()); }
};

TEST_F(CreateRuleTest, OnlyPreinstalledNodesTakeDrafts)
{
    auto const unknown_tail = R"(——必须是 ["document_ingest", "document_to_markdown", "record_classify", "record_review", )"
                              R"("record_export", "table_extract", "analysis_summary", "analysis_trends", "workflow_router", )"
                              R"("approval_ingest"] 之一)";
    struct Case {
        json arguments;
        std::string failure;
    };
    Case const cases[] = {
        {json{{"node_id", 5}}, "内部错误: create_rule 缺少 node_id 字段"},
        {json::object(), "内部错误: create_rule 缺少 node_id 字段"},
        {json{{"node_id", "Record_Review"}}, std::string("内部错误: 未知节点 Record_Review") + unknown_tail},
        {json{{"node_id", "n1"}}, std::string("内部错误: 未知节点 n1") + unknown_tail},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        EXPECT_EQ(text_of(create(c.arguments)), c.failure);
    }
    EXPECT_EQ(count(engine, "SELECT count(*) FROM node_rules"), 0);
}

TEST_F(CreateRuleTest, ADraftIsStoredUnconfirmedAndEchoed)
{
    auto const arguments = json::parse(R"({"node_id":"record_review","description":"退款进人工","priority":5000,)"
                                       R"("match_conditions":{"a":1},"extra":true})");
    auto const created = create(arguments);
    ASSERT_TRUE(created) << text_of(created);
    EXPECT_EQ(created->value("status", ""), "draft_queued");
    EXPECT_EQ(created->value("note", ""), "草案已保存，待用户确认后生效");
    EXPECT_EQ(created->value("rule_draft", json()), arguments);
    auto const id = created->value("review_queue_id", "");
    EXPECT_TRUE(id.starts_with("rule-draft-record_review-")) << id;
    EXPECT_EQ(texts("SELECT id || '|' || node_category || '|' || rule_type || '|' || name || '|' || match_conditions || '|' || "
                    "action_payload || '|' || priority || '|' || created_by || '|' || confirmed_by_user FROM node_rules"),
              std::vector<std::string>{id + R"(|record_review|agent_draft|退款进人工|{"a":1}|{}|100|agent|0)"});
    // Two drafts in a row, even within one millisecond, are two rows.
    auto const again = create(json{{"node_id", "record_review"}});
    ASSERT_TRUE(again);
    EXPECT_NE(again->value("review_queue_id", ""), id);
    EXPECT_EQ(texts("SELECT name FROM node_rules WHERE id = '" + again->value("review_queue_id", "") + "'"),
              std::vector<std::string>{"record_review"});
}

} // namespace
} // namespace tarvex::testing
