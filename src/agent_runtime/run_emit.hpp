#pragma once
// How run events leave the service: every "agent:event" and "agent:extension-ui-request"
// payload goes first to an in-process broadcast channel (the IM bridge subscribes) and then to
// the front-end; the other run events ("agent:liveness", "agent:frame-truncated") go to the
// front-end only. No emission can fail its caller.

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tarvex {
template <class T>
class BroadcastChannel;
} // namespace tarvex

namespace tarvex::agent_runtime {

inline constexpr std::string_view agent_event_name = "agent:event";
inline constexpr std::string_view extension_ui_request_event_name = "agent:extension-ui-request";
inline constexpr std::string_view liveness_event_name = "agent:liveness";
inline constexpr std::string_view frame_truncated_event_name = "agent:frame-truncated";
inline constexpr std::string_view agent_event_version = "agent.event.v1";

inline constexpr std::size_t agent_event_channel_capacity = 512;
inline constexpr std::size_t extension_ui_channel_capacity = 128;

// Pushes one event to the pages of every window; failures are the shell's to drop.
using FrontEndEmit = std::function<void(std::string_view event, nlohmann::json const& payload)>;

class RunEventHub {
public:
    // The channels are the service's and outlive the hub.
    RunEventHub(FrontEndEmit front_end, BroadcastChannel<nlohmann::json>& agent_events,
                BroadcastChannel<nlohmann::json>& extension_ui_events);
    RunEventHub(RunEventHub const&) = delete;
    RunEventHub& operator=(RunEventHub const&) = delete;

    void emit_agent_event(nlohmann::json const& payload);
    void emit_extension_ui_request_event(nlohmann::json const& payload);
    // A front-end event without an in-process copy.
    void emit_front_end(std::string_view event, nlohmann::json const& payload);
    // From now on nothing reaches the front-end: its owner is going away, while a task that
    // still projects a process's events may go on for a while.
    void detach_front_end();

    [[nodiscard]] BroadcastChannel<nlohmann::json>& agent_events();
    [[nodiscard]] BroadcastChannel<nlohmann::json>& extension_ui_events();

private:
    std::shared_mutex front_end_mutex_;
    FrontEndEmit front_end_; // guarded by front_end_mutex_
    BroadcastChannel<nlohmann::json>& agent_events_;
    BroadcastChannel<nlohmann::json>& extension_ui_events_;
};

// The "agent.event.v1" envelope around a projected event.
struct AgentEventEnvelope {
    std::string event_id;
    std::string execution_id;
    std::string session_id;
    std::uint64_t sequence = 0;
    std::string emitted_at;
    nlohmann::json event;
};

// "requestId" and "executionId" both carry the execution id; keys sorted.
[[nodiscard]] nlohmann::json agent_event_payload(AgentEventEnvelope envelope);

} // namespace tarvex::agent_runtime
