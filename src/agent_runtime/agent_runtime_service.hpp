#pragma once
// The agent runtime service: built once at start-up, shared by the agent runtime's commands and
// tasks. It holds the application handle, its data directory and the Node runtime slot.

#include "core/result.hpp"
#include "platform_node_runtime/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>

namespace tarvex {
class AsyncMutex;
}
namespace tarvex::shell {
class AppHandle;
}

namespace tarvex::agent_runtime {

// Linux paths have no verbatim form: the path comes back as it is.
[[nodiscard]] std::filesystem::path simplify_verbatim_path(std::filesystem::path const& path);

class AgentRuntimeService {
public:
    AgentRuntimeService(shell::AppHandle& app, std::filesystem::path data_dir);
    ~AgentRuntimeService();
    AgentRuntimeService(AgentRuntimeService const&) = delete;
    AgentRuntimeService& operator=(AgentRuntimeService const&) = delete;

    [[nodiscard]] shell::AppHandle& app() const { return app_; }
    [[nodiscard]] std::filesystem::path const& data_dir() const { return data_dir_; }

    // The managed Node runtime for agent runs. The first record obtained (by reuse, else by a
    // full preparation) is kept for the life of the service and returned without looking at
    // the disk again; a failure is `runtimeUnavailable` and leaves the slot empty.
    [[nodiscard]] boost::asio::awaitable<Result<platform_node_runtime::PlatformNodeRuntime>>
    ensure_platform_node_runtime();

private:
    shell::AppHandle& app_;
    std::filesystem::path data_dir_;
    std::unique_ptr<AsyncMutex> node_runtime_slot_lock_;
    std::optional<platform_node_runtime::PlatformNodeRuntime> node_runtime_slot_;
};

} // namespace tarvex::agent_runtime
