#pragma once
// The dedicated browser's server package, pinned by version and integrity: it is fetched with
// the managed npm into the program's own npm cache with install scripts off, and it may start
// only when the integrity npm recorded for it is the pinned one.

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "mcp/launch/mcp_child_launch.hpp"
#include "mcp/lifecycle/mcp_plugin_lifecycle.hpp"

namespace tarvex::mcp {

inline constexpr std::string_view managed_playwright_integrity =
    "sha512-oBjzVXfEGZ9Ev45tKKQULNDVdF83B82lg0uPejEK3xsp/zWmdNdNVnPi032fmd/o20ZZXs+LX7cr77qRNbV4VA==";
// A fetch of the package (and its dependencies) is given this long.
inline constexpr std::chrono::minutes managed_package_fetch_limit{5};

struct ManagedBrowserPackage {
    std::string package_at_version = std::string(managed_playwright_package);
    std::string integrity = std::string(managed_playwright_integrity);
};

// <data directory>/mcp-packages/npm-cache: the npm cache of the program's own MCP children.
[[nodiscard]] std::filesystem::path managed_npm_cache_dir(std::filesystem::path const& data_dir);

// Fetches the package into <data>/mcp-packages/playwright (scripts off, the program's cache) and
// checks the integrity npm recorded. Any other integrity, or none, removes the fetched folder and
// fails with a text the enable classification reads as a missing dependency. On success the
// launch's environment points npx at that cache, offline first and without scripts, so the
// server that starts is the package that was checked.
[[nodiscard]] boost::asio::awaitable<Result<void>>
fetch_managed_browser_package(ManagedNpxLaunch& launch, std::filesystem::path const& data_dir,
                              ManagedBrowserPackage const& package);

inline constexpr std::string_view managed_browser_plugin_id = "playwright";
inline constexpr std::string_view managed_browser_start_failed_text =
    "未能启动 Tarvex 专属 Chrome，请确认本机已安装 Google Chrome。";

// The package fetched and checked (with a managed runtime), the plugin enabled on the profile
// folder with auto-connect, and its "browser_tabs" tool called once. A failed call takes the
// plugin out of service again and leaves its row "needs_config" with the call's error.
[[nodiscard]] boost::asio::awaitable<Result<void>>
connect_managed_browser(McpLifecycleServices services, std::optional<ManagedNpxLaunch> launch,
                        std::filesystem::path data_dir, std::filesystem::path profile_dir,
                        ManagedBrowserPackage package);
// The same with package at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<Result<void>>
connect_managed_browser(McpLifecycleServices services, std::optional<ManagedNpxLaunch> launch,
                        std::filesystem::path data_dir, std::filesystem::path profile_dir)
{
    return connect_managed_browser(std::move(services), std::move(launch), std::move(data_dir), std::move(profile_dir),
                                   {});
}

// Under the MCP lifecycle lock: the live server unregistered, the plugin's secrets, rows and OAuth
// record gone, then the profile folder with all it holds.
[[nodiscard]] boost::asio::awaitable<Result<void>> forget_managed_browser(McpLifecycleServices services,
                                                                         std::filesystem::path profile_dir);

} // namespace tarvex::mcp
