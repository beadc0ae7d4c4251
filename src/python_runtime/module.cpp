#include "python_runtime/module.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "python_runtime/commands/python_runtime_commands.hpp"
#include "python_runtime/retired_memory.hpp"
#include "python_runtime/component_install.hpp"
#include "python_runtime/runtime_install.hpp"

namespace tarvex::python_runtime {

namespace {

constexpr std::string_view startup_target = "tarvex";

// Data of the retired memory-ai component, under the resolver's directory (never the release
// smoke run's). It runs before the storage opens; a failure is only logged.
asio::awaitable<Result<void>> retired_memory_cleanup(dispatch::StartupContext& context)
{
    auto resolved = context.app->app_data_dir();
    auto removed = resolved ? remove_retired_memory_ai_data(*resolved)
                            : Result<std::vector<std::filesystem::path>>(std::unexpected(
                                  AppError::other("无法获取 Python 组件目录: application data directory unavailable")));
    if (!removed) {
        log::warn(startup_target, "旧 memory-ai 数据清理失败",
                  {{"operation", "desktop.startup.retired_memory_cleanup"},
                   {"source_kind", "storageOperation"},
                   {"error_category", app_error_kind_name(removed.error())}});
    } else if (!removed->empty()) {
        log::info(startup_target, "旧 memory-ai 组件与私有存储已清理",
                  {{"operation", "desktop.startup.retired_memory_cleanup"}, {"removed_directory_count", removed->size()}});
    }
    co_return Result<void>{};
}

// The runtime and pack installation locks, before anything can take them.
asio::awaitable<Result<void>> python_runtime_locks(dispatch::StartupContext& context)
{
    auto& app = *context.app;
    if (!app.state().manage(std::make_shared<PythonRuntimeLocks>(app.runtime())))
        log::error("tarvex", "managed state registered twice", {{"state", "PythonRuntimeLocks"}});
    co_return Result<void>{};
}

// What a reinstall killed between its renames left, before anything can install or read the
// runtime. A failure is only logged: the status then reports the runtime as broken.
asio::awaitable<Result<void>> python_runtime_switch_repair(dispatch::StartupContext& context)
{
    auto data_dir = context.app->app_data_dir();
    if (!data_dir)
        co_return Result<void>{};
    if (auto repaired = repair_python_runtime_switch(*data_dir); !repaired)
        log::warn(startup_target, "Python 运行时切换修复失败",
                  {{"operation", "desktop.startup.python_runtime_switch_repair"},
                   {"error", format_app_error(repaired.error())}});
    if (auto repaired = repair_python_component_switches(*data_dir); !repaired)
        log::warn(startup_target, "Python 组件切换修复失败",
                  {{"operation", "desktop.startup.python_runtime_switch_repair"},
                   {"error", format_app_error(repaired.error())}});
    co_return Result<void>{};
}

constexpr dispatch::StartupPhase phases[] = {
    {"retired_memory_cleanup", &retired_memory_cleanup},
    {"python_runtime_locks", &python_runtime_locks},
    {"python_runtime_switch_repair", &python_runtime_switch_repair},
};

} // namespace

dispatch::AreaModule module() { return {"python_runtime", commands::python_runtime_commands(), phases}; }

} // namespace tarvex::python_runtime
