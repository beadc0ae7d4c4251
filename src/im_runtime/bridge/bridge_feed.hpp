#pragma once
// The bridge's two event consumers. Include only in .cpp files: it brings in Asio.

#include <memory>

#include "core/broadcast.hpp"
#include "core/json.hpp"

namespace tarvex::im_runtime {

struct ImBridgeState;

// Starts the "agent" and the "permission" consumer on receivers subscribed before the call, so
// they see every message sent since. Each ends when its channel closes or the state is gone.
void start_bridge_consumers(std::shared_ptr<ImBridgeState> const& state,
                            BroadcastChannel<nlohmann::json>::Receiver agent_events,
                            BroadcastChannel<nlohmann::json>::Receiver permission_requests);

} // namespace tarvex::im_runtime
