#pragma once
// The chat area as the program assembles it: the session, history, attachment and export commands and the cloud chat sync.

#include "dispatch/module.hpp"

namespace tarvex::chat {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::chat
