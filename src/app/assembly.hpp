#pragma once
// Assembles the application shell: the plugin commands, the bug reporter and the system
// credential store as managed state, and the command dispatcher behind the access authority.

#include <memory>

#include "dispatch/dispatcher.hpp"
#include "core/result.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/shell.hpp"

namespace tarvex::bug_report {
class BugReporter;
}

namespace tarvex::app {

struct GeneratedContext;

struct AssembledShell {
    std::shared_ptr<shell::AppHandle> app;
    std::unique_ptr<dispatch::Dispatcher> dispatcher;
    std::shared_ptr<shell::Shell> shell;
};

[[nodiscard]] Result<AssembledShell> assemble_shell(shell::AppServices services, GeneratedContext const& context,
                                                    std::shared_ptr<bug_report::BugReporter> reporter);

} // namespace tarvex::app
