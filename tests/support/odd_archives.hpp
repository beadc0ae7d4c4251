#pragma once
// One table of odd and hostile archives, made by independent writers (Python's tarfile in its
// PAX and GNU formats, GNU tar), that every installer's tests run with their own expectations.

#include <cstddef>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex::test {

struct OddArchiveRow {
    std::string name;
    // What the row holds, for the reader of a failure.
    std::string holds;
    // The regular files a reader that takes the row keeps, below the prefix, with their content.
    std::map<std::string, std::string> files;
    // Folders the row names that no file of it lies in.
    std::vector<std::string> empty_folders = {};
};

[[nodiscard]] std::span<OddArchiveRow const> odd_archive_rows();

// The row's gzip tar archive: the `base` files (full paths) first, then the row's entries with
// their names under `prefix` (empty, or ending in "/").
[[nodiscard]] std::vector<std::byte> make_odd_archive(std::string_view row, std::string_view prefix,
                                                      std::vector<std::pair<std::string, std::string>> const& base);

// The regular files below `folder` (links not followed), by their path relative to it with "/",
// to their content; `skip` names files to leave out (an installer's own records).
[[nodiscard]] std::map<std::string, std::string> regular_files_below(std::filesystem::path const& folder,
                                                                     std::vector<std::string> const& skip = {});

} // namespace tarvex::test
