#pragma once
// The set-up sequence: one straight line of phases that opens the storage, loads the settings
// and builds the long-lived services, then hands them to the shell as managed state.

#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace tarvex::bug_report {
class BugReporter;
}

namespace tarvex::shell {
class AppHandle;
}

namespace tarvex::app {

struct SetupSequenceInputs {
    std::shared_ptr<shell::AppHandle> app;
    std::filesystem::path data_dir;
    std::optional<std::filesystem::path> self_check_output;
    std::shared_ptr<bug_report::BugReporter> bug_reporter;
};

// True when every phase ran and the objects were handed to the shell; false when a fatal phase
// stopped start-up (its failure dialog is then pending).
[[nodiscard]] boost::asio::awaitable<bool> setup_app(SetupSequenceInputs inputs);

} // namespace tarvex::app
