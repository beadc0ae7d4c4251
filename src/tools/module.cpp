#include "tools/module.hpp"

#include "core/async.hpp"
#include "platform/shell/app_handle.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::tools {

namespace {

constexpr std::string_view startup_target = "tarvex";

// Capabilities that earlier runs stored come back as unavailable until their tools register
// again; a failed restore starts with an empty catalogue.
asio::awaitable<Result<void>> capability_catalog(dispatch::StartupContext& context)
{
    auto registry = std::make_shared<ToolRegistry>();
    auto restored = co_await registry->restore_capability_snapshots(context.storage);
    if (restored) {
        log::info(startup_target, "工具能力快照已恢复",
                  {{"restored", *restored}, {"operation", "desktop.startup.capability_catalog"}});
    } else {
        log::warn(startup_target, "工具能力快照恢复失败，继续使用本次运行时注册",
                  {{"error", log::Formatted{format_app_error(restored.error())}},
                   {"operation", "desktop.startup.capability_catalog"}});
    }
    if (!context.app->state().manage(registry))
        log::error(startup_target, "managed state registered twice", {{"state", "ToolRegistry"}});
    co_return Result<void>{};
}

constexpr dispatch::StartupPhase phases[] = {
    {"capability_catalog", dispatch::StartupStep::CapabilityCatalog, 0, &capability_catalog},
};

} // namespace

dispatch::AreaModule module() { return {"tools", {}, phases}; }

} // namespace tarvex::tools
