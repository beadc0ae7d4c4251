// The event feed: the two consumers copy the agent runtime's product events and permission
// requests of this process's bridge sessions into the store; the events route reads them back
// and waits for the next one.
//
// (1) A message of a session that is not in the mode table is dropped before it draws a number:
//     desktop sessions share the channels, and their events would evict the IM readers'.
// (2) The settled hook and the lag marking use the prompt table before the store, never both
//     at once (bridge_state.hpp (2)); the number and the append share one hold of the store's
//     mutex (3).
// (3) A poll subscribes to the waiter before it first looks, so a record stored between its
//     look and its wait still ends the wait.

#include "im_runtime/bridge/bridge_feed.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_runtime/run_json.hpp"
#include "core/async.hpp"
#include "core/broadcast.hpp"
#include "core/log.hpp"
#include "im_runtime/bridge/bridge_router.hpp"
#include "im_runtime/bridge/bridge_state.hpp"

namespace tarvex::im_runtime {

namespace {

constexpr std::string_view feed_target = "tarvex::im_runtime::bridge";

// The run's end, as the agent runtime's projection announces it.
bool is_settled(json const& message)
{
    auto const* event = agent_runtime::json_at(message, {"event"});
    return event && agent_runtime::string_is(*event, "kind", "settled");
}

json record_item(BridgeEvent const& record)
{
    return {{"cursor", record.sequence}, {"payload", record.payload}, {"source", record.source}};
}

Result<void> require_bridge_session(ImBridgeState& state, std::string const& session_id)
{
    auto valid = validate_bridge_session_id(session_id);
    TRY(valid);
    if (!state.modes.contains(session_id))
        return std::unexpected(AppError::invalid_input("im_acp_session_not_found"));
    return {};
}

std::vector<BridgeEvent> collect_bridge_events(ImBridgeState& state, EventsRequest const& request)
{
    std::lock_guard lock(state.store_mutex);
    return state.store.records_after(request.session_id, request.execution_id, request.after);
}

struct Consumer {
    std::string_view source;
    std::string_view operation;
    std::string_view caught_up;
};

constexpr Consumer agent_consumer{"agent", "im.acp.product_events", "IM ACP 事件消费者已追上最新事件"};
constexpr Consumer permission_consumer{"permission", "im.acp.permission_events", "IM ACP 授权消费者已追上最新请求"};

asio::awaitable<void> consume(BroadcastChannel<json>::Receiver receiver, Consumer consumer,
                              std::weak_ptr<ImBridgeState> weak)
{
    for (;;) {
        auto message = co_await receiver.receive();
        auto state = weak.lock();
        if (!state)
            co_return;
        if (message) {
            record_bridge_event(*state, *message, consumer.source);
            continue;
        }
        auto const* lagged = std::get_if<BroadcastLagged>(&message.error());
        if (!lagged)
            co_return; // closed with the agent runtime service
        mark_bridge_lag(*state);
        log::warn(feed_target, consumer.caught_up,
                  {{"operation", std::string(consumer.operation)}, {"skipped", lagged->missed}});
    }
}

} // namespace

void record_bridge_event(ImBridgeState& state, json const& message, std::string_view source)
{
    auto session_id = agent_runtime::string_at(message, {"sessionId"});
    if (!session_id || !state.modes.contains(*session_id)) // (1)
        return;
    auto execution_id = agent_runtime::string_at(message, {"executionId"});
    if (source == agent_consumer.source && execution_id && is_settled(message))
        state.prompts.note_run_finished(*session_id, *execution_id); // (2)
    if (source == permission_consumer.source)
        if (auto id = agent_runtime::string_at(message, {"id"}))
            state.permission_ids.add(*id);
    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(state.store_mutex); // (2)
        sequence = state.sequence.fetch_add(1) + 1;
        state.store.append(BridgeEvent{std::move(*session_id), std::move(execution_id), message,
                                       std::string(source), sequence});
    }
    (void)state.waiter->send(sequence);
}

void mark_bridge_lag(ImBridgeState& state)
{
    auto active = state.prompts.active_runs(); // (2)
    if (active.empty())
        return;
    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(state.store_mutex);
        sequence = state.sequence.fetch_add(1) + 1;
        for (auto const& [session_id, execution_id] : active)
            state.store.mark_lag(session_id, execution_id, sequence);
    }
    (void)state.waiter->send(sequence);
}

Result<json> bridge_cursor_reply(ImBridgeState& state, std::string const& session_id)
{
    TRY(require_bridge_session(state, session_id));
    return json{{"cursor", state.sequence.load()}};
}

asio::awaitable<Result<json>> poll_bridge_events(ImBridgeState& state, EventsRequest request)
{
    auto known = require_bridge_session(state, request.session_id);
    CO_TRY(known);
    auto wake = state.waiter->subscribe(); // (3)
    auto records = collect_bridge_events(state, request);
    if (records.empty()) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer deadline(co_await asio::this_coro::executor, state.events_wait);
        (void)co_await serialized(wake.receive() || deadline.async_wait(asio::use_awaitable));
        records = collect_bridge_events(state, request);
    }
    auto const cursor = records.empty() ? request.after : records.back().sequence;
    bool gap = false;
    {
        std::lock_guard lock(state.store_mutex);
        gap = state.store.has_gap(request.session_id, request.execution_id, request.after);
    }
    json events = json::array();
    for (auto const& record : records)
        events.push_back(record_item(record));
    co_return json{{"cursor", cursor}, {"events", std::move(events)}, {"gap", gap}};
}

void start_bridge_consumers(std::shared_ptr<ImBridgeState> const& state, BroadcastChannel<json>::Receiver agent_events,
                            BroadcastChannel<json>::Receiver permission_requests)
{
    auto& io = state->runtime.io();
    asio::co_spawn(io, consume(std::move(agent_events), agent_consumer, state), asio::detached);
    asio::co_spawn(io, consume(std::move(permission_requests), permission_consumer, state), asio::detached);
}

} // namespace tarvex::im_runtime
