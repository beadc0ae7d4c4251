// The projection of runtime events fed from a fake event source into a real database, and the
// settlement of runs.

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_runtime/run_projection.hpp"
#include "agent_runtime/run_settlement.hpp"
#include "core/channel.hpp"
#include "core/freed_memory.hpp"
#include "run_fixture.hpp"
#include "support/processes.hpp"

namespace tarvex::agent_runtime::test {
namespace {

namespace asio = boost::asio;

class RunProjection : public RunFixture {
protected:
    void SetUp() override
    {
        RunFixture::SetUp();
        context_.emplace(context());
        projection = std::make_unique<RunEventProjection>(*context_, key, launch);
    }
    Result<void> feed(std::string const& execution_id, json payload)
    {
        auto made = event(execution_id, std::move(payload));
        // A row names the cut lines' types beside its notice; the reader keeps them off the payload.
        if (auto cut = made.payload.find("cutTypes"); cut != made.payload.end()) {
            // "TYPE" or "TYPE/UPDATE TYPE"; an empty text for a head that told nothing.
            for (auto const& told : cut->get<std::vector<std::string>>()) {
                SkippedFrameLabel label;
                auto const slash = told.find('/');
                if (!told.empty())
                    label.type = told.substr(0, slash);
                if (slash != std::string::npos)
                    label.update_type = told.substr(slash + 1);
                made.skipped_frames.push_back(std::move(label));
            }
            made.payload.erase(cut);
        }
        return run(runtime, projection->project(std::move(made)));
    }
    void feed_all(std::string const& execution_id, std::vector<json> payloads)
    {
        for (auto& payload : payloads) {
            auto fed = feed(execution_id, payload);
            EXPECT_TRUE(fed) << payload.dump() << (fed ? "" : format_app_error(fed.error()));
        }
    }
    // What a cancel does before it asks for the abort: the active run is marked "cancelling".
    void take_stop(std::string const& execution_id)
    {
        run(runtime, [&]() -> asio::awaitable<void> {
            auto guard = co_await runs.lock().lock();
            auto found = runs.map().find(execution_id);
            if (guard && found != runs.map().end() && is_unsettled_run_status(found->second.summary.status))
                found->second.summary.status = "cancelling";
        }());
    }
    static json text_delta(std::string text)
    {
        return json{{"type", "message_update"}, {"assistantMessageEvent", {{"type", "text_delta"}, {"delta", text}}}};
    }
    static json assistant_end(json message)
    {
        message["role"] = "assistant";
        return json{{"type", "message_end"}, {"message", message}};
    }

    // The service's events of one level: the callers warn, a refused settlement logs an error.
    std::vector<tarvex::testing::CapturedEvent> logged_at(log::Level level) const
    {
        std::vector<tarvex::testing::CapturedEvent> found;
        for (auto& one : log.with_target(std::string(service_log_target)))
            if (one.level == level)
                found.push_back(std::move(one));
        return found;
    }

    std::optional<RunContext> context_;
    std::unique_ptr<RunEventProjection> projection;
};

TEST_F(RunProjection, MainRoadSettlesIntoTheRowsAndTheFrontEnd)
{
    start_run("run-1");
    feed_all("run-1", {
                          json{{"type", "agent_start"}},
                          json{{"type", "message_update"},
                               {"assistantMessageEvent", {{"type", "thinking_delta"}, {"delta", "hmm"}}}},
                          text_delta("Hello "),
                          text_delta("world"),
                          json{{"type", "tool_execution_start"}, {"toolCallId", "t1"}, {"toolName", "read"}},
                          json{{"type", "tool_execution_end"}, {"toolCallId", "t1"}, {"toolName", "read"}},
                          json{{"type", "thinking_level_changed"}},
                      });
    auto before_end = record("run-1");
    EXPECT_EQ(before_end.assistant_text, "Hello world");
    EXPECT_EQ(before_end.thinking_delta_count, 1U);
    EXPECT_EQ(before_end.summary.tool_call_count, 1U);
    EXPECT_TRUE(before_end.liveness.active_tool_calls.empty());

    feed_all("run-1", {
                          assistant_end({{"content", json::array({json{{"type", "text"}, {"text", "Hello world"}}})},
                                         {"usage", {{"input", 10}, {"output", 5}}},
                                         {"stopReason", "stop"}}),
                          json{{"type", "agent_end"},
                               {"messages", json::array({json{{"role", "assistant"}, {"content", "Hello world"},
                                                              {"stopReason", "stop"}}})}},
                          json{{"type", "agent_settled"}},
                      });

    auto settled = record("run-1");
    EXPECT_EQ(settled.summary.status, "completed");
    EXPECT_EQ(settled.summary.stop_reason, "stop");
    EXPECT_EQ(settled.summary.usage, (AgentRunUsage{10, 5, 15, 0, 0, 1}));
    EXPECT_FALSE(settled.summary.fault);

    // Streamed deltas never reach the row; "message_update" events were numbers 2 to 4.
    EXPECT_EQ(value("SELECT first_event_sequence FROM agent_runs WHERE id = 'run-1'"), "1");
    EXPECT_EQ(value("SELECT last_event_sequence FROM agent_runs WHERE id = 'run-1'"), "10");
    EXPECT_EQ(value("SELECT status FROM agent_runs WHERE id = 'run-1'"), "settled");
    EXPECT_EQ(value("SELECT json_extract(usage_json, '$.totalTokens') FROM agent_runs WHERE id = 'run-1'"), "15");
    EXPECT_EQ(value("SELECT status FROM agent_sessions WHERE id = ?", {agent_session_id}), "ready");
    EXPECT_EQ(value("SELECT content FROM chat_messages WHERE id = 'run-1-assistant'"), "Hello world");
    auto metadata = json::parse(*value("SELECT metadata FROM chat_messages WHERE id = 'run-1-assistant'"));
    EXPECT_EQ(metadata.size(), 6U);
    EXPECT_EQ(metadata.at("runtimeVersion"), "0.82.1");
    EXPECT_EQ(metadata.at("agentRunSummary").at("status"), "completed");
    EXPECT_EQ(*value("SELECT token_usage FROM chat_messages WHERE id = 'run-1-assistant'"),
              R"({"cacheReadTokens":0,"cacheWriteTokens":0,"inputTokens":10,"modelCallCount":1,)"
              R"("outputTokens":5,"totalTokens":15})");

    auto events = emitted(agent_event_name);
    ASSERT_EQ(events.size(), 9U); // all but thinking_level_changed and agent_settled, plus "settled"
    std::uint64_t previous = 0;
    for (auto const& one : events) {
        EXPECT_GT(one.payload.at("sequence").get<std::uint64_t>(), previous);
        previous = one.payload.at("sequence").get<std::uint64_t>();
        EXPECT_EQ(one.payload.at("executionId"), "run-1");
        EXPECT_EQ(one.payload.at("requestId"), "run-1");
    }
    EXPECT_EQ(events[1].payload.dump(),
              R"({"emittedAt":"2026-01-01T00:00:02+00:00","event":{"deltaType":"thinking_delta","kind":"thinking",)"
              R"("phase":"update","sourceType":"message_update","text":"hmm"},"eventId":"ev-2","executionId":"run-1",)"
              R"("requestId":"run-1","sequence":2,"sessionId":"chat-1","version":"agent.event.v1"})");
    auto const& last = events.back().payload;
    EXPECT_EQ(last.at("event").at("kind"), "settled");
    EXPECT_EQ(last.at("event").at("status"), "completed");
    EXPECT_FALSE(last.at("event").contains("phase"));
    EXPECT_EQ(last.at("sequence"), 10000 + 1 + 1); // one message, one tool call
    EXPECT_EQ(last.at("emittedAt"), settled.summary.settled_at);
}

TEST_F(RunProjection, SettlesOnTheFinalEventWhateverThePlanPhase)
{
    start_run("run-1");
    json const plan = {{"version", 1},         {"planId", "p"},  {"goal", "g"}, {"source", "model"},
                       {"phase", "executing"}, {"steps", json::array()}};
    feed_all("run-1", {json{{"type", "entry_appended"},
                            {"entry", {{"id", "e1"}, {"customType", "tarvex-plan-event"}, {"data", plan}}}}});
    EXPECT_EQ(record("run-1").plan_phase, "executing");
    feed_all("run-1", {json{{"type", "agent_settled"}}});
    EXPECT_EQ(record("run-1").summary.status, "completed");
    EXPECT_EQ(emitted(agent_event_name).back().payload.at("event").at("kind"), "settled");
}

TEST_F(RunProjection, ATurnWhoseAssistantMessageEndedInAnErrorSettlesFailedWithoutAnAgentEnd)
{
    start_run("run-1");
    feed_all("run-1", {assistant_end({{"content", "partial"}, {"stopReason", "toolUse"}}),
                       assistant_end({{"content", ""}, {"stopReason", "error"}, {"errorMessage", "HTTP 429"}}),
                       json{{"type", "agent_settled"}}});
    auto settled = record("run-1");
    EXPECT_EQ(settled.summary.status, "failed");
    EXPECT_EQ(settled.summary.stop_reason, "error");
    EXPECT_EQ(settled.error_category, "rate_limited");

    // Only an error is taken from a message: an abort is told by the cancel that settles the run.
    start_run("run-2");
    feed_all("run-2", {assistant_end({{"content", ""}, {"stopReason", "aborted"}, {"errorMessage", "aborted"}}),
                       json{{"type", "agent_settled"}}});
    EXPECT_EQ(record("run-2").summary.status, "completed");
    EXPECT_EQ(record("run-2").error_category, std::nullopt);
}

TEST_F(RunProjection, FinalAssistantMessageSetsStopReasonAndCategory)
{
    start_run("run-1");
    auto end_with = [](json assistant) {
        assistant["role"] = "assistant";
        return json{{"type", "agent_end"},
                    {"messages", json::array({assistant, json{{"role", "user"}, {"content", "later"}}})}};
    };
    feed_all("run-1", {end_with({{"content", "partial"}, {"stopReason", "error"}, {"errorMessage", "401 and 429"}})});
    auto first = record("run-1");
    EXPECT_EQ(first.assistant_text, "partial");
    EXPECT_EQ(first.runtime_stop_reason, "error");
    EXPECT_EQ(first.error_category, "authentication");

    feed_all("run-1", {end_with({{"content", ""}, {"errorMessage", "HTTP 429"}})});
    auto second = record("run-1");
    EXPECT_EQ(second.assistant_text, "partial");
    EXPECT_EQ(second.runtime_stop_reason, std::nullopt);
    EXPECT_EQ(second.error_category, "rate_limited");

    // The runtime's text for a cancelled turn is no provider error: a cancel whose settlement
    // came after this event would otherwise store the run as "provider_error".
    feed_all("run-1", {end_with({{"content", ""}, {"stopReason", "aborted"}, {"errorMessage", "Request was aborted"}})});
    auto third = record("run-1");
    EXPECT_EQ(third.runtime_stop_reason, "aborted");
    EXPECT_EQ(third.error_category, std::nullopt);
}

TEST_F(RunProjection, AssistantTextFollowsDeltasThenTheWholeMessage)
{
    start_run("run-1");
    feed_all("run-1", {text_delta("a"), text_delta("b"), assistant_end({{"content", ""}})});
    EXPECT_EQ(record("run-1").assistant_text, "ab");
    feed_all("run-1", {assistant_end({{"content", "whole"}}),
                       json{{"type", "message_end"}, {"message", {{"role", "user"}, {"content", "q"}}}}});
    auto run = record("run-1");
    EXPECT_EQ(run.assistant_text, "whole");
    EXPECT_EQ(run.summary.message_count, 3U);
    EXPECT_FALSE(run.summary.usage); // none of the messages reported usage
}

// A look-up of a run (a turn's start and end, an appended entry, the settlement's sequence)
// copies its record without the streamed text, which stays whole in the table: a long reply is
// not held once more for each of them. Settled, the text is the stored message, and the record
// keeps none.
TEST_F(RunProjection, LookUpsCopyTheRecordWithoutItsTextAndLeaveTheTextInTheTable)
{
    start_run("run-1");
    std::string const text(1 << 20, 't');
    feed_all("run-1", {text_delta(text), json{{"type", "agent_start"}}, json{{"type", "agent_end"}, {"messages", json::array()}},
                       json{{"type", "entry_appended"}, {"entry", {{"id", "e1"}, {"message", {{"role", "assistant"}}}}}}});
    auto copy = run(runtime, runs.find("run-1"));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->assistant_text.size(), 0U);
    EXPECT_EQ(copy->summary.status, "running");
    EXPECT_EQ(copy->assistant_message_id, "run-1-assistant");
    EXPECT_TRUE(record("run-1").assistant_text == text);
    feed("run-1", json{{"type", "agent_settled"}});
    EXPECT_EQ(record("run-1").assistant_text.size(), 0U);
    EXPECT_EQ(value("SELECT length(content) FROM chat_messages WHERE id = 'run-1-assistant'"), std::to_string(text.size()));
}

// What queued up while the consumer was busy is taken at once: text deltas of one run that
// follow each other reach the page as one event (the last one's envelope) and the run's text as
// one append, every byte in order, and so do thinking deltas; any other event, another run's
// delta, a delta of the other kind or a merged text past its bound starts a new one.
TEST_F(RunProjection, QueuedDeltasOfARunReachThePageAsOneEventInOrder)
{
    start_run("run-1");
    start_run("run-2");
    std::string const long_piece(150 << 10, 'l');
    auto thinking = json{{"type", "message_update"}, {"assistantMessageEvent", {{"type", "thinking_delta"}, {"delta", "t"}}}};
    std::vector<std::pair<std::string, json>> const queued = {
        {"run-1", text_delta("a")}, {"run-1", text_delta("b")}, {"run-2", text_delta("c")},
        {"run-1", thinking},        {"run-1", thinking},        {"run-1", text_delta("d")}, {"run-1", text_delta("e")},
        {"run-1", assistant_end({{"content", ""}})},            {"run-1", text_delta("f")},
        {"run-2", text_delta(long_piece)}, {"run-2", text_delta(long_piece)}, {"run-2", text_delta(long_piece)},
        {"run-2", thinking},        {"run-1", thinking},
    };
    auto [sender, receiver] = make_channel<RuntimeEvent>(runtime, 0);
    for (auto const& [execution_id, payload] : queued)
        ASSERT_TRUE(sender.try_send(event(execution_id, payload)));
    sender.close();
    run(runtime, project_runtime_events(*projection, receiver));

    struct PageEvent {
        std::string execution_id;
        std::string delta_type;
        std::size_t text_bytes;
        std::uint64_t sequence;
        bool operator==(PageEvent const&) const = default;
    };
    std::vector<PageEvent> seen;
    for (auto const& one : emitted(agent_event_name)) {
        auto const& projected = one.payload.at("event");
        seen.push_back({one.payload.at("executionId"), projected.at("deltaType"),
                        projected.at("text").get_ref<std::string const&>().size(), one.payload.at("sequence")});
        EXPECT_EQ(one.payload.at("eventId"), "ev-" + std::to_string(seen.back().sequence)) << "the last one's envelope";
    }
    std::size_t const merged = 2 * long_piece.size();
    EXPECT_EQ(seen, (std::vector<PageEvent>{{"run-1", "text_delta", 2, 2}, {"run-2", "text_delta", 1, 3},
                                            {"run-1", "thinking_delta", 2, 5}, {"run-1", "text_delta", 2, 7},
                                            {"run-1", "done", 0, 8}, {"run-1", "text_delta", 1, 9},
                                            {"run-2", "text_delta", merged, 11}, {"run-2", "text_delta", long_piece.size(), 12},
                                            {"run-2", "thinking_delta", 1, 13}, {"run-1", "thinking_delta", 1, 14}}));
    EXPECT_EQ(record("run-1").assistant_text, "abdef");
    EXPECT_EQ(record("run-1").thinking_delta_count, 2U);
    EXPECT_EQ(record("run-2").assistant_text, "c" + long_piece + long_piece + long_piece);
}

// A long stream of thinking costs the page as few events as a text stream of its size.
TEST_F(RunProjection, AQueuedStreamOfEitherKindReachesThePageInFewEvents)
{
    std::size_t const deltas = 2048;
    for (std::string const kind : {"text_delta", "thinking_delta"}) {
        SCOPED_TRACE(kind);
        auto const execution_id = "run-" + kind;
        start_run(execution_id);
        auto [sender, receiver] = make_channel<RuntimeEvent>(runtime, 0);
        for (std::size_t i = 0; i < deltas; ++i) {
            json update = {{"type", "message_update"},
                           {"assistantMessageEvent", {{"type", kind}, {"delta", std::string(1024, 'a' + i % 26)}}}};
            ASSERT_TRUE(sender.try_send(event(execution_id, std::move(update))));
        }
        sender.close();
        run(runtime, project_runtime_events(*projection, receiver));
        std::size_t events = 0;
        std::size_t bytes = 0;
        for (auto const& one : emitted(agent_event_name)) {
            if (one.payload.at("executionId") != execution_id)
                continue;
            ++events;
            bytes += one.payload.at("event").at("text").get_ref<std::string const&>().size();
        }
        EXPECT_EQ(bytes, deltas * 1024);
        EXPECT_LE(events, deltas * 1024 / (256 << 10) + 1);
    }
}

// An event goes once it is projected, and its memory with it: the tree of a large frame (an
// appended entry of many small parts here) is freed on the consumer's thread, where no job ends,
// and a piece made after it keeps it from merging into its arena's top, as other data would.
TEST_F(RunProjection, ALargeEventsMemoryGoesBackOnceItIsProjected)
{
    if (!tarvex::testing::malloc_is_the_c_librarys)
        GTEST_SKIP() << "the sanitizer's allocator, not malloc, holds what an event frees";
    start_run("run-1");
    return_freed_memory();
    auto const before = tarvex::testing::resident_bytes();
    auto [sender, receiver] = make_channel<RuntimeEvent>(runtime, 0);
    {
        json content = json::array();
        for (int i = 0; i < 200'000; ++i)
            content.push_back({{"type", "text"}, {"text", "a part of a long appended entry"}});
        ASSERT_TRUE(sender.try_send(event("run-1", {{"type", "entry_appended"},
                                                     {"entry", {{"id", "e1"}, {"message", {{"role", "assistant"}, {"content", std::move(content)}}}}}})));
    }
    auto const after_event = std::make_unique<std::array<char, 64>>();
    auto const built = tarvex::testing::resident_bytes();
    ASSERT_GT(built, before + (24 << 20)) << "the event was smaller than the test needs";
    sender.close();
    run(runtime, project_runtime_events(*projection, receiver));
    auto const projected = tarvex::testing::resident_bytes();
    EXPECT_LT(projected, before + (8 << 20)) << "resident " << before << " -> " << built << " -> " << projected;
    EXPECT_EQ(value("SELECT agent_entry_id FROM chat_messages WHERE id = 'run-1-assistant'"), "e1");
}

TEST_F(RunProjection, LinksAppendedEntries)
{
    start_run("run-1");
    auto entry = [](json body) { return json{{"type", "entry_appended"}, {"entry", body}}; };
    feed_all("run-1", {
                          entry({{"id", "e-user"}, {"message", {{"role", "user"}}}}),
                          entry({{"id", "e-assistant"}, {"data", {{"message", {{"role", "assistant"}}}}}}),
                          entry({{"id", "e-other"}, {"message", {{"role", "toolResult"}}}}),
                          entry({{"id", 5}}),
                      });
    feed_all("unknown-run", {entry({{"id", "e-lost"}, {"message", {{"role", "user"}}}})});
    EXPECT_EQ(value("SELECT agent_entry_id FROM chat_messages WHERE id = 'run-1-user'"), "e-user");
    EXPECT_EQ(value("SELECT agent_entry_id FROM chat_messages WHERE id = 'run-1-assistant'"), "e-assistant");
    EXPECT_EQ(value("SELECT agent_session_id FROM chat_messages WHERE id = 'run-1-assistant'"), agent_session_id);
    EXPECT_EQ(value("SELECT projection_cursor FROM agent_sessions"), "3");
    EXPECT_EQ(value("SELECT current_leaf_entry_id FROM agent_sessions"), "e-other");
}

TEST_F(RunProjection, ExtensionUiRequestsWaitOnlyWhenTheyAsk)
{
    start_run("run-1");
    feed_all("run-1", {
                          json{{"type", "extension_ui_request"}, {"id", "q1"}, {"method", "confirm"}, {"title", "ok?"}},
                          json{{"type", "extension_ui_request"}, {"id", "q2"}, {"method", "notify"}},
                          json{{"type", "extension_ui_request"}, {"id", "q3"}, {"method", "set_editor_text"}},
                      });
    auto stored = run(runtime, pending_ui.find("q1"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->process_key, key);
    EXPECT_EQ(stored->process_instance, launch);
    EXPECT_FALSE(run(runtime, pending_ui.find("q2")));
    EXPECT_FALSE(run(runtime, pending_ui.find("q3")));

    auto requests = emitted(extension_ui_request_event_name);
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[0].payload.at("version"), "agent.extension_ui.v1");
    EXPECT_EQ(requests[0].payload.at("extensionId"), "pi-extension");
    EXPECT_EQ(requests[0].payload.at("executionId"), "run-1");
    EXPECT_EQ(requests[0].payload.at("sessionId"), session_id);
    EXPECT_EQ(requests[2].payload.at("method"), "setEditorText");
    EXPECT_TRUE(emitted(agent_event_name).empty());

    auto missing_id = feed("run-1", json{{"type", "extension_ui_request"}, {"method", "confirm"}});
    ASSERT_FALSE(missing_id);
    EXPECT_EQ(missing_id.error().kind(), AppErrorKind::Validation);
    EXPECT_EQ(emitted(extension_ui_request_event_name).size(), 3U);

    // The process's events end: nobody can answer its requests any more.
    run(runtime, projection->process_exited());
    EXPECT_FALSE(run(runtime, pending_ui.find("q1")));
}

TEST_F(RunProjection, OversizedFrameWarnsAndTheRunGoesOn)
{
    start_run("run-1");
    json const truncated = {{"type", "frame_truncated"}, {"truncated", true}, {"maxFrameBytes", 8}, {"emittedAt", "t"}};
    feed_all("run-1", {truncated, text_delta("still here")});
    auto frames = emitted(frame_truncated_event_name);
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].payload, truncated);
    EXPECT_EQ(emitted(agent_event_name).size(), 1U);
    EXPECT_EQ(record("run-1").assistant_text, "still here");
    auto warnings = log.with_target(std::string(service_log_target));
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].fields.at("execution_id"), "run-1");
}

TEST_F(RunProjection, ARunWhoseAnswerEndedInASkippedFrameFailsWithTheTextSoFar)
{
    json const truncated = {{"type", "frame_truncated"}, {"truncated", true}, {"maxFrameBytes", 8}, {"emittedAt", "t"}};
    json const answer_start = {{"type", "message_start"}, {"message", {{"role", "assistant"}, {"content", ""}}}};
    json const tool_end = {{"type", "tool_execution_end"}, {"toolCallId", "t1"}, {"toolName", "read"}};
    auto cut = [&truncated](std::vector<std::string> types) {
        auto notice = truncated;
        notice["cutTypes"] = types;
        return notice;
    };
    // An end as the host writes it for a message whose text came whole as deltas.
    auto streamed_end = assistant_end({{"content", json::array({{{"type", "text"}, {"text", ""}}})}, {"stopReason", "stop"}});
    struct Case {
        std::string name;
        std::vector<json> events;
        std::string status;
        std::optional<std::string> stop_reason;
        std::optional<std::string> fault;
        std::string text;
    };
    std::vector<Case> const cases = {
        // The answer's end (and the runtime's end with it) never arrived.
        {"answer-cut", {answer_start, text_delta("Hello "), truncated}, "failed", "frame_truncated", "TVX-AGENT-3102",
         "Hello "},
        {"answer-cut-before-any-text", {answer_start, truncated}, "failed", "frame_truncated", "TVX-AGENT-3102", ""},
        // Skipped deltas whose message still ended: the whole answer came with its end.
        {"deltas-cut", {answer_start, truncated, assistant_end({{"content", "whole"}})}, "completed", std::nullopt,
         std::nullopt, "whole"},
        // A skipped tool result before the answer, and a skipped runtime end after it.
        {"other-frames-cut",
         {truncated, tool_end, answer_start, text_delta("done"), assistant_end({{"content", "done"}}), truncated},
         "completed", std::nullopt, std::nullopt, "done"},
        // An earlier message cut, then a later answer whole.
        {"earlier-message-cut", {answer_start, truncated, answer_start, assistant_end({{"content", "later"}})},
         "completed", std::nullopt, std::nullopt, "later"},
        // Every delta arrived; only the frames that close the answer were cut: the deltas are the
        // answer, in one feed or in several.
        {"closing-frames-cut",
         {answer_start, text_delta("Hello "), text_delta("world"), cut({"message_update/text_end", "message_end"}),
          cut({"turn_end", "agent_end"})},
         "completed", std::nullopt, std::nullopt, "Hello world"},
        {"thinking-cut", {answer_start, cut({"message_update/thinking_delta"}), text_delta("said"), streamed_end},
         "completed", std::nullopt, std::nullopt, "said"},
        {"entry-and-end-cut-in-one-feed", {answer_start, text_delta("long"), cut({"entry_appended", "message_end", "turn_end"})},
         "completed", std::nullopt, std::nullopt, "long"},
        // A cut delta, or a line whose type the head did not tell, may have held the answer's text.
        {"delta-then-end-cut", {answer_start, text_delta("a"), cut({"message_update/text_delta", "message_end"})}, "failed",
         "frame_truncated", "TVX-AGENT-3102", "a"},
        {"untold-update-cut", {answer_start, text_delta("a"), cut({"message_update"}), cut({"message_end"})}, "failed",
         "frame_truncated", "TVX-AGENT-3102", "a"},
        {"untold-cut", {answer_start, text_delta("a"), cut({""})}, "failed", "frame_truncated", "TVX-AGENT-3102", "a"},
        // Ends that come without the streamed text: the run's text is its last answer's, as when
        // each end carries it; a later message without text keeps the one before.
        {"ends-without-text",
         {answer_start, text_delta("first "), streamed_end, tool_end, answer_start, text_delta("second"), streamed_end},
         "completed", std::nullopt, std::nullopt, "second"},
        {"last-message-without-text", {answer_start, text_delta("first"), streamed_end, answer_start, streamed_end},
         "completed", std::nullopt, std::nullopt, "first"},
    };
    for (auto const& one : cases) {
        start_run(one.name);
        auto events = one.events;
        events.push_back(json{{"type", "agent_settled"}});
        feed_all(one.name, events);
        auto const settled = record(one.name);
        EXPECT_EQ(settled.summary.status, one.status) << one.name;
        EXPECT_EQ(settled.summary.stop_reason, one.stop_reason) << one.name;
        EXPECT_EQ(settled.summary.fault ? std::optional(std::string(desktop_error_code_text(settled.summary.fault->code)))
                                        : std::nullopt,
                  one.fault)
            << one.name;
        EXPECT_EQ(value("SELECT content FROM chat_messages WHERE id = ?", {one.name + "-assistant"}), one.text)
            << one.name;
        EXPECT_EQ(value("SELECT json_extract(metadata, '$.fault.code') FROM chat_messages WHERE id = ?",
                        {one.name + "-assistant"}),
                  one.fault)
            << one.name;
    }
}

// What a settled run's turn still sends is recorded on its row, but changes nothing of the run and
// never reaches the page: the page shows what the store keeps.
TEST_F(RunProjection, SettledRunsStillGetSequencesButNoChangesAndNoPageEvents)
{
    start_run("run-1");
    feed_all("run-1", {json{{"type", "agent_settled"}}});
    auto const settled = record("run-1");
    feed_all("run-1", {text_delta("late"), json{{"type", "tool_execution_start"}, {"toolCallId", "t"}},
                       json{{"type", "turn_end"}}});
    auto after = record("run-1");
    EXPECT_EQ(after.assistant_text, settled.assistant_text);
    EXPECT_EQ(after.summary.tool_call_count, 0U);
    EXPECT_EQ(after.liveness.last_event_at, settled.liveness.last_event_at);
    EXPECT_EQ(value("SELECT last_event_sequence FROM agent_runs WHERE id = 'run-1'"), "4");
    EXPECT_EQ(emitted(agent_event_name).size(), 1U); // the settled one alone
}

// The end of a launch settles every run still open on it, a Stop taken ("cancelling") too, with
// its text so far; a run that a later launch took, or whose start has yet to deliver it, is not
// its to settle.
TEST_F(RunProjection, ProcessExitSettlesEveryRunItsLaunchLeavesOpen)
{
    struct Row {
        char const* name;
        std::string status;             // when the process ended
        std::uint64_t taken_by;         // the launch that took its prompt, 0 for none yet
        char const* stop_reason;        // the exit's
        char const* settled;            // none: left as it was
        char const* stored_stop_reason;
        char const* code;               // the fault's, empty for none
    };
    Row const rows[] = {
        {"running", "running", launch, "unexpected_exit", "failed", "unexpected_exit", "TVX-AGENT-3103"},
        {"queued", "queued", launch, "unexpected_exit", "failed", "unexpected_exit", "TVX-AGENT-3103"},
        {"taken by an earlier launch", "running", launch - 1, "unexpected_exit", "failed", "unexpected_exit", "TVX-AGENT-3103"},
        {"a Stop taken", "cancelling", launch, "unexpected_exit", "cancelled", "aborted", ""},
        {"a Stop whose abort was unanswered", "cancelling", launch, "forced_termination", "failed",
         "forced_termination", "TVX-AGENT-3103"},
        {"taken by a later launch", "running", launch + 1, "unexpected_exit", nullptr, nullptr, ""},
        {"its start still delivering it", "running", 0, "unexpected_exit", nullptr, nullptr, ""},
        {"settled already", "completed", launch, "unexpected_exit", nullptr, nullptr, ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::string const id = row.name;
        auto made = start_run(id, row.status == "completed" ? "running" : row.status);
        made.process_launch = row.taken_by;
        if (row.status == "completed")
            made.summary.status = "completed";
        run(runtime, runs.put(made));
        feed_all(id, {text_delta("so far")});
        auto const events_before = emitted(agent_event_name).size();
        run(runtime, projection->process_exited(row.stop_reason));
        auto after = record(id);
        if (!row.settled) {
            EXPECT_EQ(after.summary.status, row.status);
            EXPECT_EQ(emitted(agent_event_name).size(), events_before);
            continue;
        }
        EXPECT_EQ(after.summary.status, row.settled);
        EXPECT_EQ(after.summary.stop_reason, row.stored_stop_reason);
        if (*row.code == '\0')
            EXPECT_FALSE(after.summary.fault);
        else
            EXPECT_EQ(desktop_error_code_text(after.summary.fault->code), row.code);
        EXPECT_EQ(value("SELECT content FROM chat_messages WHERE id = ?", {id + "-assistant"}), "so far");
        EXPECT_EQ(emitted(agent_event_name).size(), events_before + 1) << "one settled event";
    }
    // Another process's runs, of another key, are not this end's either.
    auto other = start_run("other-process");
    other.process_key.working_directory = "/elsewhere";
    run(runtime, runs.put(other));
    run(runtime, projection->process_exited());
    EXPECT_EQ(record("other-process").summary.status, "running");
}

// The category the run's final message recorded outlives the process's end.
TEST_F(RunProjection, ProcessExitKeepsTheCategoryTheRunRecorded)
{
    start_run("running");
    feed_all("running", {text_delta("partial"),
                         json{{"type", "agent_end"},
                              {"messages", json::array({json{{"role", "assistant"}, {"errorMessage", "429"}}})}}});
    run(runtime, projection->process_exited());
    auto running = record("running");
    EXPECT_EQ(running.summary.status, "failed");
    EXPECT_EQ(running.summary.stop_reason, "unexpected_exit");
    EXPECT_EQ(desktop_error_code_text(running.summary.fault->code), "TVX-LLM-2201");
    EXPECT_EQ(value("SELECT error_category FROM agent_runs WHERE id = 'running'"), "rate_limited");
    EXPECT_EQ(value("SELECT content FROM chat_messages WHERE id = 'running-assistant'"), "partial");
}

TEST_F(RunProjection, ProcessExitWithTheWriterGoneWarnsPerRunAndStillSettlesThemFailed)
{
    start_run("a");
    start_run("b");
    RunContext closed{runtime, runs, pending_ui, hub, storage::WriteActorHandle{}};
    RunEventProjection cut_off(closed, key, launch);
    run(runtime, cut_off.process_exited());
    auto warnings = logged_at(log::Level::Warn);
    ASSERT_EQ(warnings.size(), 2U);
    EXPECT_EQ(logged_at(log::Level::Error).size(), 2U);
    EXPECT_EQ(warnings[0].message, "Pi process exit projection failed");
    EXPECT_EQ(warnings[0].fields.at("error_category"), "writeActorClosed");
    for (auto const* id : {"a", "b"}) {
        auto settled = record(id);
        EXPECT_EQ(settled.summary.status, "failed") << id;
        EXPECT_EQ(settled.summary.stop_reason, "storage_write_failed") << id;
        ASSERT_TRUE(settled.summary.fault) << id;
        EXPECT_EQ(desktop_error_code_text(settled.summary.fault->code), "TVX-STORAGE-4103") << id;
    }
    EXPECT_EQ(emitted(agent_event_name).size(), 2U);
    EXPECT_FALSE(run(runtime, find_active_run(runs, session_id)));
}

TEST_F(RunProjection, AFailedWriteSettlesTheRunFailedAtOnceAndIsLogged)
{
    start_run("run-1");
    feed_all("run-1", {text_delta("partial")});
    RunContext closed{runtime, runs, pending_ui, hub, storage::WriteActorHandle{}};
    std::vector<RuntimeProcessKey> ended;
    EndRuntimeProcess end_process = [&ended](RuntimeProcessKey ending) {
        ended.push_back(std::move(ending));
        return []() -> asio::awaitable<Result<void>> { co_return Result<void>{}; }();
    };
    RunEventProjection cut_off(closed, key, launch, {}, end_process);
    run(runtime, cut_off.project_and_log(event("run-1", json{{"type", "turn_start"}})));
    // The runtime's process is ended once, by the event that settled the run.
    run(runtime, cut_off.project_and_log(event("run-1", json{{"type", "turn_start"}})));
    EXPECT_EQ(ended, std::vector<RuntimeProcessKey>{key});
    auto warnings = logged_at(log::Level::Warn);
    ASSERT_EQ(warnings.size(), 2U);
    EXPECT_EQ(logged_at(log::Level::Error).size(), 1U);
    EXPECT_EQ(warnings[0].message, "Pi event projection failed");
    EXPECT_EQ(warnings[0].fields.at("error_category"), "writeActorClosed");
    // What came before the write stays done, and the run is over: announced failed with the
    // storage fault, and its session free for the next run.
    auto settled = record("run-1");
    EXPECT_EQ(settled.liveness.last_event_at, "2026-01-01T00:00:02+00:00");
    EXPECT_EQ(settled.summary.status, "failed");
    EXPECT_EQ(settled.assistant_text, "partial");
    auto events = emitted(agent_event_name);
    ASSERT_EQ(events.size(), 2U); // the delta, then the settlement
    auto const& announced = events.back().payload.at("event");
    EXPECT_EQ(announced.at("kind"), "settled");
    EXPECT_EQ(announced.at("status"), "failed");
    EXPECT_EQ(announced.at("summary").at("stopReason"), "storage_write_failed");
    EXPECT_EQ(announced.at("summary").at("fault").at("code"), "TVX-STORAGE-4103");
    EXPECT_FALSE(run(runtime, find_active_run(runs, session_id)));
    EXPECT_EQ(value("SELECT content FROM chat_messages WHERE id = 'run-1-user'"), "hi");
}

// ---- settlement ----

class RunSettlement : public RunFixture {
protected:
    Result<void> settle(std::string id, std::string outcome, std::optional<std::string> reason)
    {
        auto ctx = context();
        return run(runtime, settle_run(ctx, std::move(id), std::move(outcome), std::move(reason)));
    }
};

TEST(SettlementDecision, OutcomesOfTheCallers)
{
    struct Case {
        std::string outcome;
        std::optional<std::string> reason;
        std::optional<std::string> runtime_stop_reason;
        std::optional<std::string> recorded_category;
        std::string final_status;
        std::string table_status;
        std::optional<std::string> stop_reason;
        std::optional<std::string> category;
        std::optional<std::string_view> fault;
        bool stop_taken = false; // a cancel marked the run "cancelling" before this settlement
        bool timed_out = false;  // the watchdog marked the run timed out before this settlement
    };
    using S = std::optional<std::string>;
    std::vector<Case> const cases = {
        {"completed", {}, {}, {}, "completed", "settled", {}, {}, {}},
        {"failed", S("prompt_rejected"), {}, {}, "failed", "failed", S("prompt_rejected"), S("runtime_protocol"), "TVX-AGENT-3102"},
        {"failed", S("thinking_level_failed"), {}, {}, "failed", "failed", S("thinking_level_failed"), S("runtime_protocol"), "TVX-AGENT-3102"},
        {"failed", S("prompt_transport_failed"), {}, {}, "failed", "failed", S("prompt_transport_failed"), S("runtime_protocol"), "TVX-AGENT-3102"},
        {"cancelled", S("aborted"), {}, {}, "cancelled", "aborted", S("aborted"), S("cancelled"), {}},
        {"cancelled", S("forced_termination"), {}, {}, "failed", "failed", S("forced_termination"), S("forced_termination"), "TVX-AGENT-3103"},
        {"failed", S("run_timeout"), {}, {}, "failed", "failed", S("run_timeout"), {}, "TVX-LLM-2202"},
        {"failed", S("run_timeout_forced"), {}, {}, "failed", "failed", S("run_timeout_forced"), {}, "TVX-LLM-2202"},
        {"failed", S("unexpected_exit"), {}, {}, "failed", "failed", S("unexpected_exit"), S("unexpected_exit"), "TVX-AGENT-3103"},
        {"failed", S("frame_truncated"), {}, {}, "failed", "failed", S("frame_truncated"), S("runtime_protocol"), "TVX-AGENT-3102"},
        {"completed", {}, S("error"), S("rate_limited"), "failed", "failed", S("error"), S("rate_limited"), "TVX-LLM-2201"},
        {"completed", {}, S("error"), {}, "failed", "failed", S("error"), {}, "TVX-LLM-2202"},
        // The runtime's abort decides the status, and so the category too.
        {"completed", {}, S("aborted"), {}, "cancelled", "aborted", S("aborted"), S("cancelled"), {}},
        {"completed", {}, S("stop"), S("network"), "completed", "settled", S("stop"), S("network"), {}},
        {"failed", S("unexpected_exit"), {}, S("rate_limited"), "failed", "failed", S("unexpected_exit"), S("rate_limited"), "TVX-LLM-2201"},
        // A Stop ends the run whatever the provider reported before it, and so tells the category.
        {"cancelled", S("aborted"), S("error"), S("authentication"), "cancelled", "aborted", S("aborted"), S("cancelled"), {}},
        {"cancelled", S("forced_termination"), S("error"), S("provider_error"), "failed", "failed", S("forced_termination"), S("forced_termination"), "TVX-AGENT-3103"},
        {"failed", S("unexpected_exit"), S("stop"), {}, "failed", "failed", S("unexpected_exit"), S("unexpected_exit"), "TVX-AGENT-3103"},
        // A refused write outweighs what the provider reported.
        {"failed", S("storage_write_failed"), S("stop"), S("rate_limited"), "failed", "failed", S("storage_write_failed"), S("storage"), "TVX-STORAGE-4103"},
        // A Stop taken before the run settled decides it, whoever settles it and whatever the
        // turn's end said; only the cancel's forced end and a refused write say more.
        {"completed", {}, S("error"), S("network"), "cancelled", "aborted", S("aborted"), S("cancelled"), {}, true},
        {"completed", {}, S("stop"), {}, "cancelled", "aborted", S("aborted"), S("cancelled"), {}, true},
        {"failed", S("frame_truncated"), {}, {}, "cancelled", "aborted", S("aborted"), S("cancelled"), {}, true},
        {"cancelled", S("forced_termination"), S("error"), S("rate_limited"), "failed", "failed", S("forced_termination"), S("forced_termination"), "TVX-AGENT-3103", true},
        {"failed", S("storage_write_failed"), S("stop"), {}, "failed", "failed", S("storage_write_failed"), S("storage"), "TVX-STORAGE-4103", true},
        // A time-out taken before the run settled decides it too, whoever settles it: the end of
        // the turn its abort stopped, the end of the tree it had to end, or the watchdog.
        {"completed", {}, S("aborted"), {}, "failed", "failed", S("run_timeout"), {}, "TVX-LLM-2202", false, true},
        {"failed", S("unexpected_exit"), {}, {}, "failed", "failed", S("run_timeout"), {}, "TVX-LLM-2202", false, true},
        {"failed", S("forced_termination"), {}, {}, "failed", "failed", S("run_timeout_forced"), {}, "TVX-LLM-2202", false, true},
        {"failed", S("run_timeout_forced"), {}, {}, "failed", "failed", S("run_timeout_forced"), {}, "TVX-LLM-2202", false, true},
        {"failed", S("storage_write_failed"), S("stop"), {}, "failed", "failed", S("storage_write_failed"), S("storage"), "TVX-STORAGE-4103", false, true},
        // A Stop taken before it still decides.
        {"completed", {}, S("aborted"), {}, "cancelled", "aborted", S("aborted"), S("cancelled"), {}, true, true},
    };
    for (auto const& one : cases) {
        ActiveRun run;
        run.summary.status = one.stop_taken ? "cancelling" : "running";
        run.runtime_stop_reason = one.runtime_stop_reason;
        run.error_category = one.recorded_category;
        run.timed_out = one.timed_out;
        auto decided = decide_settlement(run, one.outcome, one.reason);
        auto label = one.outcome + "/" + one.reason.value_or("-") + "/" + one.runtime_stop_reason.value_or("-") +
                     (one.stop_taken ? "/cancelling" : "") + (one.timed_out ? "/timed out" : "");
        EXPECT_EQ(decided.final_status, one.final_status) << label;
        EXPECT_EQ(decided.table_status, one.table_status) << label;
        EXPECT_EQ(decided.stop_reason, one.stop_reason) << label;
        EXPECT_EQ(decided.error_category, one.category) << label;
        EXPECT_EQ(decided.fault_code ? std::optional(desktop_error_code_text(*decided.fault_code)) : std::nullopt,
                  one.fault)
            << label;
    }
}

// A Stop that meets the turn's own end: the turn's last events and the cancel's settlement come
// in either order, and whichever settles the run stores a status and a category of one stop reason.
TEST_F(RunProjection, AStopThatMeetsTheTurnsEndSettlesOneRecordInEitherOrder)
{
    enum class Order { TurnEndFirst, StopBetween, StopFirst };
    struct Expected {
        std::string status;
        std::string table_status;
        std::string stop_reason;
        std::optional<std::string> category;
    };
    struct Row {
        std::string turn_end;    // the stop reason of the turn's last assistant message
        std::string stop_reason; // the cancel's: a confirmed abort, or an ended tree
        Expected turn_settles;   // the turn's end settles the run, the cancel finds it settled
        Expected stop_settles;   // the cancel settles the run, the turn's end finds it settled
    };
    Expected const cancelled{"cancelled", "aborted", "aborted", "cancelled"};
    Expected const forced{"failed", "failed", "forced_termination", "forced_termination"};
    Row const rows[] = {
        {"aborted", "aborted", cancelled, cancelled},
        {"aborted", "forced_termination", cancelled, forced},
        // The Stop was taken before the turn's end settled the run: the reply had arrived, but
        // the user stopped the run.
        {"stop", "aborted", cancelled, cancelled},
    };
    int n = 0;
    for (auto const& row : rows) {
        for (auto order : {Order::TurnEndFirst, Order::StopBetween, Order::StopFirst}) {
            auto const id = "run-" + std::to_string(++n);
            SCOPED_TRACE(id + ": turn " + row.turn_end + ", stop " + row.stop_reason + ", order " +
                         std::to_string(static_cast<int>(order)));
            start_run(id, "cancelling"); // a cancel marks the run before it asks for the abort
            json assistant = {{"role", "assistant"}, {"content", "partial"}, {"stopReason", row.turn_end}};
            if (row.turn_end == "aborted")
                assistant["errorMessage"] = "Request was aborted";
            auto const turn_end = json{{"type", "agent_end"}, {"messages", json::array({assistant})}};
            auto const settled = json{{"type", "agent_settled"}};
            auto const stop = [&] {
                EXPECT_TRUE(run(runtime, settle_run(*context_, id, "cancelled", row.stop_reason)));
            };
            switch (order) {
            case Order::TurnEndFirst:
                feed_all(id, {turn_end, settled});
                stop();
                break;
            case Order::StopBetween:
                feed_all(id, {turn_end});
                stop();
                feed_all(id, {settled});
                break;
            case Order::StopFirst:
                stop();
                feed_all(id, {turn_end, settled});
                break;
            }
            auto const& expected = order == Order::TurnEndFirst ? row.turn_settles : row.stop_settles;
            EXPECT_EQ(record(id).summary.status, expected.status);
            EXPECT_EQ(value("SELECT status FROM agent_runs WHERE id = ?", {id}), expected.table_status);
            EXPECT_EQ(value("SELECT stop_reason FROM agent_runs WHERE id = ?", {id}), expected.stop_reason);
            EXPECT_EQ(value("SELECT error_category FROM agent_runs WHERE id = ?", {id}), expected.category);
        }
    }
}

// The run's last two events in every order: a retried attempt (its failed message, then the
// retry's start), the runtime's final error, the turn's end and a Stop. Whichever settles the run
// stores one record: the category is the one of the stop reason that decided the status.
TEST_F(RunProjection, TheLastTwoEventsOfARunInAnyOrderStoreTheCategoryOfTheStatus)
{
    enum class Event { Retry, Error, TurnEnd, Stop, ForcedStop };
    struct Row {
        Event first;
        Event second;
        std::string status;
        std::string table_status;
        std::string stop_reason;
        std::optional<std::string> category;
        std::optional<std::string_view> fault;
    };
    using S = std::optional<std::string>;
    auto const cancelled = [](Event a, Event b) {
        return Row{a, b, "cancelled", "aborted", "aborted", S("cancelled"), std::nullopt};
    };
    auto const completed = [](Event a, Event b) {
        return Row{a, b, "completed", "settled", "stop", std::nullopt, std::nullopt};
    };
    using enum Event;
    Row const rows[] = {
        completed(Retry, TurnEnd), // the retry answered
        cancelled(Retry, Stop),
        {Retry, ForcedStop, "failed", "failed", "forced_termination", S("forced_termination"), "TVX-AGENT-3103"},
        {Error, TurnEnd, "failed", "failed", "error", S("rate_limited"), "TVX-LLM-2201"},
        cancelled(Error, Stop),
        {Error, ForcedStop, "failed", "failed", "forced_termination", S("forced_termination"), "TVX-AGENT-3103"},
        completed(TurnEnd, Retry),
        completed(TurnEnd, Error),
        completed(TurnEnd, Stop),
        cancelled(Stop, Retry),
        cancelled(Stop, Error),
        cancelled(Stop, TurnEnd),
    };
    auto const failed_message = [&](std::string text) {
        return assistant_end({{"content", ""}, {"stopReason", "error"}, {"errorMessage", std::move(text)}});
    };
    int n = 0;
    for (auto const& row : rows) {
        auto const id = "run-" + std::to_string(++n);
        auto const name = [](Event event) {
            constexpr std::string_view names[] = {"retry", "error", "turn end", "Stop", "forced Stop"};
            return std::string(names[static_cast<int>(event)]);
        };
        SCOPED_TRACE(name(row.first) + " then " + name(row.second));
        start_run(id);
        std::optional<Event> before;
        for (auto event : {row.first, row.second}) {
            switch (event) {
            case Retry:
                feed_all(id, {failed_message("503 Service Unavailable: overloaded"),
                              json{{"type", "auto_retry_start"}, {"attempt", 1}, {"maxAttempts", 3},
                                   {"delayMs", 2000}, {"errorMessage", "503 Service Unavailable: overloaded"}}});
                break;
            case Error:
                feed_all(id, {failed_message("429 Too Many Requests")});
                break;
            case TurnEnd: {
                // The turn's last message: the error it gave up on, the abort a Stop asked for,
                // else its answer.
                json last = {{"role", "assistant"}, {"content", "answer"}, {"stopReason", "stop"}};
                if (before == Error)
                    last = {{"role", "assistant"}, {"content", ""}, {"stopReason", "error"},
                            {"errorMessage", "429 Too Many Requests"}};
                else if (before == Stop || before == ForcedStop)
                    last = {{"role", "assistant"}, {"content", ""}, {"stopReason", "aborted"},
                            {"errorMessage", "Request was aborted"}};
                feed_all(id, {json{{"type", "agent_end"}, {"messages", json::array({last})}},
                              json{{"type", "agent_settled"}}});
                break;
            }
            case Stop:
            case ForcedStop:
                take_stop(id);
                EXPECT_TRUE(run(runtime, settle_run(*context_, id, "cancelled",
                                                    event == Stop ? "aborted" : "forced_termination")));
                break;
            }
            before = event;
        }
        auto const settled = record(id).summary;
        EXPECT_EQ(settled.status, row.status);
        EXPECT_EQ(settled.fault ? std::optional(desktop_error_code_text(settled.fault->code)) : std::nullopt,
                  row.fault);
        EXPECT_EQ(value("SELECT status FROM agent_runs WHERE id = ?", {id}), row.table_status);
        EXPECT_EQ(value("SELECT stop_reason FROM agent_runs WHERE id = ?", {id}), row.stop_reason);
        EXPECT_EQ(value("SELECT error_category FROM agent_runs WHERE id = ?", {id}), row.category);
    }
}

// A Stop taken anywhere among the reply's last events: the reply's end says "stop" (it had
// arrived) or "error" (the abort cut the provider's stream), and the cancel's settlement comes
// before or after the turn's own. Every order stores the Stop's category; a turn settled before
// the Stop was taken stays completed, and a Stop that had to end the tree keeps its own.
TEST_F(RunProjection, AStopTakenBeforeTheRunSettlesStoresItsCategoryInEveryOrder)
{
    enum class At { BeforeMessageEnd, BeforeTurnEnd, BeforeSettled, DuringRetry, AfterSettled };
    struct Row {
        At at;
        std::string ending;      // the stop reason of the reply's last message
        std::string stop_reason; // the cancel's
        bool stop_settles_first; // the cancel settles at once, else after the turn's events
        std::string status;
        std::string table_status;
        std::string stored_reason;
        std::optional<std::string> category;
    };
    using S = std::optional<std::string>;
    std::vector<Row> rows;
    for (auto at : {At::BeforeMessageEnd, At::BeforeTurnEnd, At::BeforeSettled, At::DuringRetry})
        for (std::string ending : {"stop", "error"})
            for (bool first : {true, false})
                if (at != At::DuringRetry || ending == "error") // a retry follows a failed attempt
                    rows.push_back({at, ending, "aborted", first, "cancelled", "aborted", "aborted", S("cancelled")});
    rows.push_back({At::AfterSettled, "stop", "aborted", false, "completed", "settled", "stop", std::nullopt});
    rows.push_back({At::BeforeTurnEnd, "error", "forced_termination", true, "failed", "failed", "forced_termination",
                    S("forced_termination")});

    int n = 0;
    for (auto const& row : rows) {
        auto const id = "run-" + std::to_string(++n);
        SCOPED_TRACE(id + ": Stop at " + std::to_string(static_cast<int>(row.at)) + ", reply ends " + row.ending +
                     ", " + row.stop_reason + (row.stop_settles_first ? ", Stop settles first" : ", turn settles first"));
        start_run(id);
        json last = {{"role", "assistant"}, {"content", "Hello"}, {"stopReason", row.ending}};
        if (row.ending == "error")
            last["errorMessage"] = "terminated";
        auto const stop = [&] {
            take_stop(id);
            if (row.stop_settles_first) {
                EXPECT_TRUE(run(runtime, settle_run(*context_, id, "cancelled", row.stop_reason)));
            }
        };
        feed_all(id, {json{{"type", "agent_start"}}, text_delta("Hello")});
        if (row.at == At::DuringRetry) {
            json const failed = {{"role", "assistant"}, {"content", ""}, {"stopReason", "error"},
                                 {"errorMessage", "429 Too Many Requests"}};
            feed_all(id, {assistant_end(failed), json{{"type", "agent_end"}, {"messages", json::array({failed})}},
                          json{{"type", "auto_retry_start"}, {"attempt", 1}, {"maxAttempts", 3}, {"delayMs", 2000},
                               {"errorMessage", "429 Too Many Requests"}}});
            stop();
            feed_all(id, {json{{"type", "auto_retry_end"}, {"success", false}, {"attempt", 1}},
                          json{{"type", "agent_settled"}}});
        } else {
            if (row.at == At::BeforeMessageEnd)
                stop();
            feed_all(id, {assistant_end(last)});
            if (row.at == At::BeforeTurnEnd)
                stop();
            feed_all(id, {json{{"type", "agent_end"}, {"messages", json::array({last})}}});
            if (row.at == At::BeforeSettled)
                stop();
            feed_all(id, {json{{"type", "agent_settled"}}});
            if (row.at == At::AfterSettled)
                stop();
        }
        if (!row.stop_settles_first) {
            EXPECT_TRUE(run(runtime, settle_run(*context_, id, "cancelled", row.stop_reason)));
        }
        EXPECT_EQ(record(id).summary.status, row.status);
        EXPECT_EQ(value("SELECT status FROM agent_runs WHERE id = ?", {id}), row.table_status);
        EXPECT_EQ(value("SELECT stop_reason FROM agent_runs WHERE id = ?", {id}), row.stored_reason);
        EXPECT_EQ(value("SELECT error_category FROM agent_runs WHERE id = ?", {id}), row.category);
    }
}

TEST_F(RunSettlement, ConcurrentSettlementsWriteAndEmitOnce)
{
    start_run("run-1");
    auto ctx = context();
    auto first = asio::co_spawn(runtime.io(), settle_run(ctx, "run-1", "cancelled", std::string("aborted")),
                                asio::use_future);
    auto second = asio::co_spawn(runtime.io(), settle_run(ctx, "run-1", "failed", std::string("unexpected_exit")),
                                 asio::use_future);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    ASSERT_EQ(emitted(agent_event_name).size(), 1U);
    auto status = record("run-1").summary.status;
    EXPECT_EQ(emitted(agent_event_name)[0].payload.at("event").at("status"), status);
    EXPECT_EQ(value("SELECT status FROM agent_runs WHERE id = 'run-1'"), status == "cancelled" ? "aborted" : "failed");

    EXPECT_TRUE(settle("run-1", "completed", std::nullopt));
    EXPECT_TRUE(settle("unknown", "completed", std::nullopt));
    EXPECT_EQ(emitted(agent_event_name).size(), 1U);
}

TEST_F(RunSettlement, AWriteTheStoreRefusesStillSettlesTheRunFailedWithTheStorageFault)
{
    struct Case {
        std::string name;
        std::string outcome;
        std::optional<std::string> reason;
        AppErrorKind refusal;
        bool full;
    };
    Case const cases[] = {
        {"full", "completed", std::nullopt, AppErrorKind::Storage, true},
        {"full-cancel", "cancelled", std::string("aborted"), AppErrorKind::Storage, true},
        {"closed", "failed", std::string("run_timeout"), AppErrorKind::WriteActorClosed, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = start_run(c.name);
        auto ctx = context();
        RunContext closed{runtime, runs, pending_ui, hub, storage::WriteActorHandle{}};
        if (c.full) {
            // The database may not grow: the settlement's answer text needs new pages, so the
            // write fails as on a full disk, through the real write path.
            started.assistant_text = std::string(256 * 1024, 'x');
            run(runtime, runs.put(started));
            ASSERT_TRUE(exec("VACUUM")); // no free pages left to take
            auto pages = value("PRAGMA page_count");
            ASSERT_TRUE(pages);
            ASSERT_TRUE(exec("PRAGMA max_page_count = " + *pages));
        }
        auto failed = run(runtime, settle_run(c.full ? ctx : closed, c.name, c.outcome, c.reason));
        if (c.full) {
            ASSERT_TRUE(exec("PRAGMA max_page_count = 1073741823"));
        }
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), c.refusal);
        EXPECT_EQ(is_storage_full(failed.error()), c.full);

        auto settled = record(c.name);
        EXPECT_EQ(settled.summary.status, "failed");
        EXPECT_EQ(settled.summary.stop_reason, "storage_write_failed");
        ASSERT_TRUE(settled.summary.fault);
        EXPECT_EQ(desktop_error_code_text(settled.summary.fault->code), "TVX-STORAGE-4103");
        // The incident id the front-end shows leads to the cause in the log.
        auto const logged = log.with_target(std::string(service_log_target));
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.back().fields.at("incident_id"), settled.summary.fault->incident_id);
        EXPECT_EQ(logged.back().fields.at("error_code"), "TVX-STORAGE-4103");
        EXPECT_NE(logged.back().fields.at("cause").find(c.full ? "code: 13" : "WriteActorClosed"), std::string::npos)
            << logged.back().fields.at("cause");
        auto const announced = emitted(agent_event_name).back().payload;
        EXPECT_EQ(announced.at("executionId"), c.name);
        EXPECT_EQ(announced.at("event").at("status"), "failed");
        EXPECT_EQ(announced.at("event").at("summary").at("fault").at("code"), "TVX-STORAGE-4103");
        EXPECT_FALSE(run(runtime, find_active_run(runs, session_id)));
        // Nothing written before is lost; the run row waits for the lease sweep.
        EXPECT_EQ(value("SELECT status FROM agent_runs WHERE id = ?", {c.name}), "running");
        EXPECT_EQ(value("SELECT content FROM chat_messages WHERE id = ?", {c.name + "-user"}), "hi");

        // It is settled: a later settlement changes nothing.
        auto const announced_count = emitted(agent_event_name).size();
        EXPECT_TRUE(settle(c.name, "completed", std::nullopt));
        EXPECT_EQ(emitted(agent_event_name).size(), announced_count);
        EXPECT_EQ(record(c.name).summary.status, "failed");
    }
}

TEST_F(RunSettlement, ARunWhoseStatusCouldBeWrittenKeepsTheStorageCategoryInItsRow)
{
    start_run("run-1");
    ASSERT_TRUE(settle("run-1", "failed", std::string("storage_write_failed")));
    EXPECT_EQ(value("SELECT status FROM agent_runs WHERE id = 'run-1'"), "failed");
    EXPECT_EQ(value("SELECT error_category FROM agent_runs WHERE id = 'run-1'"), "storage");
    EXPECT_EQ(value("SELECT json_extract(metadata, '$.fault.code') FROM chat_messages WHERE id = 'run-1-assistant'"),
              "TVX-STORAGE-4103");
}

TEST_F(RunSettlement, WithoutUsageAndWithCounters)
{
    auto started = start_run("run-1");
    started.summary.message_count = 3;
    started.summary.tool_call_count = 2;
    started.summary.retry_count = 1;
    started.summary.fault = new_client_fault(DesktopErrorCode::Net2001); // left from before: cleared
    run(runtime, runs.put(started));
    ASSERT_TRUE(settle("run-1", "completed", std::nullopt));

    EXPECT_EQ(value("SELECT token_usage FROM chat_messages WHERE id = 'run-1-assistant'"), std::nullopt);
    EXPECT_EQ(value("SELECT usage_json FROM agent_runs WHERE id = 'run-1'"), std::nullopt);
    EXPECT_EQ(value("SELECT content FROM chat_messages WHERE id = 'run-1-assistant'"), "");
    auto metadata = json::parse(*value("SELECT metadata FROM chat_messages WHERE id = 'run-1-assistant'"));
    EXPECT_EQ(metadata.size(), 6U);
    EXPECT_TRUE(metadata.at("fault").is_null());
    EXPECT_TRUE(metadata.at("agentRunSummary").at("usage").is_null());
    auto completed_at = *value("SELECT completed_at FROM agent_runs WHERE id = 'run-1'");
    EXPECT_TRUE(completed_at.ends_with("+00:00"));
    EXPECT_EQ(value("SELECT updated_at FROM agent_sessions"), completed_at);
    auto event = emitted(agent_event_name).at(0).payload;
    EXPECT_EQ(event.at("sequence"), 10006);
    EXPECT_EQ(event.at("event").at("summary"), metadata.at("agentRunSummary"));
    EXPECT_FALSE(record("run-1").summary.fault);
}

} // namespace
} // namespace tarvex::agent_runtime::test
