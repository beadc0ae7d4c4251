#pragma once
// The procedural skill store's file failures and its crash-safe replace. Like every file
// primitive of the store (skill_tree.hpp, skill_metadata.hpp, skill_paths.hpp, skill_md.hpp,
// skill_active.hpp, skill_leases.hpp), this is synchronous file work without state of its own;
// callers run it on blocking tasks. Failures carry the store's Chinese texts as their messages,
// passed up unchanged.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/result.hpp"

namespace tarvex::skills {

// Makes the folders of `relative` below `root`, one name at a time, so that a link laid at one
// of their names is refused (ENOTDIR) rather than followed out of the store; each new one 0755
// less the umask, so nobody else may write into it whatever the umask.
[[nodiscard]] std::error_code create_folders_below(std::filesystem::path const& root,
                                                   std::filesystem::path const& relative);
// A file operation's failure: "prefix: the system's text", as an I/O error of that kind.
[[nodiscard]] AppError skill_file_failure(std::string_view prefix, int code);
[[nodiscard]] AppError skill_file_failure(std::string_view prefix, std::error_code const& error);

// Replaces `target`, a file below `root` (the skills folder, the review folder or one skill's
// folder), with core's replacing write so that it holds its old or its new content whole and keeps
// its mode; makes the folders on the way and settles a backup left by an interrupted replace of an
// old release first. Links on the way to `root` are followed; none below it is (imported skills
// and restored records were laid by outside input), so a link at the target's name fails.
[[nodiscard]] Result<void> atomic_replace_skill_file(std::filesystem::path const& root,
                                                     std::filesystem::path const& target, std::string_view bytes);

} // namespace tarvex::skills
