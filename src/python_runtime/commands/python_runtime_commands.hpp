#pragma once
// The Python runtime's commands: its status (twice, under two operation names), the download of
// the dedicated runtime, and the updates of the two document packs.

#include <span>
#include <string_view>

#include "dispatch/command.hpp"
#include "python_runtime/runtime_probe.hpp"

namespace tarvex::python_runtime::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> python_runtime_commands();

// "blocked", "download_failed" and "broken_managed" fail with TVX-RUNTIME-3001, -3002 and -3003
// (kind name "runtimeStatus"); every other status answers itself with detail and python_path
// null.
[[nodiscard]] dispatch::Outcome python_status_to_command_result(PythonRuntimeStatus status, std::string_view operation);

} // namespace tarvex::python_runtime::commands
