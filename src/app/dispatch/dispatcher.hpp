#pragma once
// The command dispatcher: finds a command by its exact name, runs it within the call
// (immediate commands) or as a detached task on the shared runtime, and answers the call.

#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>

#include "app/dispatch/command.hpp"

namespace tarvex::app {

class Dispatcher {
public:
    Dispatcher(std::span<CommandEntry const> table, std::shared_ptr<shell::AppHandle> app);

    // True when the name is in the table: the call has been taken and is answered (an
    // immediate command before this returns, a task command later). False leaves the call
    // untouched for the shell to answer "not found".
    [[nodiscard]] bool dispatch(shell::Call& call);

    [[nodiscard]] bool contains(std::string_view name) const { return table_.contains(name); }

private:
    std::unordered_map<std::string_view, CommandEntry> table_;
    std::shared_ptr<shell::AppHandle> app_;
};

// Writes a success value as JSON text, or answers the writer's error text.
[[nodiscard]] shell::CallAnswer answer_from_outcome(CommandOutcome const& outcome);

} // namespace tarvex::app
