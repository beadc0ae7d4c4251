#pragma once
// How an MCP server child is launched on this machine: npx, npm and node commands run on the
// managed Node runtime (never a Node found on the machine), every other command is resolved to
// an executable file once, and the managed browser server has its fixed launch.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "mcp/mcp_server_config.hpp"

namespace tarvex::shell {
class AppHandle;
}
namespace tarvex::platform_node_runtime {
struct PlatformNodeRuntime;
}

namespace tarvex::mcp {

// The managed runtime's node executable, npm and npx scripts and its environment for children.
struct ManagedNpxLaunch {
    std::filesystem::path node_executable;
    std::filesystem::path npm_script;
    std::filesystem::path npx_script;
    std::map<std::string, std::string> env;
};

inline constexpr std::string_view managed_playwright_package = "@playwright/mcp@0.0.75";

// The installed runtime when it is ready, else a fresh preparation; the launch built from it.
// Callers treat a failure as an absent launch.
[[nodiscard]] boost::asio::awaitable<Result<ManagedNpxLaunch>>
resolve_managed_npx(shell::AppHandle& app);
// "npx-cli.js" beside npm's script must be a regular file.
[[nodiscard]] Result<ManagedNpxLaunch>
build_managed_npx_launch(platform_node_runtime::PlatformNodeRuntime const& runtime);

// The last path component, lower-cased, is npx, npm, node, npx.cmd, npm.cmd or node.exe.
[[nodiscard]] bool is_managed_node_command(std::string_view command);

// Whether a launch of this program would find it: a Node command exactly when the managed
// runtime is there, a path with a folder when it names a file (a relative one from `cwd`, the
// server's working directory, when it has one), a bare name through PATH, then
// $HOME/.local/bin and $HOME/.cargo/bin (prepare_mcp_child_launch's one lookup).
[[nodiscard]] bool is_mcp_command_available(std::string_view program, ManagedNpxLaunch const* launch,
                                            std::optional<std::string> const& cwd = std::nullopt);

// Google Chrome is no Debian package: the managed browser is Chrome where it is installed, else
// the Debian Chromium through its executable path.
inline constexpr std::string_view managed_chrome_executable = "/opt/google/chrome/chrome";
inline constexpr std::string_view debian_chromium_executable = "/usr/bin/chromium";
enum class ManagedBrowser : std::uint8_t { Chrome, Chromium };
// Chrome when it is installed, else Chromium when that is; with neither, Chrome (the readiness
// checklist then reports the missing browser).
[[nodiscard]] ManagedBrowser detect_managed_browser();

// The arguments of the managed browser server for this profile directory: ten for Chrome
// ("--browser", "chrome"), twelve for Chromium ("--browser", "chromium", "--executable-path",
// "/usr/bin/chromium").
[[nodiscard]] std::vector<std::string> playwright_default_args(std::filesystem::path const& profile_dir,
                                                               ManagedBrowser browser = detect_managed_browser());
// The command is npx (or npx.cmd) and the arguments are exactly one form of the managed launch,
// the directory argument naming `profile_dir` when one is given.
[[nodiscard]] bool is_managed_playwright_launch(std::optional<std::string> const& command,
                                                std::vector<std::string> const& args,
                                                std::optional<std::filesystem::path> const& profile_dir);
// <data directory>/browser-profiles/playwright-chrome; neither created nor checked.
[[nodiscard]] Result<std::filesystem::path> resolve_playwright_profile_dir(shell::AppHandle& app);

// Fits a stdio server's command to this machine (remote transports are left alone): a Node
// command moves onto the managed runtime (a failure without one), any other command becomes the
// absolute path of an executable found through PATH, then $HOME/.local/bin and $HOME/.cargo/bin,
// and the child gets that search list as PATH unless its environment sets one. The command as
// the entry wrote it stays in written_command, for what reads the kind of launch.
[[nodiscard]] Result<void> prepare_mcp_child_launch(McpServerConfig& config,
                                                                        ManagedNpxLaunch const* launch);

} // namespace tarvex::mcp
