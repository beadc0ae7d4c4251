#pragma once
// The IM connector manager's share of the area's module: its commands, its start-up phase
// ("im_runtime": the manager, its watcher and the one-shot resume) and its half of the exit hook.

#include <span>

#include <boost/asio/awaitable.hpp>

#include "dispatch/module.hpp"

namespace tarvex::im_runtime {

[[nodiscard]] std::span<dispatch::CommandEntry const> manager_commands();
[[nodiscard]] boost::asio::awaitable<Result<void>> im_runtime_phase(dispatch::StartupContext& context);
// Stops every connector process the manager holds; the stop's result is dropped. False, and
// nothing done, when start-up never built the manager.
bool stop_manager_at_exit(shell::AppHandle& app);

} // namespace tarvex::im_runtime
