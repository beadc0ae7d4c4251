#pragma once
// XDG base directories in place of the Windows known folders.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.hpp"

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
// A fresh empty folder there, `prefix` and six random characters, readable by us alone (mkdtemp).
[[nodiscard]] Result<std::filesystem::path> make_temporary_folder(std::string_view prefix);

} // namespace tarvex::platform
