// Review decisions and confirmation requests: only pending items change, a decision is all or
// nothing with its audit row, and a request is resolved once even when two resolves race.

#include <future>

#include "goal/confirmations.hpp"
#include "goal/goal_fixture.hpp"
#include "goal/reviews.hpp"
#include "support/capture_log.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
namespace g = goal;

// Helpers shared by the review and confirmation cases. Both kinds run against the same engine,
// which lets a case check that a call on one table left the other alone.
class DecisionsTest : public GoalDatabaseTest {
protected:
    // "(none)" stands in when the query gives no value, so a missing item shows up as a plain
    // mismatch in the comparison.
    std::string status_of(std::string const& id)
    {
        return text("SELECT status FROM script_review_queue WHERE id = ?", {id}).value_or("(none)");
    }
    // Source type and summary are sent with blanks on purpose: " wf " has to come back as "wf" and
    // " " as "". If creation fails, the expectation records it and the caller goes on with a
    // default request instead of reading an error as a value.
    g::ConfirmationRequest create(json payload = json::object())
    {
        auto created = run(runtime, g::create_confirmation(*engine, {" wf ", "s", "k", "t", " ", std::move(payload)}));
        EXPECT_TRUE(created) << created.error();
        return created ? *created : g::ConfirmationRequest{};
    }
};

TEST_F(DecisionsTest, ReviewDecisionsChangeOnlyPendingItemsAllOrNothing)
{
    review_item("r1");
    review_item("r2");
    review_item("done", "approved");
    struct Case {
        std::vector<std::string> ids;
        bool approve;
        std::string failure; // empty: success
    };
    // The cases share one database and depend on their order. The second fails at x and leaves r1
    // pending, the fourth can therefore approve r1, and the fifth then finds r1 already handled.
    // Moving a row changes what the later ones see.
    Case const cases[] = {
        {{}, true, ""},
        // A mid-list unknown id fails the whole call: r1 before it stays pending.
        {{"r1", "x", "r2"}, true, "审核项不存在或已处理: x"},
        {{"done"}, false, "审核项不存在或已处理: done"},
        // Duplicates are decided once; the audit keeps the list as sent.
        {{"r1", "r1"}, true, ""},
        {{"r1"}, false, "审核项不存在或已处理: r1"},
    };
    for (auto const& c : cases) {
        auto decided = c.approve ? run(runtime, g::approve_review_items(*engine, c.ids))
                                 : run(runtime, g::reject_review_items(*engine, c.ids, std::nullopt));
        // Success is mapped to the empty string, so one comparison covers both outcomes and a
        // failure prints its text.
        EXPECT_EQ(decided ? std::string() : decided.error(), c.failure);
    }
    EXPECT_EQ(status_of("r1"), "approved");
    EXPECT_EQ(status_of("r2"), "pending");
    EXPECT_EQ(status_of("done"), "approved");
    // Two approve calls succeeded but one row is expected: the empty list succeeds without an
    // audit row, and the refused call leaves none either.
    EXPECT_EQ(audit_rows("review.approve"), 1);
    EXPECT_EQ(audit_rows("review.reject"), 0);
    // The count is 2 because it follows the list as sent, although r1 is a single item that
    // changed once.
    EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action = 'review.approve'"), R"({"count":2,"ids":["r1","r1"]})");
    ASSERT_TRUE(run(runtime, g::reject_review_items(*engine, {"r2"}, std::nullopt)));
    // A rejection without a reason stores an empty note, not a NULL, while the audit detail below
    // keeps the difference and writes null.
    EXPECT_EQ(text("SELECT review_notes FROM script_review_queue WHERE id = 'r2'"), "");
    EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action = 'review.reject'"), R"({"count":1,"ids":["r2"],"reason":null})");
}

TEST_F(DecisionsTest, ScriptConfirmationsGoThroughTheReviewDecisions)
{
    review_item("a");
    review_item("b");
    review_item("c");
    struct Case {
        std::string id;
        g::ConfirmationResolveDecision decision;
        std::string item_after;
    };
    // Each case has an item of its own, so a decision on one cannot hide what happened to another.
    // The same reason is passed with all three.
    Case const cases[] = {
        {"a", g::ConfirmationResolveDecision::Approved, "approved"},
        {"b", g::ConfirmationResolveDecision::Rejected, "rejected"},
        // A dismissed dialog leaves the item pending and writes nothing.
        {"c", g::ConfirmationResolveDecision::Cancelled, "pending"},
    };
    for (auto const& c : cases) {
        // The "script:" prefix sends the call to the review queue, and what follows it is the
        // item's id: "script:a" decides item a.
        auto resolved = run(runtime, g::resolve_confirmation(*engine, "script:" + c.id, c.decision, std::string("why")));
        ASSERT_TRUE(resolved) << resolved.error();
        auto value = g::to_ordered_json(*resolved);
        EXPECT_EQ(value["kind"], "workflow_review");
        EXPECT_EQ(value["sourceId"], c.id);
        EXPECT_EQ(value["payloadJson"], nlohmann::ordered_json({{"reviewId", c.id}}));
        // The time is an empty string here, not null. A stored request that is still pending gives
        // null for the same key, so readers of resolvedAt have to expect both.
        EXPECT_EQ(value["resolvedAt"], "");
        EXPECT_EQ(value["reason"], "why");
        EXPECT_EQ(status_of(c.id), c.item_after);
    }
    EXPECT_EQ(text("SELECT review_notes FROM script_review_queue WHERE id = 'b'"), "why");
    // Three resolves give two audit rows: one for the approval, one for the rejection, none for
    // the cancelled dialog. No request row is stored along the way.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM confirmation_requests"), 0);
    // A decided item cannot be decided again through its confirmation either.
    auto again = run(runtime, g::resolve_confirmation(*engine, "script:a", g::ConfirmationResolveDecision::Rejected, std::nullopt));
    ASSERT_FALSE(again);
    // The refusal carries the review queue's text, which shows that the second attempt reached the
    // same pending check as a direct review decision.
    EXPECT_EQ(again.error(), "审核项不存在或已处理: a");
    // Another letter case is an ordinary id.
    auto ordinary = run(runtime, g::resolve_confirmation(*engine, "Script:a", g::ConfirmationResolveDecision::Approved, std::nullopt));
    ASSERT_FALSE(ordinary);
    // The prefix is matched with its letter case, so "Script:a" is looked up whole as a request id
    // and not found, instead of reaching item a.
    EXPECT_EQ(ordinary.error(), "确认请求不存在");
}

TEST_F(DecisionsTest, CreationTrimsChecksInOrderAndAuditsTheTextsAsSent)
{
    struct Case {
        g::ConfirmationCreateInput input;
        std::string failure;
    };
    // The first case blanks the kind as well as the source type, and the source type is the one
    // reported, so it is checked earlier. A line break and the ideographic space U+3000 count as
    // blank just like an ordinary space.
    Case const cases[] = {
        {{" ", "s", " ", "t", "", json()}, "确认来源类型不能为空"},
        {{"x", "\n", "k", "t", "", json()}, "确认来源 ID 不能为空"},
        {{"x", "s", "", "t", "", json()}, "确认类型不能为空"},
        {{"x", "s", "k", "\u3000", "", json()}, "确认标题不能为空"},
    };
    for (auto const& c : cases) {
        auto created = run(runtime, g::create_confirmation(*engine, c.input));
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), c.failure);
    }
    // The keys are given as b, a and expected back as a, b: nlohmann::json keeps object keys
    // sorted, so the order they were sent in is not preserved.
    auto request = create(json{{"b", 1}, {"a", 2}});
    auto value = g::to_ordered_json(request);
    EXPECT_EQ(value["sourceType"], "wf");
    EXPECT_EQ(value["summary"], "");
    EXPECT_EQ(value["payloadJson"].dump(), R"({"a":2,"b":1})");
    EXPECT_EQ(value["status"], "pending");
    EXPECT_EQ(value["reason"], nullptr);
    EXPECT_EQ(value["resolvedAt"], nullptr);
    // The request itself says "wf", but the audit detail keeps " wf " with its blanks. Trimming
    // must not reach the values handed to the audit row.
    EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action = 'confirmation.created'"),
              R"({"id":")" + request.id + R"(","kind":"k","source_id":"s","source_type":" wf "})");
    auto null_payload = create(json());
    // A JSON null payload is stored as the four-letter text null. An SQL NULL would come back from
    // the helper as no value and fail here.
    EXPECT_EQ(text("SELECT payload_json FROM confirmation_requests WHERE id = ?", {null_payload.id}), "null");
}

TEST_F(DecisionsTest, RacingResolvesDecideOnceWithOneAuditRow)
{
    auto request = create();
    // Both resolves are started before either result is awaited, so they can overlap on the
    // runtime. Waiting for the first before starting the second would test a plain repeat instead
    // of a race.
    auto first = boost::asio::co_spawn(runtime.io(),
                                       g::resolve_confirmation(*engine, request.id, g::ConfirmationResolveDecision::Approved, std::nullopt),
                                       boost::asio::use_future);
    auto second = boost::asio::co_spawn(runtime.io(),
                                        g::resolve_confirmation(*engine, request.id, g::ConfirmationResolveDecision::Rejected, std::string("")),
                                        boost::asio::use_future);
    auto a = first.get();
    auto b = second.get();
    // Exactly one may succeed, but which one is not fixed. The checks below therefore pick loser
    // and winner from the results instead of assuming that the approval wins.
    EXPECT_NE(a.has_value(), b.has_value());
    auto const& failed = a ? b : a;
    EXPECT_EQ(failed.error(), "确认请求已处理，不能重复处理");
    EXPECT_EQ(audit_rows("confirmation.resolved"), 1);
    auto const& won = a ? *a : *b;
    // The stored status has to be the winner's, so a loser that reported an error but still
    // overwrote the row is caught.
    EXPECT_EQ(text("SELECT status FROM confirmation_requests WHERE id = ?", {request.id}), won.status);
}

TEST_F(DecisionsTest, PendingListOrderAndACorruptPayload)
{
    EXPECT_EQ(run(runtime, g::list_pending_confirmations(*engine))->size(), 0u);
    // The rows are set up to tell the sort keys apart. c is inserted last but is the oldest, so it
    // comes first. b and a share a time and b is inserted first, so a before b shows that ties go
    // by id and not by insertion. The array and number payloads show that a payload need not be an
    // object to be listed.
    exec("INSERT INTO confirmation_requests (id, source_type, source_id, kind, title, summary, payload_json, created_at) "
         "VALUES ('b', 's', 's', 'k', 't', '', '{}', '2026-01-01 00:00:00'), ('a', 's', 's', 'k', 't', '', '[]', "
         "'2026-01-01 00:00:00'), ('c', 's', 's', 'k', 't', '', '1', '2025-01-01 00:00:00')");
    auto listed = run(runtime, g::list_pending_confirmations(*engine));
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].id, "c");
    EXPECT_EQ((*listed)[1].id, "a");
    EXPECT_EQ((*listed)[2].id, "b");
    // A request whose payload does not read is left out of the list alone, and logged; resolving it
    // is refused in the program's words, never the parser's.
    CaptureLog log;
    exec("UPDATE confirmation_requests SET payload_json = 'not json' WHERE id = 'a'");
    auto kept = run(runtime, g::list_pending_confirmations(*engine));
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_EQ(kept->size(), 2u);
    EXPECT_EQ((*kept)[0].id, "c");
    EXPECT_EQ((*kept)[1].id, "b");
    auto refused = run(runtime, g::resolve_confirmation(*engine, "a", g::ConfirmationResolveDecision::Approved, std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "确认请求的 payload JSON 已损坏");
    // The refusal comes before any change, so the request with the damaged payload is still
    // pending afterwards.
    EXPECT_EQ(text("SELECT status FROM confirmation_requests WHERE id = 'a'"), "pending");
    bool left_out = false;
    // The key is looked up with count before at, because at throws on an event that has no such
    // field. One matching event is enough, and others under the same target do not disturb the
    // check.
    for (auto const& event : log.with_target("tarvex::goal"))
        left_out = left_out || (event.fields.count("row") && event.fields.at("row") == "a" &&
                                event.fields.at("list") == "pending confirmations");
    EXPECT_TRUE(left_out);
}

} // namespace
} // namespace tarvex::testing
