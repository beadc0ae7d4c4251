#include "storage/module.hpp"

#include "core/async.hpp"
#include "core/file_io.hpp"
#include "platform/shell/app_handle.hpp"
#include "storage/storage.hpp"

namespace tarvex::storage {

namespace {

// A killed write's hidden sibling is otherwise taken only by the next write of its name, and
// many names (a record named by its id) are never written again. A sibling that a write of this
// run, or of another process, holds is left to it.
asio::awaitable<Result<void>> atomic_write_leftovers(dispatch::StartupContext& context)
{
    auto const& data_dir = context.data_dir;
    auto sweep = [&data_dir] { return remove_atomic_write_leftovers_below(data_dir); };
    (void)co_await run_blocking(context.app->runtime(), sweep);
    co_return Result<void>{};
}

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
    {"atomic_write_leftovers", &atomic_write_leftovers},
    {"storage_init", &storage_init},
};

} // namespace

dispatch::AreaModule module() { return {"storage", {}, phases, &close_storage}; }

} // namespace tarvex::storage
