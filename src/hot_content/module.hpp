#pragma once
// Hot content and the AI news as the program assembles them: the update lock and the three
// commands. Nothing starts an update or a news fetch by itself.

#include "dispatch/module.hpp"

namespace tarvex::hot_content {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::hot_content
