/*
 * Fans run events out to in-process subscribers and to the front-end, and builds the versioned
 * envelope that a projected event travels in. The hub sends a payload to its broadcast channel
 * first, then hands the same payload to the front-end callback if one is still attached. The
 * callback is shared state behind a reader-writer lock, so detaching can happen while other
 * threads emit. RunSide owns the channels and the hub that refers to them.
 */
#include "agent_runtime/run_emit.hpp"

#include "agent_runtime/run_side.hpp"
#include "core/broadcast.hpp"

namespace tarvex::agent_runtime {

RunEventHub::RunEventHub(FrontEndEmit front_end, BroadcastChannel<nlohmann::json>& agent_events,
                         BroadcastChannel<nlohmann::json>& extension_ui_events)
    : front_end_(std::move(front_end)), agent_events_(agent_events), extension_ui_events_(extension_ui_events)
{
}

void RunEventHub::emit_agent_event(nlohmann::json const& payload)
{
    (void)agent_events_.send(payload);
    emit_front_end(agent_event_name, payload);
}

void RunEventHub::emit_extension_ui_request_event(nlohmann::json const& payload)
{
    (void)extension_ui_events_.send(payload);
    emit_front_end(extension_ui_request_event_name, payload);
}

void RunEventHub::emit_front_end(std::string_view event, nlohmann::json const& payload)
{
    // The callback runs with the shared lock held. Several threads can emit at once, but
    // detach_front_end waits until running callbacks have returned, so none is in progress once it
    // is done. A callback that itself detached the front-end would wait for its own lock.
    std::shared_lock lock(front_end_mutex_);
    if (front_end_)
        front_end_(event, payload);
}

void RunEventHub::detach_front_end()
{
    std::unique_lock lock(front_end_mutex_);
    front_end_ = nullptr;
}

BroadcastChannel<nlohmann::json>& RunEventHub::agent_events()
{
    return agent_events_;
}

BroadcastChannel<nlohmann::json>& RunEventHub::extension_ui_events()
{
    return extension_ui_events_;
}

RunSide::RunSide(Runtime& runtime, FrontEndEmit front_end)
    : agent_events(std::make_unique<BroadcastChannel<nlohmann::json>>(runtime, agent_event_channel_capacity)),
      extension_ui_events(std::make_unique<BroadcastChannel<nlohmann::json>>(runtime, extension_ui_channel_capacity)),
      events(std::move(front_end), *agent_events, *extension_ui_events), runs(runtime), pending_ui(runtime), pending_trust(runtime)
{
}

// This body runs before the members are destroyed, so the channels are closed while the hub and
// the tables still exist.
RunSide::~RunSide()
{
    agent_events->close();
    extension_ui_events->close();
}

nlohmann::json agent_event_payload(AgentEventEnvelope envelope)
{
    nlohmann::json payload = nlohmann::json::object();
    payload["version"] = agent_event_version;
    payload["eventId"] = std::move(envelope.event_id);
    // Copied, because the next line moves the same string out; in the other order "requestId"
    // would get a moved-from value.
    payload["requestId"] = envelope.execution_id;
    payload["executionId"] = std::move(envelope.execution_id);
    payload["sessionId"] = std::move(envelope.session_id);
    payload["sequence"] = envelope.sequence;
    payload["emittedAt"] = std::move(envelope.emitted_at);
    payload["event"] = std::move(envelope.event);
    return payload;
}

} // namespace tarvex::agent_runtime
