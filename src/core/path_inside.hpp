#pragma once
// Whether a path lies inside a folder: the one rule behind every check that keeps files to a
// place (project roots, the data directory, installed plug-ins, packages, the skills folder).

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tarvex {

// Whether the folder itself counts as lying inside it.
enum class FolderItself : std::uint8_t { Inside, Outside };

// Whether `path` is `folder` or lies below it, compared by whole components: a sibling whose name
// extends the folder's ("/data/plugins-old" against "/data/plugins") is outside, and "." and
// the empty component of a trailing separator do not count. Nothing is resolved and no link is
// followed, so a tail below the folder that holds ".." is outside: it may climb out again. An
// empty folder holds nothing. Give canonical paths, or resolve them first with
// `canonical_with_missing_tail`.
[[nodiscard]] bool path_is_inside(std::filesystem::path const& path, std::filesystem::path const& folder,
                                  FolderItself itself);

// An absolute path as the file system reaches it, where its end may not exist yet: the nearest
// existing ancestor made canonical (links resolved) and the names below it that are still missing.
struct ResolvedPath {
    std::filesystem::path existing; // canonical
    std::filesystem::path missing;  // plain names only; empty when the whole path exists

    [[nodiscard]] std::filesystem::path whole() const { return missing.empty() ? existing : existing / missing; }
};

// None for a relative path, when the missing tail holds ".", ".." or an empty name (a trailing
// separator), when the first missing name is there after all for lstat on every walk (a dangling
// link, which a later create would follow out of the folder, or a link loop: a name created by
// another meanwhile is resolved as it then stands), or when no ancestor resolves.
[[nodiscard]] std::optional<ResolvedPath> canonical_with_missing_tail(std::filesystem::path const& path);

} // namespace tarvex
