#include "generative_ui/module.hpp"

#include "generative_ui/commands/ui_artifact_commands.hpp"

namespace tarvex::generative_ui {

dispatch::AreaModule module() { return {"generative_ui", commands::ui_artifact_commands(), {}}; }

} // namespace tarvex::generative_ui
