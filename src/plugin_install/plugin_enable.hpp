#pragma once
// Enable, disable and component switches: changes of the install lock alone.

namespace tarvex::plugin_install {} // namespace tarvex::plugin_install
