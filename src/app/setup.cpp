#include "app/setup.hpp"

#include <fmt/format.h>

#include <future>

#include "auth/auth_credential_store.hpp"
#include "config/settings_store.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "storage/storage.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/credential_store.hpp"
#include "platform/shell/window.hpp"

namespace tarvex::app {

namespace {

constexpr std::string_view setup_target = "tarvex::setup";

Result<std::filesystem::path> prepare_data_dir(shell::AppHandle& app, SetupInputs const& inputs)
{
    auto directory = inputs.release_smoke_data_dir ? inputs.release_smoke_data_dir : app.app_data_dir();
    if (!directory)
        return std::unexpected(AppError::config("application data directory cannot be resolved"));
    std::error_code error;
    std::filesystem::create_directories(*directory, error);
    if (error)
        return std::unexpected(AppError::io(io_error_kind_from_errno(error.value()),
                                            fmt::format("{} (os error {})", error.message(), error.value())));
    return *directory;
}

// Runs a start-up step on the shared runtime and waits for it: set-up itself is sequential.
template <class T>
Result<T> wait_on_runtime(Runtime& runtime, asio::awaitable<Result<T>> step)
{
    std::promise<Result<T>> done;
    asio::co_spawn(runtime.io(), std::move(step), [&](std::exception_ptr thrown, Result<T> result) {
        if (thrown)
            done.set_value(std::unexpected(AppError::internal("start-up step threw")));
        else
            done.set_value(std::move(result));
    });
    return done.get_future().get();
}

asio::awaitable<Result<std::shared_ptr<config::SettingsStore>>> load_settings(Runtime& runtime,
                                                                               std::shared_ptr<storage::StorageEngine> engine)
{
    auto row = co_await config::read_stored_settings_row(*engine);
    auto stored = CO_TRY(row);
    auto credentials = std::make_shared<auth::AuthCredentialStore const>(platform::make_secret_service_store());
    auto loaded = co_await config::load_settings_store(runtime, engine->writer(), std::move(credentials), std::move(stored));
    co_return CO_TRY(loaded);
}

// The storage engine and the settings store, the state that every later area reads.
Result<void> register_core_state(shell::AppHandle& app, std::filesystem::path const& data_dir)
{
    auto engine = TRY(storage::StorageEngine::open_in_directory(app.runtime(), data_dir));
    auto store = TRY(wait_on_runtime(app.runtime(), load_settings(app.runtime(), engine)));
    if (!app.state().manage(std::move(engine)) || !app.state().manage(std::move(store)))
        return std::unexpected(AppError::internal("managed state registered twice"));
    return {};
}

} // namespace

Result<void> run_setup_hook(shell::AppHandle& app, SetupInputs inputs)
{
    if (inputs.runtime_self_check_output) {
        // A self-check run never shows the window.
        if (auto* window = app.windows().find("main"))
            (void)window->hide();
    }
    auto data_dir = prepare_data_dir(app, inputs);
    if (!data_dir) {
        log::error(setup_target, "数据目录不可用", {{"operation", "desktop.startup.data_dir"},
                                                    {"kind", app_error_kind_name(data_dir.error())}});
        return std::unexpected(std::move(data_dir).error());
    }
    return register_core_state(app, *data_dir);
}

void handle_run_event(shell::AppHandle& app, RunEvent event)
{
    if (event != RunEvent::Exit)
        return;
    // Queued writes finish and the write connection closes before the runtime stops.
    if (auto engine = app.state().get<storage::StorageEngine>())
        engine->close();
}

} // namespace tarvex::app
