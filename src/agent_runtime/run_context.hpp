#pragma once
// What the run operations (projection, settlement, liveness, time-out) use of the agent runtime
// service: its run table, its pending extension-UI requests, its event hub and the write actor.
// The service owns them; the context only refers to them.

#include <memory>

#include "storage/storage.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::agent_runtime {

class RunTable;
class PendingUiRequests;
class RunEventHub;

struct RunContext {
    Runtime& runtime;
    RunTable& runs;
    PendingUiRequests& pending_ui;
    RunEventHub& events;
    storage::WriteActorHandle writer;
    // Keeps the tables above alive for a task that may outlive their owner.
    std::shared_ptr<void> keep_alive = {};
};

inline constexpr std::string_view service_log_target = "tarvex::agent_runtime::service";

} // namespace tarvex::agent_runtime
