#pragma once
// The process self-check of an installation: node starts and reports the manifest's version, the
// npm script answers, the five packages load in their versions and sharp encodes a PNG.

#include "platform_node_runtime/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarvex::platform_node_runtime {

struct NodeSelfCheckOptions {
    // How long each child may take, from its start to its exit and the end of its output.
    std::chrono::milliseconds child_timeout{20000};
};

struct NodeSelfCheckVersions {
    std::string node_version; // trimmed, with its leading "v"
    std::string npm_version;  // trimmed
};

// The probe run with "node -e": a constant of the program, no file is written for it.
extern std::string_view const node_dependency_probe_script;

// A child's output stream as a failure quotes it: decoded (invalid UTF-8 as U+FFFD), its first
// 2000 characters, trimmed and redacted with timestamps left intact.
[[nodiscard]] std::string summarize_node_output(std::string_view bytes);

[[nodiscard]] boost::asio::awaitable<std::expected<NodeSelfCheckVersions, PlatformNodeRuntimeError>>
self_check_platform_node_runtime(PlatformNodeRuntimeManifest const& manifest, std::filesystem::path const& directory,
                                 NodeSelfCheckOptions options);
// The same with options at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<std::expected<NodeSelfCheckVersions, PlatformNodeRuntimeError>>
self_check_platform_node_runtime(PlatformNodeRuntimeManifest const& manifest, std::filesystem::path const& directory)
{
    return self_check_platform_node_runtime(manifest, directory, {});
}

} // namespace tarvex::platform_node_runtime
