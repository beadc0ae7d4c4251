#include "agent_runtime/agent_runtime_service.hpp"

#include "agent_control/control_server.hpp"
#include "agent_runtime/run_side.hpp"
#include "agent_runtime/supervisor.hpp"
#include "core/async.hpp"
#include "core/async_mutex.hpp"
#include "core/async_shared_mutex.hpp"
#include "core/broadcast.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform_node_runtime/preparation.hpp"

namespace tarvex::agent_runtime {

namespace fs = std::filesystem;
using platform_node_runtime::PlatformNodeRuntime;

fs::path simplify_verbatim_path(fs::path const& path) { return path; }

AgentRuntimeService::AgentRuntimeService(shell::AppHandle& app, fs::path data_dir, AgentRuntimeServiceParts parts)
    : app_(app),
      data_dir_(std::move(data_dir)),
      parts_(std::move(parts)),
      supervisor_(std::make_shared<RuntimeSupervisor>(app.runtime())),
      node_runtime_slot_lock_(std::make_unique<AsyncMutex>(app.runtime())),
      sessions_lock_(std::make_unique<AsyncSharedMutex>(app.runtime())),
      control_channels_lock_(std::make_unique<AsyncMutex>(app.runtime())),
      run_side_(std::make_shared<RunSide>(
          app.runtime(), [&app](std::string_view event, nlohmann::json const& payload) { app.emit(event, payload); })),
      status_(std::make_unique<RuntimeStatus>(RuntimeStatus{"preparing", run_timestamp_now(), std::nullopt})),
      prepare_gate_(std::make_unique<AsyncMutex>(app.runtime()))
{
    active_run_lookup_ = [this](std::string chat_session_id) -> asio::awaitable<bool> {
        auto active = co_await find_active_run(run_side_->runs, std::move(chat_session_id));
        co_return active.has_value();
    };
}

AgentRuntimeService::~AgentRuntimeService()
{
    // Event consumers may outlive the service; the application handle may not be there then.
    run_side_->events.detach_front_end();
}

asio::awaitable<std::optional<PlatformNodeRuntime>> AgentRuntimeService::prepared_platform_node_runtime()
{
    {
        auto locked = co_await node_runtime_slot_lock_->lock();
        if (!locked)
            co_return std::nullopt;
        if (node_runtime_slot_)
            co_return *node_runtime_slot_;
    }
    // A failed reuse is not reported: the caller goes on as if nothing was prepared.
    auto reused = co_await platform_node_runtime::reuse_prepared_node_runtime(app_, simplify_verbatim_path(data_dir_));
    if (!reused || !*reused)
        co_return std::nullopt;
    auto kept = co_await keep_node_runtime(std::move(**reused));
    if (!kept)
        co_return std::nullopt;
    co_return std::move(*kept);
}

asio::awaitable<Result<PlatformNodeRuntime>> AgentRuntimeService::ensure_platform_node_runtime()
{
    auto prepared = co_await prepared_platform_node_runtime();
    if (prepared)
        co_return std::move(*prepared);
    auto installed = co_await platform_node_runtime::install_platform_node_runtime(app_, simplify_verbatim_path(data_dir_));
    if (!installed)
        co_return std::unexpected(AppError::runtime_unavailable("managed Platform Node runtime is unavailable"));
    auto kept = co_await keep_node_runtime(std::move(*installed));
    co_return kept;
}

asio::awaitable<Result<PlatformNodeRuntime>> AgentRuntimeService::keep_node_runtime(PlatformNodeRuntime runtime)
{
    auto locked = co_await node_runtime_slot_lock_->lock();
    auto guard = CO_TRY(std::move(locked));
    node_runtime_slot_ = runtime;
    co_return std::move(runtime);
}

std::shared_ptr<AsyncMutex> AgentRuntimeService::run_lock(std::string const& chat_session_id)
{
    std::lock_guard lock(run_locks_mutex_); // (1)
    auto& entry = run_locks_[chat_session_id];
    if (!entry)
        entry = std::make_shared<AsyncMutex>(app_.runtime());
    return entry;
}

asio::awaitable<Result<std::optional<BoundSession>>> AgentRuntimeService::find_session(std::string chat_session_id)
{
    auto locked = co_await sessions_lock_->lock_shared();
    auto guard = CO_TRY(std::move(locked));
    auto found = sessions_.find(chat_session_id);
    if (found == sessions_.end())
        co_return std::optional<BoundSession>();
    co_return std::optional<BoundSession>(found->second);
}

asio::awaitable<Result<void>> AgentRuntimeService::put_session(BoundSession session)
{
    auto locked = co_await sessions_lock_->lock();
    auto guard = CO_TRY(std::move(locked));
    auto id = session.binding.session_id;
    sessions_.insert_or_assign(std::move(id), std::move(session));
    co_return Result<void>{};
}

asio::awaitable<Result<std::optional<BoundSession>>> AgentRuntimeService::take_session(std::string chat_session_id)
{
    auto locked = co_await sessions_lock_->lock();
    auto guard = CO_TRY(std::move(locked));
    auto found = sessions_.find(chat_session_id);
    if (found == sessions_.end())
        co_return std::optional<BoundSession>();
    auto session = std::move(found->second);
    sessions_.erase(found);
    co_return std::optional<BoundSession>(std::move(session));
}

asio::awaitable<Result<bool>> AgentRuntimeService::replace_session(BoundSession session)
{
    auto locked = co_await sessions_lock_->lock();
    auto guard = CO_TRY(std::move(locked));
    auto found = sessions_.find(session.binding.session_id);
    if (found == sessions_.end())
        co_return false;
    found->second = std::move(session);
    co_return true;
}

asio::awaitable<Result<void>> AgentRuntimeService::put_control_channel(std::string chat_session_id,
                                                                      agent_control::ControlServerHandle handle)
{
    std::unique_ptr<agent_control::ControlServerHandle> replaced;
    {
        auto locked = co_await control_channels_lock_->lock();
        auto guard = CO_TRY(std::move(locked));
        auto& slot = control_channels_[chat_session_id];
        replaced = std::move(slot);
        slot = std::make_unique<agent_control::ControlServerHandle>(std::move(handle));
    }
    // A replaced server ends here, outside the lock.
    co_return Result<void>{};
}

asio::awaitable<Result<void>> AgentRuntimeService::drop_control_channel(std::string chat_session_id)
{
    std::unique_ptr<agent_control::ControlServerHandle> dropped;
    {
        auto locked = co_await control_channels_lock_->lock();
        auto guard = CO_TRY(std::move(locked));
        auto found = control_channels_.find(chat_session_id);
        if (found != control_channels_.end()) {
            dropped = std::move(found->second);
            control_channels_.erase(found);
        }
    }
    co_return Result<void>{};
}

asio::awaitable<Result<bool>> AgentRuntimeService::has_control_channel(std::string chat_session_id)
{
    auto locked = co_await control_channels_lock_->lock();
    auto guard = CO_TRY(std::move(locked));
    co_return control_channels_.contains(chat_session_id);
}

BroadcastChannel<nlohmann::json>& AgentRuntimeService::agent_events() const { return *run_side_->agent_events; }
BroadcastChannel<nlohmann::json>& AgentRuntimeService::extension_ui_events() const
{
    return *run_side_->extension_ui_events;
}
RunTable& AgentRuntimeService::runs() const { return run_side_->runs; }
PendingUiRequests& AgentRuntimeService::pending_ui_requests() const { return run_side_->pending_ui; }
RunEventHub& AgentRuntimeService::run_events() const { return run_side_->events; }

RuntimeStatus AgentRuntimeService::runtime_status() const
{
    std::lock_guard lock(status_mutex_);
    return *status_;
}

void AgentRuntimeService::set_runtime_phase(std::string phase, std::optional<std::string> last_error_code)
{
    std::lock_guard lock(status_mutex_);
    *status_ = RuntimeStatus{std::move(phase), run_timestamp_now(), std::move(last_error_code)};
}

asio::awaitable<void> AgentRuntimeService::clear_control_channels()
{
    std::map<std::string, std::unique_ptr<agent_control::ControlServerHandle>> dropped;
    {
        auto locked = co_await control_channels_lock_->lock();
        if (!locked)
            co_return;
        dropped.swap(control_channels_);
    }
    // Each server ends here, outside the lock, while the runtime still runs: one left to the
    // runtime's teardown would let its state go there, the run side's channels with it.
    for (auto& [session, handle] : dropped)
        if (handle)
            (void)co_await agent_control::shutdown_control_server(std::move(*handle));
}

asio::awaitable<bool> AgentRuntimeService::has_active_run(std::string chat_session_id) const
{
    if (!active_run_lookup_)
        co_return false;
    co_return co_await active_run_lookup_(std::move(chat_session_id));
}

bool AgentRuntimeService::auto_retry_enabled(std::string const& chat_session_id) const
{
    std::lock_guard lock(auto_retry_mutex_);
    auto found = auto_retry_flags_.find(chat_session_id);
    return found == auto_retry_flags_.end() || found->second;
}

void AgentRuntimeService::set_auto_retry_enabled(std::string const& chat_session_id, bool enabled)
{
    std::lock_guard lock(auto_retry_mutex_);
    auto_retry_flags_.insert_or_assign(chat_session_id, enabled);
}

} // namespace tarvex::agent_runtime
