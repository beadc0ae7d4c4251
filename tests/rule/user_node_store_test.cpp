// Saving, confirming, enabling, lifecycle and maturity writes of user nodes: each command's rows
// are written together or not at all.

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "rule/user_node_fixture.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
using rule::UserNodeKind;

// A confirmation covers the kind, the source and the schemas of a node. An overwrite that leaves
// these alone keeps both flags, and a change to one of them clears both.
TEST_F(UserNodeTest, OverwritingKeepsTheConfirmationOnlyWhenWhatTheNodeDoesIsTheSame)
{
    // The change edits the manifest in place before the overwrite; flags holds the expected
    // "confirmed,enabled" afterwards.
    struct Case {
        std::string name;
        std::function<void(rule::UserNodeManifest&)> change;
        std::string flags;
    };
    // The nested schema gives the cases something to reorder and a number to change without
    // touching the source.
    auto const base = [] {
        auto node = script("n1");
        node.inputs_schema = json::parse(R"({"a":1,"b":{"c":[1,2]}})");
        return node;
    };
    // A single trailing blank in the source counts as a change. So does 1 becoming 1.0, which the
    // JSON library's == would call equal, so the comparison must be stricter than that. The case
    // with the new kind brings its own rules, as the old script is no rule text.
    std::vector<Case> const cases = {
        {"new name and description", [](auto& n) { n.name = "other"; n.description = "新说明"; }, "1,1"},
        {"reordered schema members", [](auto& n) { n.inputs_schema = json::parse(R"({"b":{"c":[1,2]},"a":1})"); }, "1,1"},
        {"one source character", [](auto& n) { n.source += " "; }, "0,0"},
        {"the kind", [](auto& n) { n.kind = UserNodeKind::Dsl; n.source = "[[rules]]\nid = \"r\"\nname = \"r\"\nmatch_conditions = {conditions = []}\naction_payload = {}"; }, "0,0"},
        {"1 becomes 1.0", [](auto& n) { n.inputs_schema["a"] = 1.0; }, "0,0"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from empty tables, so that the first save below is a create and the event count
        // at the end belongs to this case.
        ASSERT_TRUE(exec("DELETE FROM node_lifecycle_events"));
        ASSERT_TRUE(exec("DELETE FROM user_nodes"));
        auto node = base();
        node.confirmed_by_user = true; // a new node is stored unconfirmed whatever it says
        node.enabled = true;
        ASSERT_EQ(text_of(save(node)), "");
        EXPECT_EQ(flags("n1"), "0,0");
        // Sets the flags an overwrite may clear, together with a run count and a scope that are no
        // part of the manifest and must survive it.
        ASSERT_TRUE(exec("UPDATE user_nodes SET confirmed_by_user = 1, enabled = 1, execution_count = 4, scope = 'library-candidate'"));
        c.change(node);
        // The manifest still says confirmed and enabled. The cases that end in "0,0" therefore
        // show that an overwrite does not take the flags from it.
        ASSERT_EQ(text_of(save(node, true)), "");
        EXPECT_EQ(flags("n1"), c.flags);
        // The overwrite keeps the later columns and adds no lifecycle event.
        EXPECT_EQ(number("SELECT execution_count FROM user_nodes"), 4);
        EXPECT_EQ(texts("SELECT scope FROM user_nodes"), std::vector<std::string>{"library-candidate"});
        // The one event is the "created" of the first save.
        EXPECT_EQ(number("SELECT count(*) FROM node_lifecycle_events"), 1);
    }
}

// An id in use is refused unless the caller asks to overwrite, and the stored node stays as it
// was.
TEST_F(UserNodeTest, SavingAnExistingIdNeedsAnExplicitOverwrite)
{
    ASSERT_EQ(text_of(save(script("n1"))), "");
    auto changed = script("n1", "function compute(){return 2}");
    EXPECT_EQ(text_of(save(changed, false)), "节点 ID 已存在；如果你要覆盖保存，请显式确认");
    EXPECT_EQ(texts("SELECT source FROM user_nodes"), std::vector<std::string>{"function compute(ctx){return ctx.input}"});
    // A stored kind the reader does not know cannot be overwritten.
    ASSERT_TRUE(exec("UPDATE user_nodes SET kind = 'Script'"));
    // An overwrite has to read the stored node to compare it with the new one, so it fails on the
    // unreadable kind even though the new manifest is valid.
    EXPECT_EQ(text_of(save(changed, true)), "未知节点类型: Script");
    // A new id with overwrite allowed is inserted like any new node.
    ASSERT_EQ(text_of(save(script("n2"), true)), "");
    // There are two entries for four saves: the two refused ones left no trace in the log.
    EXPECT_EQ(texts("SELECT action || ' ' || detail FROM audit_log ORDER BY rowid"),
              (std::vector<std::string>{R"(script_node_saved {"created":true,"kind":"script","node_id":"n1"})",
                                        R"(script_node_saved {"created":true,"kind":"script","node_id":"n2"})"}));
    // The words after the id are the event type, the reason "user node saved" and the actor
    // "user".
    EXPECT_EQ(texts("SELECT node_id || ' ' || event_type || ' ' || reason || ' ' || actor FROM node_lifecycle_events ORDER BY rowid"),
              (std::vector<std::string>{"n1 created user node saved user", "n2 created user node saved user"}));
    EXPECT_EQ(number("SELECT count(*) FROM node_lifecycle_events WHERE occurred_at LIKE '%+00:00'"), 2);
}

// A double click: saves of one id side by side get the answers of some order of them, one create
// and then what a later save of that id gets, never the database's refusal of a second row.
TEST_F(UserNodeTest, SavesOfOneIdAtOnceAnswerAsOneAfterTheOther)
{
    // The number of saves started for one id before the first answer is awaited.
    constexpr int saves = 8;
    for (bool overwrite : {false, true}) {
        // How the saves overlap depends on timing, so several rounds give a bad order more chances
        // to show.
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE((overwrite ? "overwrite, round " : "no overwrite, round ") + std::to_string(round));
            // A new id for each round, such as "n0" or "o3", keeps the counts below apart, since
            // the tables are not cleared in between.
            auto const id = std::string(overwrite ? "o" : "n") + std::to_string(round);
            std::vector<std::future<Result<void>>> answers;
            // All the saves are started here and awaited in a later loop. Waiting for an answer
            // inside this loop would run them one by one and test nothing.
            for (int i = 0; i < saves; ++i)
                answers.push_back(boost::asio::co_spawn(runtime.io(), rule::save_user_node(*engine, script(id), overwrite),
                                                        boost::asio::use_future));
            int created = 0;
            for (auto& answer : answers) {
                auto const text = text_of(answer.get());
                if (text.empty())
                    ++created;
                else
                    EXPECT_EQ(text, "节点 ID 已存在；如果你要覆盖保存，请显式确认");
            }
            // Counts the saves that succeeded, not the rows created: with overwrite all 8 succeed,
            // one as the create and 7 as overwrites; without it one succeeds and 7 are refused.
            EXPECT_EQ(created, overwrite ? saves : 1);
            EXPECT_EQ(number("SELECT count(*) FROM user_nodes WHERE id = '" + id + "'"), 1);
            // One event in both modes, because an overwrite adds none.
            EXPECT_EQ(number("SELECT count(*) FROM node_lifecycle_events WHERE node_id = '" + id + "'"), 1);
            // The audit log has one entry for each successful save, so 8 with overwrite and 1
            // without.
            EXPECT_EQ(number("SELECT count(*) FROM audit_log WHERE json_extract(detail, '$.node_id') = '" + id + "'"),
                      created);
        }
    }
}

// The node, its lifecycle event and its audit entry stand or fall together.
TEST_F(UserNodeTest, AFailedAuditEntryLeavesNoNodeBehind)
{
    // Makes the audit insert fail while the tables for the node and its event still accept rows,
    // so a write outside the common transaction would be left behind.
    ASSERT_TRUE(exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'audit refused'); END"));
    auto const failed = text_of(save(script("n1")));
    // The answer wraps the database's message in the prefix for storage errors, so the two parts
    // are checked separately.
    EXPECT_TRUE(failed.starts_with("存储错误: ")) << failed;
    EXPECT_NE(failed.find("audit refused"), std::string::npos) << failed;
    EXPECT_EQ(number("SELECT count(*) FROM user_nodes"), 0);
    EXPECT_EQ(number("SELECT count(*) FROM node_lifecycle_events"), 0);
    // A retry once the audit works finds nothing half done: it inserts, not "already exists".
    ASSERT_TRUE(exec("DROP TRIGGER refuse_audit"));
    EXPECT_EQ(text_of(save(script("n1"))), "");
}

// A caller may pass the hash of what was shown to the user, and the node is confirmed if its
// stored content still has that hash.
TEST_F(UserNodeTest, ConfirmationIsGivenForTheContentTheUserSaw)
{
    auto node = script("n1");
    ASSERT_EQ(text_of(save(node)), "");
    auto const shown = rule::user_node_content_sha256(node);
    // Both overloads must agree: one takes the manifest, the other the kind and the schemas as
    // text. The empty schema objects of the fixture are written as "{}".
    EXPECT_EQ(shown, rule::user_node_content_sha256("script", node.source, "{}", "{}"));
    // "00" is not the hash of the node, so the answer is the same as for a node that changed in
    // the meantime.
    EXPECT_EQ(text_of(write(rule::ConfirmUserNode{"n1", "00"})), "节点内容已变更，请重新查看后再确认");
    EXPECT_EQ(flags("n1"), "0,0");
    EXPECT_EQ(text_of(write(rule::ConfirmUserNode{"n1", shown})), "");
    // Without a hash nothing is compared. The node is already confirmed at this point, and
    // confirming it again succeeds.
    EXPECT_EQ(text_of(write(rule::ConfirmUserNode{"n1", std::nullopt})), "");
    // The two successful confirmations are logged, the repeated one included, and the refused one
    // is not.
    EXPECT_EQ(number("SELECT count(*) FROM audit_log WHERE action = 'script_node_confirmed'"), 2);
    EXPECT_EQ(text_of(write(rule::ConfirmUserNode{"nope", std::nullopt})), "节点 nope 不存在");

    // The node changes after the user looked: the old hash no longer confirms it.
    node.source += " ";
    // The added blank changes the content, so this save also clears the confirmation given above.
    ASSERT_EQ(text_of(save(node, true)), "");
    EXPECT_EQ(text_of(write(rule::ConfirmUserNode{"n1", shown})), "节点内容已变更，请重新查看后再确认");
    EXPECT_EQ(flags("n1"), "0,0");
}

// The enable command looks at the confirmation stored when it is carried out, so an earlier
// confirmation that a save has since cleared does not count.
TEST_F(UserNodeTest, EnablingNeedsTheConfirmationAtTheMomentOfWriting)
{
    auto node = script("n1");
    ASSERT_EQ(text_of(save(node)), "");
    EXPECT_EQ(text_of(write(rule::SetUserNodeEnabled{"n1", true})), "请先确认节点，再启用");
    EXPECT_EQ(text_of(write(rule::SetUserNodeEnabled{"n1", false})), ""); // disabling needs nothing
    // Disabling needs no confirmation, but the node must exist.
    EXPECT_EQ(text_of(write(rule::SetUserNodeEnabled{"nope", false})), "节点 nope 不存在");
    ASSERT_EQ(text_of(write(rule::ConfirmUserNode{"n1", std::nullopt})), "");
    // A save that changes the node clears the confirmation before the enable arrives.
    node.source += " ";
    ASSERT_EQ(text_of(save(node, true)), "");
    EXPECT_EQ(text_of(write(rule::SetUserNodeEnabled{"n1", true})), "请先确认节点，再启用");
    EXPECT_EQ(flags("n1"), "0,0");
    // A stored 2 passes as confirmed, so the check is not for exactly 1.
    ASSERT_TRUE(exec("UPDATE user_nodes SET confirmed_by_user = 2"));
    EXPECT_EQ(text_of(write(rule::SetUserNodeEnabled{"n1", true})), "");
    // The pattern fits both the enabled and the disabled action. Three of the five commands were
    // refused and appear nowhere in the log.
    EXPECT_EQ(texts("SELECT action || ' ' || detail FROM audit_log WHERE action LIKE 'script_node_%abled' ORDER BY rowid"),
              (std::vector<std::string>{R"(script_node_disabled {"enabled":false,"node_id":"n1"})",
                                        R"(script_node_enabled {"enabled":true,"node_id":"n1"})"}));
}

// Deprecating and marking as broken each change a column of the node and add a lifecycle event and
// an audit entry.
TEST_F(UserNodeTest, DeprecationAndBreakageWriteColumnEventAndAuditTogether)
{
    ASSERT_EQ(text_of(save(script("n1"))), "");
    ASSERT_EQ(text_of(write(rule::DeprecateNode{"n1"})), "");
    // A node that is already deprecated can still be marked as broken, and the reason may be
    // empty.
    ASSERT_EQ(text_of(write(rule::MarkNodeBroken{"n1", ""})), "");
    // This is the status that makes a later run of the node be refused.
    EXPECT_EQ(texts("SELECT compliance_status FROM user_nodes"), std::vector<std::string>{"invalid"});
    auto const deprecated_at = texts("SELECT deprecated_at FROM user_nodes").front();
    EXPECT_TRUE(deprecated_at.ends_with("+00:00")) << deprecated_at;
    // The expected detail uses the time read from the column, so both places must hold the same
    // timestamp, not two taken shortly after one another.
    EXPECT_EQ(texts("SELECT detail FROM audit_log WHERE action = 'node_deprecated'"),
              std::vector<std::string>{R"({"deprecated_at":")" + deprecated_at + R"(","node_id":"n1"})"});
    EXPECT_EQ(texts("SELECT detail FROM audit_log WHERE action = 'node_broken'"),
              std::vector<std::string>{R"({"node_id":"n1","reason":""})"});
    // The empty reason is stored as text, not NULL; neither event carries maturities.
    EXPECT_EQ(texts("SELECT event_type || '|' || quote(reason) || '|' || quote(from_maturity) || '|' || length(event_id) "
                    "FROM node_lifecycle_events WHERE event_type <> 'created' ORDER BY rowid"),
              (std::vector<std::string>{"deprecated|'user-deprecated'|NULL|36", "broken|''|NULL|36"}));

    // Taken before the failing commands, so the comparison at the end shows that these added
    // nothing.
    auto const events = number("SELECT count(*) FROM node_lifecycle_events");
    auto const audits = number("SELECT count(*) FROM audit_log");
    // Both commands run while the list is built, before the first check. For an unknown id they
    // answer with a storage error, not with the "does not exist" message that confirming gives.
    for (auto failed : {text_of(write(rule::DeprecateNode{"nope"})), text_of(write(rule::MarkNodeBroken{"nope", "x"}))})
        EXPECT_TRUE(failed.starts_with("存储错误: ")) << failed;
    EXPECT_EQ(number("SELECT count(*) FROM node_lifecycle_events"), events);
    EXPECT_EQ(number("SELECT count(*) FROM audit_log"), audits);
}

// Accepting lifts an experimental node one step, while declining records the decision and leaves
// the maturity alone.
TEST_F(UserNodeTest, AnAcceptedOfferRaisesAnExperimentalNodeToBeta)
{
    ASSERT_EQ(text_of(save(script("n1"))), "");
    EXPECT_EQ(text_of(write(rule::RecordPromotionDecision{"nope", rule::PromotionDecision::Declined})), "节点 nope 不存在");
    // The decision on the unknown node was refused before anything was logged.
    EXPECT_EQ(number("SELECT count(*) FROM audit_log WHERE action LIKE 'maturity_%'"), 0);

    // The number of offers grows with the recorded decision: 1 after this one and 2 after the
    // acceptance below.
    ASSERT_EQ(text_of(write(rule::RecordPromotionDecision{"n1", rule::PromotionDecision::Declined})), "");
    EXPECT_EQ(texts("SELECT maturity || '|' || promotion_decision || '|' || promotion_offered_count FROM user_nodes"),
              std::vector<std::string>{"experimental|declined|1"});
    // An earlier refusal does not stand in the way of accepting later.
    ASSERT_EQ(text_of(write(rule::RecordPromotionDecision{"n1", rule::PromotionDecision::Accepted})), "");
    // The level the node came from is kept in promoted_from, next to the new one.
    EXPECT_EQ(texts("SELECT maturity || '|' || promoted_from || '|' || promotion_offered_count FROM user_nodes"),
              std::vector<std::string>{"beta|experimental|2"});
    EXPECT_TRUE(texts("SELECT promoted_at FROM user_nodes").front().ends_with("+00:00"));
    EXPECT_EQ(texts("SELECT from_maturity || '>' || to_maturity || ' ' || reason FROM node_lifecycle_events "
                    "WHERE event_type = 'promoted'"),
              std::vector<std::string>{"experimental>beta user-accepted promotion offer"});
    // Accepting again on a beta node records the decision only.
    ASSERT_EQ(text_of(write(rule::RecordPromotionDecision{"n1", rule::PromotionDecision::Accepted})), "");
    EXPECT_EQ(texts("SELECT maturity FROM user_nodes"), std::vector<std::string>{"beta"});
    // Still one event: the second acceptance changed no maturity, so there was no promotion to
    // record.
    EXPECT_EQ(number("SELECT count(*) FROM node_lifecycle_events WHERE event_type = 'promoted'"), 1);
    // All three decisions are logged, including the acceptance that changed nothing. The detail
    // spells a decision with a capital letter, while the column holds it in lower case.
    EXPECT_EQ(texts("SELECT action || ' ' || detail FROM audit_log WHERE action LIKE 'maturity_%' ORDER BY rowid"),
              (std::vector<std::string>{R"(maturity_promotion_declined {"decision":"Declined","node_id":"n1"})",
                                        R"(maturity_promotion_accepted {"decision":"Accepted","node_id":"n1"})",
                                        R"(maturity_promotion_accepted {"decision":"Accepted","node_id":"n1"})"}));
}

// A change of level is recorded as promoted or demoted by comparing the old level with the new
// one.
TEST_F(UserNodeTest, SettingAMaturityRecordsWhichWayItWent)
{
    ASSERT_EQ(text_of(save(script("n1"))), "");
    // The scope is set because an ad-hoc node could not be taken to production; the cases start
    // from beta.
    ASSERT_TRUE(exec("UPDATE user_nodes SET scope = 'library-candidate', maturity = 'beta'"));
    struct Case {
        rule::NodeMaturity target;
        std::string event;
    };
    // The cases build on each other, each starting at the level the one before it set. Going from
    // experimental to production skips beta and is still one promotion. Setting production on a
    // production node is recorded as demoted, so a promotion needs a level that is strictly
    // higher.
    Case const cases[] = {{rule::NodeMaturity::Experimental, "demoted beta>experimental"},
                          {rule::NodeMaturity::Production, "promoted experimental>production"},
                          {rule::NodeMaturity::Production, "demoted production>production"},
                          {rule::NodeMaturity::Beta, "demoted production>beta"}};
    for (auto const& c : cases) {
        ASSERT_EQ(text_of(write(rule::SetNodeMaturity{"n1", c.target, ""})), "");
        // The newest event is the one this command added.
        EXPECT_EQ(texts("SELECT event_type || ' ' || from_maturity || '>' || to_maturity FROM node_lifecycle_events "
                        "ORDER BY rowid DESC LIMIT 1"),
                  std::vector<std::string>{c.event});
    }
    // The oldest such entry belongs to the first case, beta to experimental.
    EXPECT_EQ(texts("SELECT detail FROM audit_log WHERE action = 'node_demoted' ORDER BY rowid LIMIT 1"),
              std::vector<std::string>{R"({"from":"beta","node_id":"n1","reason":"","to":"experimental"})"});

    // An ad-hoc node cannot reach production: the trigger refuses and nothing is written.
    ASSERT_TRUE(exec("UPDATE user_nodes SET scope = 'ad-hoc'"));
    auto const events = number("SELECT count(*) FROM node_lifecycle_events");
    // The refusal comes from the database, so the trigger's message arrives behind the storage
    // prefix.
    auto const refused = text_of(write(rule::SetNodeMaturity{"n1", rule::NodeMaturity::Production, "r"}));
    EXPECT_NE(refused.find("production/mandatory_human 节点禁止 ad-hoc scope（ADR-016 禁止事项）"), std::string::npos) << refused;
    EXPECT_TRUE(refused.starts_with("存储错误: ")) << refused;
    // The last case left the node at beta, and the refused command did not move it.
    EXPECT_EQ(texts("SELECT maturity FROM user_nodes"), std::vector<std::string>{"beta"});
    EXPECT_EQ(number("SELECT count(*) FROM node_lifecycle_events"), events);
    auto const unknown = text_of(write(rule::SetNodeMaturity{"nope", rule::NodeMaturity::Beta, ""}));
    EXPECT_TRUE(unknown.starts_with("存储错误: ")) << unknown;
    // Searches the details of the whole log, so an entry for the unknown id would show up under
    // whatever action it was written.
    EXPECT_EQ(number("SELECT count(*) FROM audit_log WHERE detail LIKE '%nope%'"), 0);
}

} // namespace
} // namespace tarvex::testing
