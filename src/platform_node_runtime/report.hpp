#pragma once
// The step reports a prepared or reused runtime carries.

#include "platform_node_runtime/records.hpp"

#include <string_view>

namespace tarvex::platform_node_runtime {

[[nodiscard]] PlatformNodeRuntimeReport build_node_self_check_report(NodeRuntimeInstallation const& installation,
                                                                     std::string_view node_version,
                                                                     std::string_view npm_version);
[[nodiscard]] PlatformNodeRuntimeReport build_node_reuse_report(PlatformNodeRuntimeManifest const& manifest,
                                                                std::string_view runtime_version);

} // namespace tarvex::platform_node_runtime
