#pragma once
// The command table and the dispatcher: finds a command by its exact name, runs it within the
// call (immediate commands) or as a task on the shared runtime, and answers the call in the
// form the command's entry declares.

#include <chrono>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>

#include "core/result.hpp"
#include "dispatch/command.hpp"

namespace tarvex::dispatch {

// Every command by its exact name. A name given twice is a fault of the assembly, refused when
// the table is built rather than one entry silently shadowing the other.
class CommandTable {
public:
    [[nodiscard]] static Result<CommandTable> build(std::span<std::span<CommandEntry const> const> areas);
    [[nodiscard]] static Result<CommandTable> build(std::span<CommandEntry const> entries);

    [[nodiscard]] CommandEntry const* find(std::string_view name) const;
    [[nodiscard]] std::size_t size() const { return entries_.size(); }

private:
    std::unordered_map<std::string_view, CommandEntry> entries_;
};

class Dispatcher {
public:
    Dispatcher(CommandTable table, std::shared_ptr<shell::AppHandle> app);

    // True when the name is in the table: the call has been taken and is answered (an
    // immediate command before this returns, a task command later). False leaves the call
    // untouched for the shell to answer "not found".
    [[nodiscard]] bool dispatch(shell::Call& call);

    [[nodiscard]] bool contains(std::string_view name) const { return table_.find(name) != nullptr; }

    // At exit, before the areas end: every task command still running is cancelled (the wait it
    // is in, and every later one, ends with the cancellation); one that ends so answers that the
    // program is ending.
    void cut_tasks();
    // At exit, after the areas ended and before the runtime stops: waits up to `bound` for the
    // task commands to leave. A task's frame holds the application handle, so a frame still
    // there would be its last owner inside the runtime's teardown and end every area's service
    // there; when one is left, the handle is kept to the process end instead. False then.
    bool end_tasks_at_exit(std::chrono::milliseconds bound);

    struct InFlight;

private:
    CommandTable table_;
    std::shared_ptr<shell::AppHandle> app_;
    std::shared_ptr<InFlight> in_flight_;
};

// The answer to a call: the success value as JSON text, or the failure in the entry's form.
[[nodiscard]] shell::CallAnswer answer_from_outcome(Outcome const& outcome, FailureForm const& form);

// The JSON value a failure answers (a fault record, an area's failure record or a string).
[[nodiscard]] nlohmann::ordered_json failure_answer(CommandError const& error, FailureForm const& form);

} // namespace tarvex::dispatch
