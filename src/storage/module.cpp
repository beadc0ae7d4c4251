#include "storage/module.hpp"

#include <future>
#include <memory>

#include "core/async.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "storage/storage.hpp"

namespace tarvex::storage {

namespace {

// A killed write's hidden sibling is otherwise taken only by the next write of its name, and
// many names (a record named by its id) are never written again. The sweep looks through the
// folders the areas' replacing writes write into and nothing else, beside the first commands
// rather than before them: a write of this run holds its sibling, so the sweep never takes it.
// The exit waits for the sweep's end, so that what it began it finishes.
struct LeftoverSweep {
    std::shared_future<void> ended;
};

asio::awaitable<Result<void>> atomic_write_leftovers(dispatch::StartupContext& context)
{
    auto sweep = std::make_shared<LeftoverSweep>();
    std::promise<void> ended;
    sweep->ended = ended.get_future().share();
    // The names are the modules' constants, which live as long as the program.
    post_blocking(context.app->runtime(),
                  [root = context.data_dir, folders = context.written_folders, ended = std::move(ended)]() mutable {
                      (void)remove_atomic_write_leftovers_in(root, folders);
                      ended.set_value();
                  });
    if (!context.handover.manage(std::move(sweep)))
        log::error("tarvex::storage", "managed state registered twice", {{"state", "LeftoverSweep"}});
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
    // A sweep the runtime dropped unstarted breaks its promise, which ends the wait too.
    if (auto sweep = app.state().get<LeftoverSweep>())
        sweep->ended.wait();
    if (auto engine = app.state().get<StorageEngine>())
        engine->close();
}

constexpr dispatch::StartupPhase phases[] = {
    {"storage_init", &storage_init},
    {"atomic_write_leftovers", &atomic_write_leftovers},
};

} // namespace

dispatch::AreaModule module() { return {"storage", {}, phases, &close_storage}; }

} // namespace tarvex::storage
