#pragma once
// Data of the retired memory-ai component, removed at start so it never lingers on disk.

#include <filesystem>
#include <vector>

#include "core/result.hpp"

namespace tarvex::python_runtime {

// Removes "runtimes/python/components/memory-ai" and "memory-ai" under the data directory when
// they exist; gives the directories removed.
[[nodiscard]] Result<std::vector<std::filesystem::path>> remove_retired_memory_ai_data(std::filesystem::path const& data_dir);

} // namespace tarvex::python_runtime
