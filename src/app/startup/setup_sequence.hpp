#pragma once
// The set-up sequence: the phases of every area's module in the documented order, each to its
// end before the next starts, then the hand-over of the storage to the shell.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>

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

// True when every phase ran and the objects were handed to the shell; false when a phase
// stopped start-up (its failure dialog is then pending).
[[nodiscard]] boost::asio::awaitable<bool> setup_app(SetupSequenceInputs inputs,
                                                     std::span<dispatch::AreaModule const> modules);

} // namespace tarvex::app
