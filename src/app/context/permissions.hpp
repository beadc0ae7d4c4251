#pragma once
// The shell's permission catalogue as compiled into the program, and the application's grant:
// which of those permissions the program's own pages in the main window receive.

#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/shell/permission_catalogue.hpp"

namespace tarvex::app {

// The `core:app` command that reports the shell's own version.
inline constexpr std::string_view shell_version_command = "tarvex_version";

// The 15 manifests: the `core` umbrella, the nine core modules and the five plugins.
[[nodiscard]] shell::PermissionCatalogue make_permission_catalogue();

// The permissions granted to the program's own pages in the main window.
[[nodiscard]] std::vector<shell::PermissionGrant> application_grants();

// The application's grants resolved against a catalogue.
[[nodiscard]] Result<shell::AccessGrant> make_access_grant(shell::PermissionCatalogue const& catalogue);

} // namespace tarvex::app
