#pragma once
// Reading the members of the subsystem's JSON files with the one strict reader of core.

#include "core/json_read.hpp"

namespace tarvex::platform_node_runtime {

using tarvex::exact_member;

} // namespace tarvex::platform_node_runtime
