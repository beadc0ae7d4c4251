/*
 * Registers the citation commands under the area name true_sources and nothing else.
 */
#include "true_sources/module.hpp"

#include "true_sources/commands/true_sources_commands.hpp"

namespace tarvex::true_sources {

dispatch::AreaModule module() { return {"true_sources", commands::true_sources_commands(), {}}; }

} // namespace tarvex::true_sources
