#pragma once
// The HTML workflow runtime's module entry: its commands, its start and its stop at exit.

#include "dispatch/module.hpp"

namespace tarvex::workflow_html_runtime {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::workflow_html_runtime
