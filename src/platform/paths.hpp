#pragma once
// XDG base directories in place of the Windows known folders.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "core/staged_folder.hpp"

namespace tarvex::platform {

// $XDG_DATA_HOME (else ~/.local/share) joined with the application identifier; none when
// neither variable helps.
[[nodiscard]] std::optional<std::filesystem::path> app_data_dir();
// $XDG_CACHE_HOME (else ~/.cache) joined with the application identifier: the local data
// directory, for what can be made again (parse results, scratch files).
[[nodiscard]] std::optional<std::filesystem::path> app_local_data_dir();
// $XDG_STATE_HOME (else ~/.local/state).
[[nodiscard]] std::optional<std::filesystem::path> state_home();
// $HOME when it is an absolute path: the user's profile folder.
[[nodiscard]] std::optional<std::filesystem::path> home_dir();
// $XDG_RUNTIME_DIR, when set.
[[nodiscard]] std::optional<std::filesystem::path> runtime_dir();
// $TMPDIR when it is an absolute path, else /tmp: the system's temporary folder.
[[nodiscard]] std::filesystem::path temporary_dir();

// What a child's tree keeps aside goes in a scratch folder of ours in the system's temporary
// folder: "tarvex-scratch-", a kind and a UUID, 0700. Its owner holds it locked (an flock) from
// before a sweep can find it until the owner drops it, which removes it; the lock goes with our
// process, even killed. So the sweep at the next start takes what a killed program left and
// nothing that a running program holds, this one or another.
inline constexpr std::string_view scratch_folder_start = "tarvex-scratch-";
[[nodiscard]] Result<install::StagingFolder> make_scratch_folder(std::string_view kind);
// Removes the scratch folders in `temporary` that no running program holds; how many went.
std::size_t sweep_scratch_folders(std::filesystem::path const& temporary);

} // namespace tarvex::platform
