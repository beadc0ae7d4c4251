#pragma once
// The set-up sequence: the phases of every area's module in the documented order, each to its
// end before the next starts, then the hand-over of the storage to the shell.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dispatch/module.hpp"

namespace tarvex::shell {
class AppHandle;
}

namespace tarvex::app {

struct SetupSequenceInputs {
    std::shared_ptr<shell::AppHandle> app;
    std::filesystem::path data_dir;
    std::optional<std::filesystem::path> self_check_output;
};

// A module's phase at its row of the start-up table.
struct ScheduledPhase {
    dispatch::StartupSlot const* slot;
    decltype(dispatch::StartupPhase::run) run;
};

// A phase that the modules and the start-up table disagree on, and why.
struct MisplacedPhase {
    std::string_view phase;
    std::string_view area;
    std::string_view reason;
};

// The modules' phases in the order of the start-up table. Refused: a phase that has no row, one
// that an area other than its row's registers, a row registered twice, and a row that its area,
// built into this program, leaves out. A row of an area that this program does not build is
// skipped.
[[nodiscard]] std::expected<std::vector<ScheduledPhase>, MisplacedPhase>
schedule_startup_phases(std::span<dispatch::AreaModule const> modules);

// True when every phase ran and the objects were handed to the shell; false when a phase
// stopped start-up (its failure dialog is then pending).
[[nodiscard]] boost::asio::awaitable<bool> setup_app(SetupSequenceInputs inputs,
                                                     std::span<dispatch::AreaModule const> modules);

} // namespace tarvex::app
