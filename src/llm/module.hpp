#pragma once
// The LLM area as the program assembles it: the step that resolves its configuration after the settings load.

#include "dispatch/module.hpp"

namespace tarvex::llm {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::llm
