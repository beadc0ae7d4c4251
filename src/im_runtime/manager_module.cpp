#include "im_runtime/manager_module.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "im_runtime/bridge/im_agent_bridge.hpp"
#include "im_runtime/commands/im_runtime_commands.hpp"
#include "im_runtime/manager/im_connector_launch.hpp"
#include "im_runtime/manager/im_runtime_manager.hpp"
#include "platform/credential_store.hpp"
#include "platform/shell/app_handle.hpp"

namespace tarvex::im_runtime {

namespace asio = boost::asio;

namespace {

constexpr std::string_view startup_target = "tarvex";
// The stop waits at most its own 5 seconds for the connector and a bounded end of its tree;
// exit gives it this long in all.
constexpr std::chrono::seconds stop_bound_at_exit{15};
// A resume still preparing the managed Node (an archive to unpack and check) is let finish.
constexpr std::chrono::seconds resume_bound_at_exit{60};

} // namespace

std::span<dispatch::CommandEntry const> manager_commands() { return commands::im_runtime_commands(); }

asio::awaitable<Result<void>> im_runtime_phase(dispatch::StartupContext& context)
{
    auto& app = *context.app;
    auto credentials = app.state().get<platform::CredentialStore>();
    if (!credentials || !context.storage)
        co_return std::unexpected(AppError::internal("the IM runtime manager needs the storage and the credential store"));
    ImRuntimeParts parts{context.app, context.storage, context.handover.get<ImAgentBridge>(), std::move(credentials)};
    auto built = new_im_runtime_manager(std::move(parts));
    auto manager = CO_TRY(std::move(built));
    if (!app.state().manage(manager))
        log::error(startup_target, "managed state registered twice", {{"state", "ImRuntimeManager"}});
    manager->resume_done = asio::co_spawn(app.runtime().io(), resume_im_runtime(manager), asio::use_future);
    log::info(startup_target, "本地 IM Runtime 控制面已注入 AppState",
              {{"operation", "desktop.startup.im_runtime"}, {"local_only", true}});
    co_return Result<void>{};
}

bool stop_manager_at_exit(shell::AppHandle& app)
{
    auto manager = app.state().get<ImRuntimeManager>();
    if (!manager)
        return false;
    if (manager->resume_done.valid() && manager->resume_done.wait_for(resume_bound_at_exit) == std::future_status::ready) {
        try {
            manager->resume_done.get();
        } catch (...) {
            log::error(startup_target, "已连接社媒账号的本机接收服务恢复任务异常结束",
                       {{"operation", "desktop.startup.im_runtime.resume"}});
        }
    }
    auto done = asio::co_spawn(app.runtime().io(), stop_im_runtime(*manager), asio::use_future);
    (void)done.wait_for(stop_bound_at_exit);
    return true;
}

} // namespace tarvex::im_runtime
