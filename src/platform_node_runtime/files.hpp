#pragma once
// Small file helpers of the managed Node runtime.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace tarvex::platform_node_runtime {

// The whole file as bytes.
[[nodiscard]] std::expected<std::string, std::error_code> read_file_bytes(std::filesystem::path const& path);

} // namespace tarvex::platform_node_runtime
