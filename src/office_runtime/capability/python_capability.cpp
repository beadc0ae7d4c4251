// Stage 1 office tool, stage 2 dedicated Python (under python_runtime_lock), stage 3 doc-ai,
// stage 4 doc-ai-ocr. Each step awaits the one before; an office tool failure leaves the Python
// side untouched. No code here holds two locks: the component installations take their own.

#include "office_runtime/capability/python_capability.hpp"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/async.hpp"
#include "core/runtime.hpp"
#include "core/async_mutex.hpp"
#include "core/log.hpp"
#include "office_runtime/office_manifest.hpp"
#include "office_runtime/office_readiness.hpp"
#include "platform/shell/app_handle.hpp"
#include "python_runtime/components.hpp"
#include "python_runtime/doc_ai_pack.hpp"
#include "python_runtime/runtime_probe.hpp"

namespace tarvex::office_runtime {

namespace fs = std::filesystem;
namespace py = python_runtime;

namespace {

constexpr std::string_view capability_target = "tarvex::python_capability";

Result<std::shared_ptr<py::PythonRuntimeLocks>> runtime_locks(shell::AppHandle& app)
{
    if (auto locks = app.state().get<py::PythonRuntimeLocks>())
        return locks;
    return std::unexpected(AppError::other("Python 运行时锁不可用"));
}

Result<fs::path> component_data_dir(shell::AppHandle& app)
{
    if (auto dir = app.app_data_dir())
        return *dir;
    return std::unexpected(AppError::other("无法获取 Python 组件目录: " + std::string(py::data_dir_unavailable)));
}

void log_installed(std::string_view message, py::InstalledPythonComponent const& installed)
{
    log::info(capability_target, message,
              {{"component", installed.component},
               {"version", installed.version},
               {"target", installed.target},
               {"installed", installed.installed}});
}

// The pack present with both model folders filled.
Result<bool> ocr_pack_ready(shell::AppHandle& app)
{
    auto component = TRY(resolve_doc_ai_ocr_sidecar(app));
    if (!component)
        return false;
    return ocr_offline_models_present(*component);
}

asio::awaitable<Result<py::InstalledPythonComponent>> install_pack(shell::AppHandle& app, std::string id,
                                                                   py::ComponentInstallSettings settings)
{
    auto locks = CO_TRY(runtime_locks(app));
    auto data_dir = CO_TRY(component_data_dir(app));
    auto installed = co_await py::install_python_component(app.runtime(), locks->component_install_lock,
                                                           std::move(data_dir), std::move(id), std::move(settings));
    co_return installed;
}

// Stage 2: the dedicated Python, installed when the status is anything but "managed_ready".
asio::awaitable<Result<void>> prepare_dedicated_python(shell::AppHandle& app, py::RuntimeInstallSettings settings)
{
    auto locks = CO_TRY(runtime_locks(app));
    auto locked = co_await locks->python_runtime_lock.lock();
    auto guard = CO_TRY(std::move(locked));
    auto read = co_await py::get_python_runtime_status(app);
    auto status = CO_TRY(std::move(read));
    if (status.status != "managed_ready") {
        auto data_dir = app.app_data_dir();
        if (!data_dir)
            co_return std::unexpected(
                AppError::runtime_unavailable("无法获取运行时目录: " + std::string(py::data_dir_unavailable)));
        auto downloaded = co_await py::download_python_runtime(app.runtime(), *data_dir, std::move(settings));
        CO_TRY(std::move(downloaded));
        auto again = co_await py::get_python_runtime_status(app);
        status = CO_TRY(std::move(again));
    }
    guard.unlock();
    // A usable system Python does not do: the packs run on the dedicated one.
    if (status.status != "managed_ready")
        co_return std::unexpected(AppError::other("Tarvex 专用 Python 未准备完成"));
    co_return Result<void>{};
}

} // namespace

Result<bool> ocr_offline_models_ready(shell::AppHandle& app) { return ocr_pack_ready(app); }

asio::awaitable<Result<bool>> python_component_health(shell::AppHandle& app, std::string id)
{
    std::string label = id;
    std::string command = "health";
    std::string argument = "health";
    auto ran = co_await py::run_python_component(app, std::move(id), std::move(label), std::move(command),
                                                 std::move(argument));
    auto output = CO_TRY(std::move(ran));
    co_return output.success;
}

asio::awaitable<Result<void>> prepare_default_python_capability(shell::AppHandle& app, PythonCapabilitySettings settings)
{
    auto checked = co_await prepare_office_runtime(app);
    auto tool = CO_TRY(std::move(checked));
    log::info(capability_target, "Slatework 已通过环境检测", {{"version", tool.version}, {"target", tool.target}});

    auto runtime_settings = std::move(settings.runtime);
    auto dedicated = co_await prepare_dedicated_python(app, std::move(runtime_settings));
    CO_TRY(std::move(dedicated));

    if (!CO_TRY(py::check_doc_ai_office_writers(app))) {
        std::string id = "doc-ai";
        auto components = settings.components;
        auto installing = co_await install_pack(app, std::move(id), std::move(components));
        log_installed("默认 Python 文档能力已准备", CO_TRY(std::move(installing)));
    }
    if (CO_TRY(py::check_doc_ai_office_writers(app))) {
        std::string id = "doc-ai";
        auto health = co_await python_component_health(app, std::move(id));
        if (!CO_TRY(std::move(health)))
            co_return std::unexpected(AppError::other("Python Office 包健康检查失败"));
    } else {
        log::info(capability_target, "Python Office 批量模板能力尚未就绪，保持 Slatework 降级并继续准备 OCR", {});
    }

    if (!CO_TRY(ocr_pack_ready(app))) {
        std::string id = "doc-ai-ocr";
        auto components = settings.components;
        auto installing = co_await install_pack(app, std::move(id), std::move(components));
        log_installed("默认 OCR 和复杂版面能力已准备", CO_TRY(std::move(installing)));
    }
    if (CO_TRY(ocr_pack_ready(app))) {
        std::string id = "doc-ai-ocr";
        auto health = co_await python_component_health(app, std::move(id));
        if (!CO_TRY(std::move(health)))
            co_return std::unexpected(AppError::other("OCR/Docling 离线模型健康检查失败"));
    } else {
        log::info(capability_target, "OCR/Docling 离线模型尚未就绪，保持基础文档能力", {});
    }
    co_return Result<void>{};
}

namespace {

// The start-up's run, so that the program's exit can end it: the run borrows the application
// handle, which must not go while the run still uses it.
struct BackgroundPreparation {
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool running = true;
    asio::cancellation_signal cancel; // emitted on `strand` only
    asio::strand<asio::io_context::executor_type> strand;
    explicit BackgroundPreparation(asio::io_context& io) : strand(asio::make_strand(io)) {}
};

// Past this the exit goes on: a run inside a child's wait has had its cancel by then.
constexpr std::chrono::seconds background_end_bound{5};

} // namespace

void spawn_default_python_capability_preparation(shell::AppHandle& app)
{
    auto background = std::make_shared<BackgroundPreparation>(app.runtime().io());
    if (!app.state().manage(background)) {
        log::error("tarvex", "managed state registered twice", {{"state", "BackgroundPreparation"}});
        return;
    }
    auto task = [](shell::AppHandle& handle) -> asio::awaitable<void> {
        PythonCapabilitySettings settings;
        auto prepared = co_await prepare_default_python_capability(handle, std::move(settings));
        if (!prepared)
            log::warn(capability_target, "默认 Python 能力后台准备失败", {{"error", format_app_error(prepared.error())}});
    };
    asio::co_spawn(background->strand, task(app),
                   asio::bind_cancellation_slot(background->cancel.slot(), [background](std::exception_ptr thrown) {
                       if (thrown)
                           log::error(capability_target, "默认 Python 能力后台准备异常结束", {});
                       std::lock_guard lock(background->mutex);
                       background->running = false;
                       background->ended_cv.notify_all();
                   }));
}

void end_default_python_capability_preparation(shell::AppHandle& app)
{
    auto background = app.state().get<BackgroundPreparation>();
    if (!background)
        return;
    asio::post(background->strand, [background] { background->cancel.emit(asio::cancellation_type::terminal); });
    std::unique_lock lock(background->mutex);
    background->ended_cv.wait_for(lock, background_end_bound, [&] { return !background->running; });
}

} // namespace tarvex::office_runtime
