// Calls that meet in the program at once, end to end through tarvex-invoke: two saves keyed by the
// caller's id (a double click) answer as one after the other, and what is made beside a workflow's
// delete never keeps the deleted workflow.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"
#include "e2e/user_node_manifest.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

json detached(json line)
{
    line["detach"] = true;
    return line;
}

json node(std::string id)
{
    return user_node_manifest("script", "function compute(ctx){return ctx.input}", "说明", std::move(id));
}

// The answers of the detached lines, in the order they came.
std::vector<json> detached_answers(InvokeRun const& run)
{
    std::vector<json> out;
    for (std::size_t i = 0; i < run.answers.size(); ++i)
        if (run.answers[i].contains("detached"))
            out.push_back(run.answers[i]);
    return out;
}

TEST(SideBySideEndToEnd, TwoSavesOfOneKeyAnswerAsOneAfterTheOther)
{
    TempDir dir;
    auto const data = dir.path() / "data";
    auto const db = data / "tarvex.db";
    auto session = invoke(data, {command("chat_create_session")});
    ASSERT_EQ(session.exit_code, 0) << session.err;
    auto const source = session.answers[0].at("ok").get<std::string>();

    struct Member {
        std::string name;
        json save;
        std::string rows; // the rows the two saves may leave: one
        // Whether the two answers are those of one save after the other.
        std::function<bool(json const&, json const&)> answered_in_turn;
    };
    auto ok = [](json const& answer) { return answer.contains("ok"); };
    std::vector<Member> const members = {
        {"a user node saved twice",
         command("save_user_node", {{"manifest", node("n1")}}),
         "SELECT COUNT(*) FROM user_nodes WHERE id = 'n1'",
         [&](json const& a, json const& b) {
             json const exists = "节点 ID 已存在；如果你要覆盖保存，请显式确认";
             return (ok(a) && b.value("err", json()) == exists) || (ok(b) && a.value("err", json()) == exists);
         }},
        {"a user node saved twice over itself",
         command("save_user_node", {{"manifest", node("n2")}, {"allowOverwrite", true}}),
         "SELECT COUNT(*) FROM user_nodes WHERE id = 'n2'",
         [&](json const& a, json const& b) { return ok(a) && ok(b); }},
        {"a template asked for twice from one session",
         command("workflow_create_template", {{"name", "T"}, {"sourceChatSessionId", source}}),
         "SELECT COUNT(*) FROM workflows WHERE created_from_chat_session_id = '" + source + "'",
         [&](json const& a, json const& b) { return ok(a) && ok(b) && a.at("ok") == b.at("ok"); }},
    };
    for (auto const& member : members) {
        SCOPED_TRACE(member.name);
        for (int round = 0; round < 3; ++round) {
            auto run = invoke(data, {detached(member.save), detached(member.save), json{{"wait_detached", 60'000}}});
            ASSERT_EQ(run.exit_code, 0) << run.err;
            auto answers = detached_answers(run);
            ASSERT_EQ(answers.size(), 2u) << json(run.answers).dump();
            answers[0].erase("detached");
            answers[1].erase("detached");
            EXPECT_TRUE(member.answered_in_turn(answers[0], answers[1])) << answers[0] << " " << answers[1];
            for (auto const& answer : answers)
                EXPECT_EQ(answer.dump().find("constraint"), std::string::npos) << answer;
            EXPECT_EQ(count_rows(db, member.rows), 1);
            // The next round saves anew: the first member's row goes, the others are kept.
            execute_sql(db, "DELETE FROM node_lifecycle_events WHERE node_id = 'n1'");
            execute_sql(db, "DELETE FROM user_nodes WHERE id = 'n1'");
        }
    }
}

// A burst of what belongs to a workflow around its delete: the session of its chat, a saved draft
// that links a session, a revision. Afterwards nothing points at the deleted workflow.
TEST(SideBySideEndToEnd, NothingMadeBesideAWorkflowsDeleteKeepsIt)
{
    TempDir dir;
    auto const data = dir.path() / "data";
    auto const db = data / "tarvex.db";
    auto sessions = invoke(data, {command("chat_create_session"), command("chat_create_session")});
    ASSERT_EQ(sessions.exit_code, 0) << sessions.err;
    std::vector<std::string> linked;
    for (auto const& answer : sessions.answers)
        linked.push_back(answer.at("ok").get<std::string>());
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto made = invoke(data, {command("workflow_create_template", {{"name", "W"}})});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        auto const id = made.answers[0].at("ok").get<std::string>();
        std::vector<json> lines{detached(command("workflow_delete", {{"workflowId", id}}))};
        for (int i = 0; i < 4; ++i) {
            lines.push_back(detached(command("workflow_get_or_create_chat_session", {{"workflowId", id}})));
            lines.push_back(detached(command("workflow_save_draft", {{"workflowId", id},
                                                                     {"draftDocument", {{"name", "W"}}},
                                                                     {"linkedChatSessionId", linked[i % 2]}})));
            lines.push_back(detached(command("workflow_create_revision", {{"workflowId", id}})));
        }
        lines.push_back(json{{"wait_detached", 60'000}});
        auto burst = invoke(data, lines);
        ASSERT_EQ(burst.exit_code, 0) << burst.err;
        std::set<std::string> refusals;
        for (auto const& answer : detached_answers(burst))
            if (answer.contains("err"))
                refusals.insert(answer.at("err").dump());
        for (auto const& refusal : refusals)
            EXPECT_EQ(refusal, json("未找到 workflow: " + id).dump());
        EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM workflows WHERE id = '" + id + "'"), 0);
        EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM chat_sessions WHERE workflow_id = '" + id + "'"), 0);
        EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM workflow_revisions WHERE workflow_id = '" + id + "'"), 0);
    }
}

} // namespace
} // namespace tarvex::testing
