#include "platform_node_runtime/report.hpp"

#include "bug_report/diagnostics_log.hpp"

namespace tarvex::platform_node_runtime {

PlatformNodeRuntimeReport build_node_self_check_report(NodeRuntimeInstallation const& installation,
                                                       std::string_view node_version, std::string_view npm_version) {
    return PlatformNodeRuntimeReport{
        .target = installation.manifest.target,
        .runtime_version = installation.runtime_version,
        .node_version = std::string(node_version),
        .npm_version = std::string(npm_version),
        .checked_at = bug_report::diagnostics_timestamp_now(),
        .steps = {{"resource_manifest", "内置 Node manifest 已验证"},
                  {"archive_integrity", "内置 Node archive SHA256 与大小已验证"},
                  {"safe_extraction", "内置 Node archive 已安全解压"},
                  {"ready_marker", "内置 Node ready marker 已验证"},
                  {"node_version", "内置 Node 可执行文件已启动"},
                  {"npm_cli", "内置 npm CLI 已启动（未联网）"},
                  {"npm_launcher", "PATH 内置 npm 启动器已验证"},
                  {"dependencies", "Platform Node 依赖已真实加载"},
                  {"sharp_native", "sharp 1x1 raw-to-PNG 原生自检通过"}},
        .summary = "Tarvex 内置 Platform Node runtime 已准备好。",
    };
}

PlatformNodeRuntimeReport build_node_reuse_report(PlatformNodeRuntimeManifest const& manifest,
                                                  std::string_view runtime_version) {
    return PlatformNodeRuntimeReport{
        .target = manifest.target,
        .runtime_version = std::string(runtime_version),
        .node_version = manifest.node_version,
        .npm_version = std::nullopt,
        .checked_at = bug_report::diagnostics_timestamp_now(),
        .steps = {{"resource_manifest", "内置 Node manifest 已验证"},
                  {"runtime_layout", "内置 Node runtime 文件布局已验证"},
                  {"ready_marker", "内置 Node ready marker 与当前版本匹配"}},
        .summary = "Tarvex 内置 Node runtime 已从已验证版本快速复用。",
    };
}

} // namespace tarvex::platform_node_runtime
