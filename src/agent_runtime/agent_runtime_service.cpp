#include "agent_runtime/agent_runtime_service.hpp"

#include "core/async.hpp"
#include "core/async_mutex.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform_node_runtime/preparation.hpp"

namespace tarvex::agent_runtime {

namespace fs = std::filesystem;
using platform_node_runtime::PlatformNodeRuntime;

fs::path simplify_verbatim_path(fs::path const& path) { return path; }

AgentRuntimeService::AgentRuntimeService(shell::AppHandle& app, fs::path data_dir)
    : app_(app), data_dir_(std::move(data_dir)), node_runtime_slot_lock_(std::make_unique<AsyncMutex>(app.runtime())) {}

AgentRuntimeService::~AgentRuntimeService() = default;

asio::awaitable<Result<PlatformNodeRuntime>> AgentRuntimeService::ensure_platform_node_runtime() {
    {
        auto locked = co_await node_runtime_slot_lock_->lock();
        auto guard = CO_TRY(std::move(locked));
        if (node_runtime_slot_) {
            co_return *node_runtime_slot_;
        }
    }
    auto const data_dir = simplify_verbatim_path(data_dir_);
    std::optional<PlatformNodeRuntime> runtime;
    // A failed reuse is not reported: the full preparation runs and decides.
    auto reused = co_await platform_node_runtime::reuse_prepared_node_runtime(app_, data_dir);
    if (reused && *reused) {
        runtime = std::move(**reused);
    } else {
        auto prepared = co_await platform_node_runtime::install_platform_node_runtime(app_, data_dir);
        if (!prepared) {
            co_return std::unexpected(AppError::runtime_unavailable("managed Platform Node runtime is unavailable"));
        }
        runtime = std::move(*prepared);
    }
    auto locked = co_await node_runtime_slot_lock_->lock();
    auto guard = CO_TRY(std::move(locked));
    node_runtime_slot_ = *runtime;
    co_return std::move(*runtime);
}

} // namespace tarvex::agent_runtime
