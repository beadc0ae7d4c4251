#pragma once
// What a runtime launch needs whatever the session: the runtime resource folder with its host
// script and manifest, and the agent runtime's data folder.

#include "core/result.hpp"

#include <filesystem>
#include <optional>

namespace tarvex::agent_runtime {

// "<resources>/agent-runtime", else "<resources>/resources/agent-runtime": the first that holds
// both host.mjs and runtime-manifest.json as regular files. Without a resource directory:
// config "agent resource directory is unavailable"; without a candidate: runtimeUnavailable
// "bundled agent-runtime resource is unavailable".
[[nodiscard]] Result<std::filesystem::path>
resolve_agent_runtime_resource_dir(std::optional<std::filesystem::path> const& resource_dir);

// "<program data>/agent-runtime"; nothing is checked or created.
[[nodiscard]] std::filesystem::path agent_runtime_data_dir(std::filesystem::path const& program_data_dir);

// The launch's data folder "<app data>/agent-runtime", created with its parents. Without an
// application data directory: config "agent data directory is unavailable".
[[nodiscard]] Result<std::filesystem::path>
prepare_runtime_data_dir(std::optional<std::filesystem::path> const& app_data_dir);

} // namespace tarvex::agent_runtime
