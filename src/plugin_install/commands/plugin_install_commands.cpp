#include "plugin_install/commands/plugin_install_commands.hpp"

namespace tarvex::plugin_install::commands {

std::span<dispatch::CommandEntry const> plugin_install_commands() { return {}; }

} // namespace tarvex::plugin_install::commands
