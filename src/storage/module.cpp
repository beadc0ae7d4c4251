#include "storage/module.hpp"

#include "core/async.hpp"
#include "platform/shell/app_handle.hpp"
#include "storage/storage.hpp"

namespace tarvex::storage {

namespace {

asio::awaitable<Result<void>> storage_init(dispatch::StartupContext& context)
{
    auto opened = StorageEngine::open_in_directory(context.app->runtime(), context.data_dir, context.migration_hooks);
    context.storage = CO_TRY(std::move(opened));
    co_return Result<void>{};
}

// Queued writes finish and the write connection closes before the runtime stops.
void close_storage(shell::AppHandle& app)
{
    if (auto engine = app.state().get<StorageEngine>())
        engine->close();
}

constexpr dispatch::StartupPhase phases[] = {
    {"storage_init", &storage_init},
};

} // namespace

dispatch::AreaModule module() { return {"storage", {}, phases, &close_storage}; }

} // namespace tarvex::storage
