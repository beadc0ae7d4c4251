#include "agent_runtime/binding_prerequisites.hpp"

#include "agent_runtime/agent_runtime_service.hpp"
#include "core/file_io.hpp"

#include <system_error>

namespace tarvex::agent_runtime {
namespace fs = std::filesystem;
namespace {

bool regular_file(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

} // namespace

Result<fs::path> resolve_agent_runtime_resource_dir(std::optional<fs::path> const& resource_dir)
{
    if (!resource_dir)
        return std::unexpected(AppError::config("agent resource directory is unavailable"));
    for (auto const& candidate : {*resource_dir / "agent-runtime", *resource_dir / "resources" / "agent-runtime"})
        if (regular_file(candidate / "host.mjs") && regular_file(candidate / "runtime-manifest.json"))
            return simplify_verbatim_path(candidate);
    return std::unexpected(AppError::runtime_unavailable("bundled agent-runtime resource is unavailable"));
}

fs::path agent_runtime_data_dir(fs::path const& program_data_dir)
{
    return simplify_verbatim_path(program_data_dir) / "agent-runtime";
}

Result<fs::path> prepare_runtime_data_dir(std::optional<fs::path> const& app_data_dir)
{
    if (!app_data_dir)
        return std::unexpected(AppError::config("agent data directory is unavailable"));
    // The agent's sessions and settings live here: private whatever the umask.
    auto directory = *app_data_dir / "agent-runtime";
    TRY(ensure_private_directory(directory));
    return directory;
}

} // namespace tarvex::agent_runtime
