// The area's tables as the migrations leave them: the columns, in physical order, that its
// statements name.

#include "goal/goal_fixture.hpp"

namespace tarvex::testing {
namespace {

class GoalTablesTest : public GoalDatabaseTest {
protected:
    std::string columns(std::string const& table)
    {
        return text("SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_table_info(?) ORDER BY cid)", {table})
            .value_or("(no table)");
    }
};

TEST_F(GoalTablesTest, ColumnsInPhysicalOrder)
{
    std::pair<char const*, char const*> const tables[] = {
        {"agent_goals", "id,title,description,status,success_criteria,plan_steps,current_step_index,blocked_reason,"
                        "created_at,updated_at,completed_at"},
        {"confirmation_requests",
         "id,source_type,source_id,kind,title,summary,payload_json,status,reason,created_at,resolved_at"},
        {"inquiry_drafts", "session_id,request_json,answers_json,current_index,collapsed,created_at,updated_at,execution_id"},
        {"chat_message_feedback", "message_id,session_id,rating,surface,created_at,updated_at"},
        {"archives", "archive_id,tenant_id,user_id,session_id,archived_at,title,summary,tags,file_path,file_sha256,"
                     "related_node_ids,llm_calls_count,tokens_used,duration_seconds,outcome"},
        {"boards", "id,name,columns,is_builtin,created_at"},
        {"tasks", "id,board_id,source_node_id,title,detail,status,priority,created_at,updated_at"},
        {"audit_log", "id,action,detail,created_at"},
        {"script_review_queue",
         "id,audit_id,node_id,output_data,status,reviewed_by,reviewed_at,review_notes,created_at"},
    };
    for (auto const& [table, expected] : tables)
        EXPECT_EQ(columns(table), expected) << table;
    for (auto const* column : {"is_ephemeral", "ephemeral_decided_at", "ephemeral_outcome", "owner_user_id"})
        EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('chat_sessions') WHERE name = ?", {column}), 1) << column;
    for (auto const* column : {"scope", "expires_at"})
        EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('user_nodes') WHERE name = ?", {column}), 1) << column;
    // At most one active goal: the partial unique index refuses a second.
    exec("INSERT INTO agent_goals (id, title, status, success_criteria, plan_steps) VALUES ('a', 't', 'active', '[]', '[]')");
    auto second = run(runtime, engine->writer().exec_raw_with_params(
                                   "INSERT INTO agent_goals (id, title, status, success_criteria, plan_steps) VALUES "
                                   "('b', 't', 'active', '[]', '[]')",
                                   {}));
    EXPECT_FALSE(second);
}

} // namespace
} // namespace tarvex::testing
