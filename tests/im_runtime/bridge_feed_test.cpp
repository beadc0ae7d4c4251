// The event feed: numbering, the session filter, the store's limit and its gap bookkeeping, lag
// marks, and the long poll's wake-up.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "im_runtime/bridge/bridge_router.hpp"
#include "im_runtime/bridge/bridge_state.hpp"
#include "support/temp_database.hpp"
#include "support/time_net.hpp"

namespace tarvex::im_runtime {
namespace {

using nlohmann::json;

// Records events straight into an ImBridgeState and reads them back through the store, the cursor
// reply and the long poll. record_bridge_event draws the next number from the shared sequence,
// stores the message, frees a prompt when its run settles and wakes waiting polls. The constructor
// registers s1 as a bridge session, because messages for unregistered sessions are dropped. The
// prompt table matters to the feed as well, since lag marks are made for the runs it holds.
class BridgeFeed : public ::testing::Test {
protected:
    BridgeFeed() { state.modes.insert_default("s1"); }

    // The default event is a JSON null, which leaves the member out altogether; likewise, no
    // execution means no executionId member.
    static json message(std::string session, std::optional<std::string> execution = std::nullopt, json event = {})
    {
        json value = {{"sessionId", std::move(session)}};
        if (execution)
            value["executionId"] = *execution;
        if (!event.is_null())
            value["event"] = std::move(event);
        return value;
    }
    // The position is exclusive: after(0) returns everything from number 1 on. It reads the store
    // without taking store_mutex, so call it only while no other thread is recording.
    std::vector<BridgeEvent> after(std::uint64_t position, std::optional<std::string> execution = std::nullopt)
    {
        return state.store.records_after("s1", execution, position);
    }

    // Declared before state, which is built on it and must be destroyed first.
    Runtime runtime{2, 2};
    ImBridgeState state{runtime, {}};
};

TEST_F(BridgeFeed, NumbersOnlyMessagesOfBridgeSessions)
{
    EXPECT_EQ(bridge_cursor_reply(state, "s1").value(), json({{"cursor", 0}}));
    record_bridge_event(state, message("s1", "e1"), "agent");
    EXPECT_EQ(state.sequence.load(), 1u);
    // Dropped without drawing a number: no string session, a desktop session's event.
    record_bridge_event(state, json{{"sessionId", 5}}, "agent");
    record_bridge_event(state, json{{"executionId", "e1"}}, "agent");
    record_bridge_event(state, message("desktop-session", "e1"), "agent");
    // The three dropped messages left no hole: this one gets number 2, directly after the first.
    record_bridge_event(state, message("s1"), "permission");
    auto records = after(0);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].sequence, 1u);
    EXPECT_EQ(records[0].execution_id, "e1");
    EXPECT_EQ(records[1].sequence, 2u);
    EXPECT_EQ(records[1].source, "permission");
    EXPECT_FALSE(records[1].execution_id);
    EXPECT_EQ(bridge_cursor_reply(state, "s1").value(), json({{"cursor", 2}}));
    // Only this process's bridge sessions have a cursor.
    EXPECT_EQ(bridge_cursor_reply(state, "desktop-session").error().message(), "im_acp_session_not_found");
    // At 129 characters the id fails the length rule before any lookup, hence a different code
    // from the unknown session above.
    EXPECT_EQ(bridge_cursor_reply(state, std::string(129, 's')).error().message(), "im_acp_session_invalid");
    // An execution filter never returns records without one.
    EXPECT_EQ(after(0, "e1").size(), 1u);
}

TEST_F(BridgeFeed, EvictionPastTheLimitReportsAGapPerSessionAndExecution)
{
    // Registered so that its events are stored; the limit is shared by all sessions, so s2 can
    // push out the records of s1.
    state.modes.insert_default("s2");
    record_bridge_event(state, message("s1", "e1"), "agent"); // 1, evicted later
    record_bridge_event(state, message("s1"), "agent");       // 2, evicted later
    // With two records already there, this makes limit + 2 in total, so exactly numbers 1 and 2
    // are evicted.
    for (std::size_t i = 0; i < bridge_event_store_limit; ++i)
        record_bridge_event(state, message("s2"), "agent");
    EXPECT_EQ(state.store.size(), bridge_event_store_limit);
    EXPECT_TRUE(after(0).empty());
    // A gap means that a record after the given position was evicted. The highest one lost for s1
    // is 2, so positions 0 and 1 have a gap and position 2 has none.
    EXPECT_TRUE(state.store.has_gap("s1", std::nullopt, 0));
    EXPECT_TRUE(state.store.has_gap("s1", std::nullopt, 1));
    EXPECT_FALSE(state.store.has_gap("s1", std::nullopt, 2));
    // With an execution id only its own watermark counts.
    EXPECT_TRUE(state.store.has_gap("s1", std::string("e1"), 0));
    // The last record lost for e1 is number 1, so a reader already at 1 missed nothing, although
    // the session as a whole lost number 2.
    EXPECT_FALSE(state.store.has_gap("s1", std::string("e1"), 1));
    EXPECT_FALSE(state.store.has_gap("s1", std::string("e2"), 0));
    EXPECT_FALSE(state.store.has_gap("s2", std::nullopt, 0));
}

TEST_F(BridgeFeed, SettledNotesTheRunAndLagMarksCoverPromptsInProgress)
{
    // A lag with no prompt in progress draws nothing.
    mark_bridge_lag(state);
    EXPECT_EQ(state.sequence.load(), 0u);

    ASSERT_TRUE(state.prompts.reserve("s1", "r1"));
    ASSERT_EQ(state.prompts.record_run("s1", "r1", "e1"), RecordRun::Recorded);
    // The mark draws number 1 and raises the watermark of both the session and its run, so readers
    // at position 0 see a gap and those at 1 do not.
    mark_bridge_lag(state);
    EXPECT_EQ(state.sequence.load(), 1u);
    EXPECT_TRUE(state.store.has_gap("s1", std::nullopt, 0));
    EXPECT_TRUE(state.store.has_gap("s1", std::string("e1"), 0));
    EXPECT_FALSE(state.store.has_gap("s1", std::string("e1"), 1));

    json settled = {{"kind", "settled"}};
    // From the permission channel, or without an execution id, the same event frees nothing.
    record_bridge_event(state, message("s1", "e1", settled), "permission");
    record_bridge_event(state, message("s1", std::nullopt, settled), "agent");
    EXPECT_EQ(state.prompts.current_run("s1"), "e1");
    record_bridge_event(state, message("s1", "e1", settled), "agent");
    EXPECT_FALSE(state.prompts.current_run("s1"));
    // The settled event freed the session, so a new reservation is accepted.
    EXPECT_TRUE(state.prompts.reserve("s1", "r2"));
}

TEST_F(BridgeFeed, ActivePromptTableTransitions)
{
    auto& table = state.prompts;
    ASSERT_TRUE(table.reserve("s1", "r1"));
    // A session holds one reservation at a time; the second is refused and r1 stays current.
    EXPECT_FALSE(table.reserve("s1", "r2"));
    EXPECT_TRUE(table.is_current("s1", "r1"));
    // A run that settles before it is recorded leaves with its record.
    table.note_run_finished("s1", "e1");
    // The early finish is remembered until the run is recorded. The caller learns that the run is
    // over and the entry is gone, so r3 can be reserved next.
    EXPECT_EQ(table.record_run("s1", "r1", "e1"), RecordRun::AlreadyFinished);
    EXPECT_TRUE(table.active_runs().empty());
    // A withdrawn reservation loses its run.
    ASSERT_TRUE(table.reserve("s1", "r3"));
    EXPECT_TRUE(table.withdraw_unstarted("s1"));
    EXPECT_EQ(table.record_run("s1", "r3", "e3"), RecordRun::Lost);
    // A release of another reservation or another run changes nothing.
    ASSERT_TRUE(table.reserve("s1", "r4"));
    table.release_reservation("s1", "r3");
    EXPECT_TRUE(table.is_current("s1", "r4"));
    ASSERT_EQ(table.record_run("s1", "r4", "e4"), RecordRun::Recorded);
    // Once a run is recorded the reservation counts as started, and withdrawing it is refused; it
    // ends through release_run instead.
    EXPECT_FALSE(table.withdraw_unstarted("s1"));
    table.release_run("s1", "e5");
    EXPECT_EQ(table.current_run("s1"), "e4");
    table.release_run("s1", "e4");
    EXPECT_TRUE(table.active_runs().empty());
}

class BridgePoll : public BridgeFeed {
protected:
    // Runs the poll on the runtime's own threads, so the test can record events while it waits.
    // The coroutine refers to the fixture's state, so collect the result before the test ends.
    std::future<Result<json>> poll(EventsRequest request)
    {
        return asio::co_spawn(runtime.io(), poll_bridge_events(state, std::move(request)), asio::use_future);
    }
};

TEST_F(BridgePoll, AnswersAtOnceWakesOnARecordAndOtherwiseWaitsItsBound)
{
    record_bridge_event(state, message("s1", "e1"), "agent");
    auto ready = poll({"s1", std::nullopt, 0}).get();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->dump(), R"({"cursor":1,"events":[{"cursor":1,"payload":{"executionId":"e1","sessionId":"s1"},"source":"agent"}],"gap":false})");

    // Far longer than the five-second limits below, so an answer within them comes from the
    // wake-up and not from the wait running out.
    state.events_wait = std::chrono::seconds(20);
    auto started = std::chrono::steady_clock::now();
    auto waiting = poll({"s1", std::nullopt, 1});
    // Position 1 already covers the only record, so the poll must still be waiting after 200 ms.
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    record_bridge_event(state, message("s1", "e2"), "agent");
    ASSERT_EQ(waiting.wait_for(tarvex::test::time_net(std::chrono::seconds(5))), std::future_status::ready);
    auto woken = waiting.get();
    ASSERT_TRUE(woken);
    EXPECT_EQ((*woken)["cursor"], 2);
    EXPECT_EQ((*woken)["events"].size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(std::chrono::seconds(5)));

    state.events_wait = std::chrono::milliseconds(300);
    // Records 1 and 2 belong to e1 and e2, so the filter e9 matches nothing. The poll waits out
    // its 300 ms and answers with an empty list, not an error.
    auto idle = poll({"s1", std::string("e9"), 2}).get();
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->dump(), R"({"cursor":2,"events":[],"gap":false})");
    EXPECT_EQ(poll({"unknown", std::nullopt, 0}).get().error().message(), "im_acp_session_not_found");
}

} // namespace
} // namespace tarvex::im_runtime
