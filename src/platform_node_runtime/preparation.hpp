#pragma once
// Obtaining the managed Node runtime: the cheap reuse of the installation that the current
// pointer names, and the full preparation (verification, extraction, self-check, activation),
// both under one program-wide lock.

#include "platform_node_runtime/records.hpp"
#include "platform_node_runtime/self_check.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvex {
class AsyncMutex;
}
namespace tarvex::shell {
class AppHandle;
}

namespace tarvex::platform_node_runtime {

using NodeRuntimeResult = std::expected<PlatformNodeRuntime, PlatformNodeRuntimeError>;
using NodeReuseResult = std::expected<std::optional<PlatformNodeRuntime>, PlatformNodeRuntimeError>;

// The target folder of this build: "linux-x64".
[[nodiscard]] std::string_view platform_node_target();

// "platform-node-runtime" in the resource directory, or in its "resources" folder when only
// that one holds the target's manifest.
[[nodiscard]] std::filesystem::path resolve_node_runtime_resource_root(std::filesystem::path const& resource_dir,
                                                                       std::string_view target);

// The program-wide lock of every reuse and preparation, made on first use.
[[nodiscard]] AsyncMutex& node_runtime_lock(shell::AppHandle& app);

// The two entry points: the application data directory comes from the shell.
[[nodiscard]] boost::asio::awaitable<NodeReuseResult> reuse_platform_node_runtime(shell::AppHandle& app);
[[nodiscard]] boost::asio::awaitable<NodeRuntimeResult> prepare_platform_node_runtime(shell::AppHandle& app);

// The two operations on a given application data directory.
[[nodiscard]] boost::asio::awaitable<NodeReuseResult> reuse_prepared_node_runtime(shell::AppHandle& app,
                                                                                  std::filesystem::path data_dir);
// How the archive's hashing and unpacking share the CPU: below what the window's first screen
// needs while that screen is on its way, else as any other work (a nice value cannot be raised
// again, and a preparation that someone waits for must not crawl on a busy machine).
enum class ArchiveWorkPriority : std::uint8_t { Normal, BelowFirstScreen };
[[nodiscard]] boost::asio::awaitable<NodeRuntimeResult>
install_platform_node_runtime(shell::AppHandle& app, std::filesystem::path data_dir, NodeSelfCheckOptions options,
                              ArchiveWorkPriority priority);
// The same with options and priority at their default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<NodeRuntimeResult>
install_platform_node_runtime(shell::AppHandle& app, std::filesystem::path data_dir)
{
    return install_platform_node_runtime(app, std::move(data_dir), {}, ArchiveWorkPriority::Normal);
}
// The same with priority at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<NodeRuntimeResult>
install_platform_node_runtime(shell::AppHandle& app, std::filesystem::path data_dir, NodeSelfCheckOptions options)
{
    return install_platform_node_runtime(app, std::move(data_dir), std::move(options), ArchiveWorkPriority::Normal);
}

} // namespace tarvex::platform_node_runtime
