/*
 * Decides whether a configured project root can serve as a session's working directory and
 * otherwise prepares the shared fallback folder. choose_session_workspace asks usable_project_root
 * first, then fall_back_to_shared_workspace, and emits the payload the latter filled in.
 */
#include "agent_runtime/binding_workspace.hpp"

#include "agent_runtime/binding_prerequisites.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

#include <system_error>

namespace tarvex::agent_runtime {
namespace fs = std::filesystem;

nlohmann::json workspace_fallback_payload(std::string_view session_id, std::optional<std::string> const& configured_root,
                                          std::string_view fallback_path)
{
    // Both arms of the conditional are wrapped as JSON because a string and a null have no common
    // type.
    return nlohmann::json{
        {"configuredRoot", configured_root ? nlohmann::json(*configured_root) : nlohmann::json(nullptr)},
        {"fallbackPath", fallback_path},
        {"sessionId", session_id},
        {"version", workspace_fallback_version},
    };
}

fs::path fallback_workspace_dir(fs::path const& program_data_dir)
{
    return agent_runtime_data_dir(program_data_dir) / "workspaces" / "legacy";
}

bool usable_project_root(std::optional<std::string> const& root)
{
    // A relative root is never looked up on disk.
    if (!root || !root->starts_with('/'))
        return false;
    std::error_code error;
    // The overload with an error code does not throw: a root that is missing or cannot be examined
    // gives false and leads to the fallback.
    return fs::is_directory(fs::path(*root), error);
}

Result<std::string> fall_back_to_shared_workspace(fs::path const& program_data_dir, std::string_view session_id,
                                                  std::optional<std::string> const& configured_root,
                                                  nlohmann::json& payload)
{
    auto folder = fallback_workspace_dir(program_data_dir);
    // The folder is made before the warning and the payload, so a failure returns with payload
    // untouched and no fallback is announced.
    auto created = ensure_private_directory(folder);
    if (!created)
        return std::unexpected(std::move(created).error());
    auto display = utf8_lossy(folder.string());
    log::warn("tarvex::agent_runtime::service",
              "session working directory fell back to the shared legacy workspace; the configured project "
              "directory is unavailable",
              {{"operation", "agent.runtime.workspace_fallback"},
               {"session_id", session_id},
               {"configured_root", configured_root ? *configured_root : std::string("(none)")},
               {"fallback_path", display}});
    payload = workspace_fallback_payload(session_id, configured_root, display);
    return display;
}

} // namespace tarvex::agent_runtime
