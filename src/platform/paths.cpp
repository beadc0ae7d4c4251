#include "platform/paths.hpp"

#include <cstdlib>

#include "core/version.hpp"

namespace tarvex::platform {

namespace {

std::optional<std::filesystem::path> env_path(char const* name)
{
    char const* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    std::filesystem::path path(value);
    // The XDG rules ignore relative values.
    if (!path.is_absolute())
        return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> home_relative(char const* variable, char const* fallback)
{
    if (auto set = env_path(variable))
        return set;
    if (auto home = env_path("HOME"))
        return *home / fallback;
    return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> app_data_dir()
{
    auto base = home_relative("XDG_DATA_HOME", ".local/share");
    if (!base)
        return std::nullopt;
    return *base / std::string(app_identifier);
}

std::optional<std::filesystem::path> app_local_data_dir()
{
    auto base = home_relative("XDG_CACHE_HOME", ".cache");
    if (!base)
        return std::nullopt;
    return *base / std::string(app_identifier);
}

std::optional<std::filesystem::path> state_home() { return home_relative("XDG_STATE_HOME", ".local/state"); }

std::optional<std::filesystem::path> home_dir() { return env_path("HOME"); }

std::optional<std::filesystem::path> runtime_dir() { return env_path("XDG_RUNTIME_DIR"); }

std::filesystem::path temporary_dir() { return env_path("TMPDIR").value_or("/tmp"); }

Result<install::StagingFolder> make_scratch_folder(std::string_view kind)
{
    // Readable by us alone: a child keeps its copies of the user's documents there.
    return install::StagingFolder::make(temporary_dir(), scratch_folder_start, kind, 0700);
}

std::size_t sweep_scratch_folders(std::filesystem::path const& temporary)
{
    return install::sweep_staging_folders(temporary, scratch_folder_start);
}

} // namespace tarvex::platform
