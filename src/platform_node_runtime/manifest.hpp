#pragma once
// The built-in runtime's manifest, "platform-node-runtime.json" in the target folder of the
// runtime resource root: read and tested in a fixed order, one failure code per test.

#include "core/result.hpp"
#include "platform_node_runtime/records.hpp"

#include <expected>
#include <filesystem>
#include <string_view>

namespace tarvex::platform_node_runtime {

inline constexpr std::string_view manifest_file_name = "platform-node-runtime.json";

[[nodiscard]] std::expected<PlatformNodeRuntimeManifest, PlatformNodeRuntimeError>
read_node_runtime_manifest(std::filesystem::path const& resource_root, std::string_view target);

// The manifest's tests on text already read (the reader's steps after reading the file).
[[nodiscard]] std::expected<PlatformNodeRuntimeManifest, PlatformNodeRuntimeError>
parse_node_runtime_manifest(std::string_view bytes, std::string_view target);

} // namespace tarvex::platform_node_runtime
