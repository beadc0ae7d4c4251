// The path plugin: POSIX path arithmetic for the page and the resolution of the well-known
// base directories onto the XDG layout.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <sstream>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "core/version.hpp"
#include "platform/paths.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/plugins/plugin_support.hpp"
#include "platform/shell/plugins/posix_path.hpp"
#include "platform/shell/shell.hpp"

namespace tarvex::shell::plugins {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> env_dir(char const* name)
{
    char const* value = std::getenv(name);
    if (value == nullptr || *value == '\0' || value[0] != '/')
        return std::nullopt; // the XDG rules ignore relative values
    return fs::path(value);
}

std::optional<fs::path> home() { return env_dir("HOME"); }

std::optional<fs::path> xdg(char const* variable, char const* fallback)
{
    if (auto set = env_dir(variable))
        return set;
    if (auto base = home())
        return *base / fallback;
    return std::nullopt;
}

// The file of xdg-user-dirs is a few lines.
constexpr std::size_t max_user_dirs_bytes = 64 << 10;

// A user directory of xdg-user-dirs: a line `XDG_MUSIC_DIR="$HOME/Music"` in
// $XDG_CONFIG_HOME/user-dirs.dirs. A directory that the file does not name does not exist.
std::optional<fs::path> user_dir(std::string_view key)
{
    auto config = xdg("XDG_CONFIG_HOME", ".config");
    auto base = home();
    if (!config || !base)
        return std::nullopt;
    // A bounded regular file: a FIFO in its place must not hold the call.
    auto contents = read_regular_file(*config / "user-dirs.dirs", max_user_dirs_bytes);
    std::istringstream file(contents ? std::move(*contents) : std::string());
    std::string line;
    while (std::getline(file, line)) {
        std::string_view text(line);
        if (!text.starts_with(key) || text.substr(key.size(), 2) != "=\"" || !text.ends_with('"'))
            continue;
        auto value = text.substr(key.size() + 2, text.size() - key.size() - 3);
        if (!is_path_text(value))
            continue;
        if (value.starts_with("$HOME")) {
            auto rest = value.substr(5);
            if (!rest.empty() && rest.front() != '/')
                continue;
            return rest.empty() ? *base : fs::path(posix_path::normalize(base->string() + std::string(rest)));
        }
        if (value.starts_with('/'))
            return fs::path(value);
    }
    return std::nullopt;
}

std::optional<fs::path> executable_dir()
{
    std::error_code error;
    auto exe = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return exe.parent_path();
}

std::optional<fs::path> under_identifier(std::optional<fs::path> base)
{
    if (!base)
        return std::nullopt;
    return *base / std::string(app_identifier);
}

struct BaseDirectory {
    std::string_view name;
    std::optional<fs::path> (*resolve)();
};

constexpr std::array base_directories{
    BaseDirectory{"audio", [] { return user_dir("XDG_MUSIC_DIR"); }},
    BaseDirectory{"cache", [] { return xdg("XDG_CACHE_HOME", ".cache"); }},
    BaseDirectory{"config", [] { return xdg("XDG_CONFIG_HOME", ".config"); }},
    BaseDirectory{"data", [] { return xdg("XDG_DATA_HOME", ".local/share"); }},
    BaseDirectory{"localData", [] { return xdg("XDG_DATA_HOME", ".local/share"); }},
    BaseDirectory{"document", [] { return user_dir("XDG_DOCUMENTS_DIR"); }},
    BaseDirectory{"download", [] { return user_dir("XDG_DOWNLOAD_DIR"); }},
    BaseDirectory{"picture", [] { return user_dir("XDG_PICTURES_DIR"); }},
    BaseDirectory{"public", [] { return user_dir("XDG_PUBLICSHARE_DIR"); }},
    BaseDirectory{"video", [] { return user_dir("XDG_VIDEOS_DIR"); }},
    // Files shipped beside the program.
    BaseDirectory{"resource", [] { return executable_dir(); }},
    BaseDirectory{"temp",
                  []() -> std::optional<fs::path> {
                      std::error_code error;
                      auto temp = fs::temp_directory_path(error);
                      if (error)
                          return std::nullopt;
                      return temp;
                  }},
    BaseDirectory{"appConfig", [] { return under_identifier(xdg("XDG_CONFIG_HOME", ".config")); }},
    BaseDirectory{"appData", [] { return platform::app_data_dir(); }},
    BaseDirectory{"appLocalData", [] { return platform::app_data_dir(); }},
    BaseDirectory{"appCache", [] { return under_identifier(xdg("XDG_CACHE_HOME", ".cache")); }},
    BaseDirectory{"appLog", [] { return under_identifier(platform::state_home()); }},
    BaseDirectory{"desktop", [] { return user_dir("XDG_DESKTOP_DIR"); }},
    BaseDirectory{"executable", [] { return xdg("XDG_BIN_HOME", ".local/bin"); }},
    BaseDirectory{"font", [] { return xdg("XDG_DATA_HOME", ".local/share").transform([](fs::path p) { return p / "fonts"; }); }},
    BaseDirectory{"home", [] { return home(); }},
    BaseDirectory{"runtime", [] { return platform::runtime_dir(); }},
    BaseDirectory{"template", [] { return user_dir("XDG_TEMPLATES_DIR"); }},
};

std::string base_directory_names()
{
    std::string names;
    for (auto const& base : base_directories) {
        if (!names.empty())
            names += ", ";
        names += fmt::format("`{}`", base.name);
    }
    return names;
}

std::string working_directory()
{
    std::error_code error;
    auto current = fs::current_path(error);
    return error ? std::string("/") : current.string();
}

ArgResult<std::vector<std::string>> path_list(PluginArgs const& args)
{
    return args.required<std::vector<std::string>>("paths");
}

} // namespace

void register_path_plugin(Shell& shell)
{
    auto add = [&shell](char const* command, SyncCommand handler) {
        shell.add_plugin_command(command_key("path", command), answer_now(std::move(handler)));
    };

    add("is_absolute", [](AppHandle&, Call const& call) -> PluginAnswer {
        auto path = TRY(PluginArgs(call).required<std::string>("path"));
        return posix_path::is_absolute(path);
    });
    add("normalize", [](AppHandle&, Call const& call) -> PluginAnswer {
        auto path = TRY(PluginArgs(call).required<std::string>("path"));
        return posix_path::normalize(path);
    });
    add("dirname", [](AppHandle&, Call const& call) -> PluginAnswer {
        auto path = TRY(PluginArgs(call).required<std::string>("path"));
        return posix_path::dirname(path);
    });
    add("extname", [](AppHandle&, Call const& call) -> PluginAnswer {
        auto path = TRY(PluginArgs(call).required<std::string>("path"));
        return posix_path::extname(path);
    });
    add("basename", [](AppHandle&, Call const& call) -> PluginAnswer {
        PluginArgs args(call);
        auto path = TRY(args.required<std::string>("path"));
        auto ext = TRY(args.optional<std::string>("ext"));
        return posix_path::basename(path, ext.value_or(""));
    });
    add("join", [](AppHandle&, Call const& call) -> PluginAnswer {
        auto parts = TRY(path_list(PluginArgs(call)));
        return posix_path::join(parts);
    });
    add("resolve", [](AppHandle&, Call const& call) -> PluginAnswer {
        auto parts = TRY(path_list(PluginArgs(call)));
        return posix_path::resolve(parts, working_directory());
    });
    add("resolve_directory", [](AppHandle&, Call const& call) -> PluginAnswer {
        PluginArgs args(call);
        auto name = TRY(args.required<std::string>("directory"));
        auto path = TRY(args.optional<std::string>("path"));
        auto base = std::find_if(base_directories.begin(), base_directories.end(),
                                 [&](BaseDirectory const& entry) { return entry.name == name; });
        if (base == base_directories.end())
            return std::unexpected(args.invalid(
                "directory", fmt::format("unknown variant `{}`, expected one of {}", name, base_directory_names())));
        auto resolved = base->resolve();
        if (!resolved)
            return std::unexpected(fmt::format("the {} directory is not available on this system", name));
        if (!path || path->empty())
            return resolved->string();
        return posix_path::join({resolved->string(), *path});
    });
}

} // namespace tarvex::shell::plugins
