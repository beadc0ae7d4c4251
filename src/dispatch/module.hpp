#pragma once
// How an area plugs into the program: one module entry with its commands for the table, its
// start-up phases, its exit hook, the helper mode it may run the process in and its steps of
// the migration runner and the folders its replacing writes write into. The build lists the
// modules (each area records its own); the start-up frame runs their phases in the order of
// the start-up table and the command table takes their commands.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "dispatch/command.hpp"
#include "dispatch/startup_order.hpp"
#include "platform/shell/state_registry.hpp"
#include "dispatch/migration_hook.hpp"

namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::dispatch {

// What the phases share. The storage phase opens the storage; the frame registers it as managed
// state once every phase has run (the hand-over), so no command sees a half-built program.
struct StartupContext {
    std::shared_ptr<shell::AppHandle> app;
    std::filesystem::path data_dir;
    std::optional<std::filesystem::path> self_check_output;
    std::shared_ptr<storage::StorageEngine> storage;
    // Objects that phases build for later phases and that the shell manages only from the
    // hand-over on (step 20), like the storage.
    shell::StateRegistry handover;
    // Set by a phase that has asked the program to end (the self-check): no later phase runs,
    // and what was built is handed over so that the exit handling finds it.
    bool process_ending = false;
    // Every module's migration hooks, for the storage phase that runs the migrations.
    std::vector<dispatch::MigrationHook> migration_hooks;
    // Every module's written folders, for the storage phase that sweeps them.
    std::vector<std::string_view> written_folders;
};

// One phase of start-up, by its row in the start-up table (dispatch/startup_order.hpp), which
// gives its place. A phase that returns an error stops start-up: the frame shows the storage
// failure dialog for the operation "desktop.startup.<reported_as>" of its row with the error's
// kind. A phase whose failure must not stop start-up logs it and returns success.
struct StartupPhase {
    std::string_view name;
    boost::asio::awaitable<Result<void>> (*run)(StartupContext& context);
};

// What an area does when the program exits, before the runtime stops. The modules' hooks run
// in the reverse of their listed order, so the storage, listed first, closes last.
using ExitHook = void (*)(shell::AppHandle& app);

// A mode in which the process serves one of an area's helpers instead of being the program.
// Asked first, before the lock, the log or the window: it gives the exit code when this process
// is the helper and nothing otherwise.
using HelperMode = std::optional<int> (*)(std::vector<std::string> const& args);

struct AreaModule {
    std::string_view name;
    std::span<CommandEntry const> commands;
    std::span<StartupPhase const> phases;
    ExitHook at_exit = nullptr;
    HelperMode helper_mode = nullptr;
    // Steps over the area's own tables that the migration runner runs before a migration.
    std::span<dispatch::MigrationHook const> migration_hooks;
    // The folders below the data folder that the area's replacing writes write into, as
    // remove_atomic_write_leftovers_in (core/file_io.hpp) reads them: what killed writes left
    // there goes after start-up. Never a folder whose content a user or an agent lays.
    std::span<std::string_view const> written_folders;
};

} // namespace tarvex::dispatch
