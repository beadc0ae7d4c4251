/*
 * Turns an MCP server's stdio command into something this machine can start, and answers
 * beforehand whether it could. resolve_managed_npx yields the launch built from a reused or
 * freshly prepared runtime, and prepare_mcp_child_launch rewrites a server's configuration in
 * place with it. Commands other than Node ones go through command_search_directories and
 * find_launch_program, which the availability check shares, so both look in the same places in the
 * same order. The browser functions build one fixed argument list and recognise it later by
 * rebuilding it. Nothing is cached here: PATH and the file system are read afresh on each call.
 */
#include "mcp/launch/mcp_child_launch.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <unistd.h>

#include "core/child_process.hpp"
#include "core/text.hpp"
#include "platform/paths.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform_node_runtime/environment.hpp"
#include "platform_node_runtime/preparation.hpp"

namespace tarvex::mcp {

namespace {

std::string file_name_lowered(std::string_view command)
{
    return ascii_lowercase(std::filesystem::path(command).filename().string());
}

// PATH's entries, then the user's tool folders, each once.
std::vector<std::string> command_search_directories()
{
    // The order is the lookup priority, so a folder seen again is dropped and keeps its earlier
    // place.
    std::vector<std::string> directories;
    auto add = [&directories](std::string directory) {
        if (std::find(directories.begin(), directories.end(), directory) == directories.end())
            directories.push_back(std::move(directory));
    };
    if (char const* path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (true) {
            // "/usr/bin::/bin" yields "/usr/bin", an empty entry and "/bin"; the empty one is
            // skipped, though a POSIX shell reads it as the current folder. The npos test has to
            // come before remove_prefix: npos + 1 wraps to 0, nothing would be removed and the
            // loop would not end.
            auto colon = rest.find(':');
            auto entry = rest.substr(0, colon);
            if (!entry.empty())
                add(std::string(entry));
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (auto home = platform::home_dir()) {
        add((*home / ".local/bin").string());
        add((*home / ".cargo/bin").string());
    }
    return directories;
}

// A command with a folder part names its file, a relative one from the server's working
// directory as the child will see it; a bare name is looked up in the search list.
std::optional<std::filesystem::path> find_launch_program(std::string_view program, std::string const& search_path,
                                                         std::optional<std::string> const& cwd)
{
    std::filesystem::path command(program);
    // Counts path components: "run" has one and is searched for, while "./run" and "/run" have two
    // and name a file directly. Without a cwd, a relative path is tested against this process's
    // own working directory.
    if (std::distance(command.begin(), command.end()) > 1) {
        if (command.is_relative() && cwd)
            command = std::filesystem::path(*cwd) / command;
        std::error_code error;
        if (std::filesystem::is_regular_file(command, error))
            return command;
        return std::nullopt;
    }
    return child::find_program(std::string(program), search_path);
}

std::string joined_search_path()
{
    std::string joined;
    for (auto const& directory : command_search_directories()) {
        if (!joined.empty())
            joined += ':';
        joined += directory;
    }
    return joined;
}

} // namespace

bool is_mcp_command_available(std::string_view program, ManagedNpxLaunch const* launch,
                              std::optional<std::string> const& cwd)
{
    // A Node command is never searched for, so a Node found through PATH does not make it
    // available.
    if (is_managed_node_command(program))
        return launch != nullptr;
    return find_launch_program(program, joined_search_path(), cwd).has_value();
}

boost::asio::awaitable<Result<ManagedNpxLaunch>> resolve_managed_npx(shell::AppHandle& app)
{
    // A failed reuse and an empty one are treated alike: both fall through to a preparation, and
    // only the preparation's error reaches the caller.
    auto reused = co_await platform_node_runtime::reuse_platform_node_runtime(app);
    if (reused && *reused)
        co_return build_managed_npx_launch(**reused);
    auto prepared = co_await platform_node_runtime::prepare_platform_node_runtime(app);
    if (!prepared)
        co_return std::unexpected(AppError::runtime_unavailable(prepared.error().message));
    co_return build_managed_npx_launch(*prepared);
}

Result<ManagedNpxLaunch>
build_managed_npx_launch(platform_node_runtime::PlatformNodeRuntime const& runtime)
{
    // A path ending in a file, such as "bin/npm-cli.js", gives its sibling "bin/npx-cli.js"; one
    // ending in a slash has no file name and is taken as the folder itself.
    auto npx = runtime.npm_cli_path.has_filename() ? runtime.npm_cli_path.parent_path() / "npx-cli.js"
                                                   : runtime.npm_cli_path / "npx-cli.js";
    std::error_code error;
    if (!std::filesystem::is_regular_file(npx, error) || ::access(npx.c_str(), R_OK) != 0)
        return std::unexpected(AppError::runtime_unavailable("Tarvex 托管 Node runtime 缺少 npx-cli.js"));
    return ManagedNpxLaunch{runtime.node_executable, runtime.npm_cli_path, std::move(npx), runtime.env};
}

bool is_managed_node_command(std::string_view command)
{
    static constexpr std::string_view names[] = {"npx", "npm", "node", "npx.cmd", "npm.cmd", "node.exe"};
    // Only the file name counts, so "/usr/local/bin/NPX" is also a Node command and will be moved
    // onto the managed runtime.
    auto const name = file_name_lowered(command);
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

ManagedBrowser detect_managed_browser()
{
    std::error_code error;
    if (std::filesystem::exists(managed_chrome_executable, error))
        return ManagedBrowser::Chrome;
    if (std::filesystem::exists(debian_chromium_executable, error))
        return ManagedBrowser::Chromium;
    return ManagedBrowser::Chrome;
}

std::vector<std::string> playwright_default_args(std::filesystem::path const& profile_dir, ManagedBrowser browser)
{
    std::vector<std::string> args = {"-y", std::string(managed_playwright_package), "--browser"};
    if (browser == ManagedBrowser::Chrome) {
        args.emplace_back("chrome");
    } else {
        args.emplace_back("chromium");
        args.emplace_back("--executable-path");
        args.emplace_back(debian_chromium_executable);
    }
    for (auto const* tail : {"--user-data-dir", "", "--codegen", "none", "--image-responses", "omit"})
        args.emplace_back(tail);
    // The empty placeholder after "--user-data-dir" is always fifth from the end, whatever the
    // browser: index 5 of 10 for Chrome, index 7 of 12 for Chromium. is_managed_playwright_launch
    // relies on the same offset, so a change to the tail must change both.
    args[args.size() - 5] = utf8_lossy(profile_dir.string());
    return args;
}

bool is_managed_playwright_launch(std::optional<std::string> const& command, std::vector<std::string> const& args,
                                  std::optional<std::filesystem::path> const& profile_dir)
{
    if (!command || (*command != "npx" && *command != "npx.cmd"))
        return false;
    // The length picks the form to compare with, so the answer does not depend on which browser is
    // installed now. Any length other than 10 is held against the twelve-argument form and fails
    // the size test unless it is 12.
    auto const browser = args.size() == 10 ? ManagedBrowser::Chrome : ManagedBrowser::Chromium;
    std::vector<std::string> const expected = playwright_default_args({}, browser);
    if (args.size() != expected.size())
        return false;
    std::size_t const folder = args.size() - 5;
    for (std::size_t i = 0; i < args.size(); ++i)
        if (i != folder && args[i] != expected[i])
            return false;
    // The folder is left out of the comparison above, so a blank one has to be refused separately.
    if (trim_unicode_whitespace(args[folder]).empty())
        return false;
    if (!profile_dir)
        return true;
    // Component by component, so "a//b" and "a/b" name the same folder.
    auto const given = std::filesystem::path(args[folder]);
    return std::equal(given.begin(), given.end(), profile_dir->begin(), profile_dir->end(),
                      [](auto const& a, auto const& b) { return a == b || (a.empty() && b.empty()); });
}

Result<std::filesystem::path> resolve_playwright_profile_dir(shell::AppHandle& app)
{
    auto data = app.app_data_dir();
    if (!data)
        return std::unexpected(AppError::config("Tarvex 浏览器数据目录不可用: 应用数据目录无法确定"));
    return *data / "browser-profiles" / "playwright-chrome";
}

Result<void> prepare_mcp_child_launch(McpServerConfig& config, ManagedNpxLaunch const* launch)
{
    auto* stdio = std::get_if<McpStdioTransport>(&config.transport);
    if (stdio == nullptr)
        return {};
    // Set only once, so a second pass over the same configuration does not replace the original
    // command with the resolved path.
    if (!stdio->written_command)
        stdio->written_command = stdio->command;
    if (is_managed_node_command(stdio->command)) {
        if (launch == nullptr)
            return std::unexpected(
                AppError::runtime_unavailable("Tarvex 托管 Node runtime 不可用，无法稳定启动 MCP 命令: " + stdio->command));
        // The name must be read before the command is overwritten below. "npx -y pkg" becomes the
        // node executable with the npx script, "-y" and "pkg" as arguments; a plain "node" command
        // gets no script, since its own arguments already name one.
        auto const name = file_name_lowered(stdio->command);
        if (name == "npx" || name == "npx.cmd")
            stdio->args.insert(stdio->args.begin(), launch->npx_script.string());
        else if (name == "npm" || name == "npm.cmd")
            stdio->args.insert(stdio->args.begin(), launch->npm_script.string());
        stdio->command = launch->node_executable.string();
        stdio->args = platform_node_runtime::managed_node_arguments(std::move(stdio->args));
        for (auto const& [key, value] : launch->env)
            config.env.try_emplace(key, value); // the server's own values win
        // Runs after the merge, so it sees the server's values and the runtime's together.
        platform_node_runtime::add_machine_certificates(config.env);
        return {};
    }

    auto const directories = command_search_directories();
    std::string joined;
    for (auto const& directory : directories) {
        // A colon inside a folder would split it in two in the child's PATH. Entries cut from PATH
        // cannot hold one, so this concerns the folders under the home directory.
        if (directory.find(':') != std::string::npos)
            return std::unexpected(AppError::config("生成 MCP 子进程 PATH 失败: 路径中含有分隔符 \":\": " + directory));
        if (!joined.empty())
            joined += ':';
        joined += directory;
    }
    // The lookup uses this list even when the server's environment sets its own PATH; that value
    // only reaches the child.
    auto found = find_launch_program(stdio->command, joined, stdio->cwd);
    if (!found)
        return std::unexpected(AppError::io(IoErrorKind::NotFound, "找不到 MCP 启动命令: " + stdio->command));
    stdio->command = found->string();
    config.env.try_emplace("PATH", joined);
    return {};
}

} // namespace tarvex::mcp
