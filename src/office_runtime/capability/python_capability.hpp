#pragma once
// The background preparation of the default Python capability: the office tool's check, then
// the dedicated Python, then the "doc-ai" and "doc-ai-ocr" packs with their health runs. It
// keeps no state; what it leaves behind belongs to the operations it calls.

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "python_runtime/component_install.hpp"
#include "python_runtime/runtime_install.hpp"

namespace tarvex::shell {
class AppHandle;
}

namespace tarvex::office_runtime {

// How the Python side is reached; tests give fake update hosts and a fake interpreter.
struct PythonCapabilitySettings {
    python_runtime::RuntimeInstallSettings runtime;
    python_runtime::ComponentInstallSettings components;
};

// Whether both offline model folders of the installed doc-ai-ocr pack hold something (false
// without the pack); other "无法获取 Python 组件目录: ..." without a data directory.
[[nodiscard]] Result<bool> ocr_offline_models_ready(shell::AppHandle& app);

// The pack's "health health" run; healthy when it exits 0.
[[nodiscard]] boost::asio::awaitable<Result<bool>> python_component_health(shell::AppHandle& app, std::string id);

// One run of the whole preparation; the first error ends it, nothing is undone. Holds
// python_runtime_lock only around the dedicated Python's status and installation.
[[nodiscard]] boost::asio::awaitable<Result<void>>
prepare_default_python_capability(shell::AppHandle& app, PythonCapabilitySettings settings);

// Runs the preparation once in the background and returns at once. Its failure is logged as
// WARN "默认 Python 能力后台准备失败"; nobody awaits or cancels it while the program runs.
void spawn_default_python_capability_preparation(shell::AppHandle& app);
// At the program's exit: cancels a run still going and waits a few seconds for it to end.
void end_default_python_capability_preparation(shell::AppHandle& app);

} // namespace tarvex::office_runtime
