#pragma once
// Small file helpers of the managed Node runtime: the whole-file read is the core's.

#include "core/file_io.hpp"

namespace tarvex::platform_node_runtime {

using tarvex::read_file_bytes;

} // namespace tarvex::platform_node_runtime
