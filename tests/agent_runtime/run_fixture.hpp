/*
 * Sets up a stored chat session with its agent session, then gives tests matching database rows
 * and in-memory records for runs. SetUp must finish before any helper runs, since the helpers use
 * the engine and the session rows it prepares. A test usually calls start_run, builds events with
 * event, passes them to the code under test through context, and then checks the run table with
 * record, the database with value, or the hub's output with emitted. The run table, pending
 * requests, hub and event counter are fixture members, so all helpers of one test work on the same
 * state.
 */
#pragma once
// A database with one bound chat session, a run table, an event hub that records what reaches
// the front-end, and helpers that start a run (its rows and its record) and feed it events.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "agent_runtime/run_context.hpp"
#include "agent_runtime/run_emit.hpp"
#include "agent_runtime/run_state.hpp"
#include "chat/chat_writes.hpp"
#include "core/broadcast.hpp"
#include "core/json.hpp"
#include "storage/storage_fixture.hpp"
#include "support/capture_log.hpp"

namespace tarvex::agent_runtime::test {

using nlohmann::json;
using tarvex::testing::first_column_text;
using tarvex::testing::run;

struct EmittedEvent {
    std::string name;
    json payload;
};

class RunFixture : public tarvex::testing::EngineTest {
protected:
    // The base SetUp goes first because the inserts need its runtime and engine. The chat session
    // is written before the agent session that names it, and a failed ASSERT_TRUE ends SetUp at
    // that point.
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_TRUE(run(runtime, engine->writer().submit(chat::InsertChatSession{
                                     .id = session_id, .adapter_kind = "agent_runtime"})));
        ASSERT_TRUE(exec("INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, "
                         "working_directory, provider_id, resource_snapshot_hash, status) "
                         "VALUES (?, ?, 'rs-1', '/sessions/rs-1.jsonl', '/work', 'openai', ?, 'ready')",
                         {agent_session_id, session_id, std::string(64, 'a')}));
    }

    // The rows and the in-memory record of a running run, as run start leaves them.
    ActiveRun start_run(std::string execution_id, std::string status = "running")
    {
        // Message ids derive from the run id, so "run-1" gives "run-1-user" and "run-1-assistant",
        // and two runs in one test need different execution ids.
        auto user = execution_id + "-user";
        auto assistant = execution_id + "-assistant";
        for (auto const& [id, role] : {std::pair{user, "user"}, std::pair{assistant, "assistant"}}) {
            // role is a plain character pointer here, so wrapping "user" in std::string makes the
            // test compare text rather than addresses. The assistant message starts out empty.
            EXPECT_TRUE(run(runtime, engine->writer().submit(chat::InsertChatMessage{
                                         .id = id, .session_id = session_id, .role = role,
                                         .content = role == std::string("user") ? "hi" : "",
                                         .message_kind = "normal"})));
        }
        // The row is stored as 'running' whatever the status argument says; that argument reaches
        // only the in-memory summary. Passing another status therefore makes the record and the
        // row differ.
        EXPECT_TRUE(exec("INSERT INTO agent_runs (id, agent_session_id, user_message_id, assistant_message_id, "
                         "provider_id, model_id, status, resource_snapshot_hash, started_at) "
                         "VALUES (?, ?, ?, ?, 'openai', 'm', 'running', ?, datetime('now'))",
                         {execution_id, agent_session_id, user, assistant, std::string(64, 'a')}));
        EXPECT_TRUE(exec("UPDATE agent_sessions SET status = 'busy' WHERE id = ?", {agent_session_id}));
        ActiveRun record;
        record.summary = AgentRunSummary{.execution_id = execution_id, .session_id = session_id,
                                         .runtime_session_id = "rs-1", .snapshot_id = "snapshot:aaaaaaaaaaaa",
                                         .status = status, .started_at = "2026-01-01T00:00:00+00:00"};
        record.process_key = key;
        record.process_launch = launch;
        record.agent_session_id = agent_session_id;
        record.user_message_id = user;
        record.assistant_message_id = assistant;
        record.liveness = new_active_run_state(record.summary.started_at);
        // The deadline counts from the real clock, while started_at is a fixed text, so the two do
        // not describe the same moment.
        record.started = RunClock::now();
        record.deadline = record.started + run_time_limit;
        run(runtime, runs.put(record));
        return record;
    }

    // The payload must be a JSON object, and its "type", if present, a string, or value() throws.
    // The type is read before the payload is moved away, and the counter advances last, so id,
    // time and sequence agree. The seconds digit is the sequence modulo 10: event 12 is "ev-12"
    // but is stamped second 02, so order events by sequence, not by time.
    RuntimeEvent event(std::string const& execution_id, json payload)
    {
        RuntimeEvent made;
        made.event_id = "ev-" + std::to_string(next_sequence);
        made.chat_session_id = session_id;
        made.run_id = execution_id;
        made.emitted_at = "2026-01-01T00:00:0" + std::to_string(next_sequence % 10) + "+00:00";
        made.source = "pi";
        made.event_type = payload.value("type", "");
        made.payload = std::move(payload);
        made.sequence = next_sequence++;
        return made;
    }

    // Looks the run up in the table again, so it shows changes made since start_run returned. A
    // missing run marks the test as failed but does not stop it; the caller then goes on with a
    // default record.
    ActiveRun record(std::string const& execution_id)
    {
        auto found = run(runtime, runs.find_with_text(execution_id));
        EXPECT_TRUE(found) << execution_id;
        return found.value_or(ActiveRun{});
    }

    // Returns copies in order of arrival, taken under the lock, so the caller can read them while
    // the hub goes on recording.
    std::vector<EmittedEvent> emitted(std::string_view name) const
    {
        std::lock_guard guard(emitted_mutex);
        std::vector<EmittedEvent> matching;
        for (auto const& one : emitted_events)
            if (one.name == name)
                matching.push_back(one);
        return matching;
    }

    // The first column of the query's first row: text, or the number as text; none for NULL.
    std::optional<std::string> value(std::string sql, std::vector<json> params = {})
    {
        return first_column_text(runtime, *engine, std::move(sql), std::move(params));
    }

    std::string const session_id = "chat-1";
    std::string const agent_session_id = "agent-session-1";
    // Built from session_id, so it must stay declared after it: members are initialised in
    // declaration order. The hash is the same 64 letters that SetUp and start_run store.
    RuntimeProcessKey const key{session_id, "/work", "openai", std::nullopt, std::string(64, 'a')};
    // The launch of the process under `key` that took the runs' prompts.
    std::uint64_t const launch = 7;
    std::uint64_t next_sequence = 1;

    RunTable runs{runtime};
    PendingUiRequests pending_ui{runtime};
    // Guards emitted_events; mutable because emitted() is const and still has to lock it.
    mutable std::mutex emitted_mutex;
    std::vector<EmittedEvent> emitted_events;
    BroadcastChannel<json> agent_channel{runtime, 512};
    BroadcastChannel<json> extension_ui_channel{runtime, 128};
    // The callback uses the mutex and the event list, and the hub takes both channels, so all four
    // are declared above it. They are then built before the hub and destroyed after it.
    RunEventHub hub{[this](std::string_view name, json const& payload) {
                        std::lock_guard guard(emitted_mutex);
                        emitted_events.push_back({std::string(name), payload});
                    },
                    agent_channel, extension_ui_channel};
    // Uses the engine, so call it only after SetUp.
    RunContext context() { return RunContext{runtime, runs, pending_ui, hub, engine->writer()}; }
    tarvex::testing::CaptureLog log;
};

} // namespace tarvex::agent_runtime::test
