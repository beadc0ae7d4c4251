#pragma once
// The run side of the agent runtime service, shared so that a task still projecting a process's
// events keeps what it writes to alive after the service itself is gone.

#include <memory>

#include "agent_runtime/run_emit.hpp"
#include "agent_runtime/run_state.hpp"
#include "agent_runtime/run_trust.hpp"
#include "core/json.hpp"

namespace tarvex::agent_runtime {

struct RunSide {
    RunSide(Runtime& runtime, FrontEndEmit front_end);
    ~RunSide();
    RunSide(RunSide const&) = delete;
    RunSide& operator=(RunSide const&) = delete;

    std::unique_ptr<BroadcastChannel<nlohmann::json>> agent_events;
    std::unique_ptr<BroadcastChannel<nlohmann::json>> extension_ui_events;
    RunEventHub events;
    RunTable runs;
    PendingUiRequests pending_ui;
    PendingProjectTrust pending_trust;
};

} // namespace tarvex::agent_runtime
