#pragma once
// The working directory of a session's runtime: its project's root folder when that is an
// absolute path of an existing folder, else one shared fallback folder, logged and announced.

#include "core/json.hpp"
#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::agent_runtime {

inline constexpr std::string_view workspace_fallback_event = "agent:session-workspace-fallback";
inline constexpr std::string_view workspace_fallback_version = "agent.workspace_fallback.v1";

// The payload of the fallback event: configuredRoot (null when none), fallbackPath, sessionId,
// version, in this order.
[[nodiscard]] nlohmann::json workspace_fallback_payload(std::string_view session_id,
                                                        std::optional<std::string> const& configured_root,
                                                        std::string_view fallback_path);

// The shared fallback workspace "<agent runtime data>/workspaces/legacy".
[[nodiscard]] std::filesystem::path fallback_workspace_dir(std::filesystem::path const& program_data_dir);

// The decision once the project's root (as stored) is known: the root itself when it is POSIX
// absolute and an existing folder (links followed); else the fallback folder, created, with the
// WARN event and the front-end event through `emit`. A folder that cannot be created is `io`.
template <class Emit>
[[nodiscard]] Result<std::string> choose_session_workspace(std::filesystem::path const& program_data_dir,
                                                           std::string_view session_id,
                                                           std::optional<std::string> const& configured_root,
                                                           Emit&& emit);

[[nodiscard]] bool usable_project_root(std::optional<std::string> const& root);
[[nodiscard]] Result<std::string> fall_back_to_shared_workspace(std::filesystem::path const& program_data_dir,
                                                                std::string_view session_id,
                                                                std::optional<std::string> const& configured_root,
                                                                nlohmann::json& payload);

template <class Emit>
Result<std::string> choose_session_workspace(std::filesystem::path const& program_data_dir, std::string_view session_id,
                                             std::optional<std::string> const& configured_root, Emit&& emit)
{
    if (usable_project_root(configured_root))
        return *configured_root;
    nlohmann::json payload;
    auto path = TRY(fall_back_to_shared_workspace(program_data_dir, session_id, configured_root, payload));
    emit(payload);
    return path;
}

} // namespace tarvex::agent_runtime
