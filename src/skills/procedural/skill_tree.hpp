#pragma once
// A skill folder as a tree of files: read under fixed limits, checked, and written out.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tarvex::skills {

// Relative path ("/" separated) to the file's UTF-8 text; byte order, so upper case sorts first.
using SkillFileTree = std::map<std::string, std::string>;

inline constexpr std::size_t max_skill_files = 512;
inline constexpr std::uint64_t max_skill_file_bytes = 2'097'152;
inline constexpr std::uint64_t max_skill_tree_bytes = 20'971'520;

// How a folder's tree is read. The store's own reading refuses a link and a special file below
// the folder: what it records, approves and backs up is exactly what the folder holds. The
// staging of a run, the listings and a copy of a skill as a run reads it (an export) follow the
// links the folder holds, as the runtime and its tools do (an installed archive lays only links
// that stay inside it), each folder once, and pass over what no run reads: a FIFO, socket or
// device, a link to nothing.
enum class SkillTreeReading : std::uint8_t { Store, AsTheRunReads };

// The folder's managed files, within the file and size limits, read as `reading` says (the store's
// own by default). A missing folder is the empty tree.
[[nodiscard]] Result<SkillFileTree> load_skill_tree(std::filesystem::path const& folder);
[[nodiscard]] Result<SkillFileTree> load_skill_tree(std::filesystem::path const& folder, SkillTreeReading reading);
// The same, calling `entered` with the "/"-separated path of each sub-folder as the walk enters
// it, once it has listed it (tests change the tree there).
using SkillTreeFolderEntered = std::function<void(std::string_view relative)>;
[[nodiscard]] Result<SkillFileTree> load_skill_tree(std::filesystem::path const& folder,
                                                    SkillTreeFolderEntered const& entered);
[[nodiscard]] Result<SkillFileTree> load_skill_tree(std::filesystem::path const& folder,
                                                    SkillTreeFolderEntered const& entered, SkillTreeReading reading);
// One regular file of a skill folder as the walk meets it: its "/"-separated path below the folder,
// the descriptor of the folder it lies in (open while the visit runs), its name there, its size
// as listed, and whether a link in its own place leads to it.
struct SkillFolderFile {
    std::string_view relative;
    int folder_fd = -1;
    char const* name = "";
    std::uint64_t size = 0;
    bool linked = false;
};
using SkillFolderFileVisit = std::function<Result<void>(SkillFolderFile const&)>;
// The one walk of a skill folder, that the tree reader and the digest a run is staged by both
// take: the folder read as `reading` says, every regular file met counted against
// max_skill_files and max_skill_tree_bytes (in whatever order the folders list their names) and
// then handed to `visit`, whose first failure ends the walk.
[[nodiscard]] Result<void> walk_skill_folder(std::filesystem::path const& folder, SkillTreeReading reading,
                                             SkillFolderFileVisit const& visit);

// Whether the folder holds a link or a file the tree reader would leave out.
[[nodiscard]] Result<bool> skill_tree_has_unmanaged_entries(std::filesystem::path const& folder);

struct SkillValidationEvidence {
    std::string check;
    bool passed = false;
    std::string detail;

    bool operator==(SkillValidationEvidence const&) const = default;
};
[[nodiscard]] std::vector<SkillValidationEvidence> validate_skill_structure(SkillFileTree const& tree);

// Writes every file of the tree below the folder, in path order; stops at the first failure.
[[nodiscard]] Result<void> write_skill_tree(std::filesystem::path const& folder, SkillFileTree const& tree);

} // namespace tarvex::skills
